// Background merges through the segment updater: committed and uncommitted merges swapped in,
// deletes and commits while a merge runs, emptied sources, the reopened writer's shared opstamp,
// a writer going away mid-merge, and failures inside the merge job.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "quarnel/src/index/segment.h"
#include "quarnel/src/indexer/merge_test_support.h"
#include "quarnel/src/indexer/segment_updater.h"
#include "quarnel/src/indexer/writer_test_support.h"
#include "quarnel/src/query/collector.h"
#include "quarnel/src/query/term_query.h"
#include "quarnel/src/reader/index_reader.h"

namespace quarnel {
namespace {

using merge_test::MergeGate;
using merge_test::wait_for_merges;
using segment_test::StoreSchema;

// Gives the bare message of the two kinds whose wording the tests compare. Other kinds fall back
// to display(), so that an unexpected error still shows up readably in the failed comparison.
std::string text_of(const QuarnelError& error) {
  if (auto* e = error.get_if<QuarnelError::SystemError>()) return e->text;
  if (auto* e = error.get_if<QuarnelError::InvalidArgument>()) return e->text;
  return error.display();
}

// Every matching document's stored id with its score.
class ScoresCollector final
    : public Collector<std::map<std::string, float>, std::map<std::string, float>> {
 public:
  // The id field is the key of the result, so scores can be compared across a merge even though
  // the merge renumbers the documents.
  explicit ScoresCollector(Field id) : id_(id) {}
  Result<std::map<std::string, float>> collect_segment(const Weight& weight, std::uint32_t,
                                                       const SegmentReader& reader) const override {
    VX_ASSIGN_OR_RETURN(std::unique_ptr<Scorer> scorer, weight.scorer(reader, 1.0f));
    VX_ASSIGN_OR_RETURN(StoreReader store, reader.get_store_reader(1));
    std::map<std::string, float> scores;
    // The scorer already stands on its first match, so doc() is read before the first advance(). A
    // word without matches starts at DOC_TERMINATED and gives an empty map.
    for (DocId doc = scorer->doc(); doc != DOC_TERMINATED; doc = scorer->advance()) {
      // Postings still name deleted documents, so they are filtered here. A segment without an
      // alive set has no deletes, and every match counts.
      if (reader.alive_bitset() && !reader.alive_bitset()->is_alive(doc)) continue;
      VX_ASSIGN_OR_RETURN(CompactDoc stored, store.get(doc));
      // The key is copied into a string of its own, since the stored document lasts for one round
      // of the loop only. Two matches with the same id in one segment would leave the later score.
      scores[std::string(*stored.get_first(id_)->as_str())] = scorer->score();
    }
    return scores;
  }
  Result<std::map<std::string, float>> merge_fruits(
      std::vector<std::map<std::string, float>> fruits) const override {
    std::map<std::string, float> all;
    // std::map::merge moves over only the keys that are not there yet, so for an id found in two
    // segments the first score would win. The tests that compare scores use distinct ids.
    for (auto& fruit : fruits) all.merge(fruit);
    return all;
  }

 private:
  Field id_;
};

// Drives a SegmentUpdater directly, without an index writer: the tests write segments and
// meta.json themselves, then add, delete and commit through the helpers. This lets them pick the
// commit's opstamp and hold a merge at a chosen point.
class SegmentMergeTest : public ::testing::Test {
 protected:
  // Segment i holds "{prefix}{i}a" and "{prefix}{i}b".
  std::vector<Segment> write_segments(std::size_t n, char prefix = 's') {
    // Both documents contain "common", but only the first contains the segment's own name. With
    // eight segments "common" matches 16 documents and "s3" just one, s3a.
    std::vector<Segment> out;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string base = fmt::format("{}{}", prefix, i);
      out.push_back(segment_test::write_segment(
          index_, {segment_test::store_doc(s_, base + "a", "common " + base),
                   segment_test::store_doc(s_, base + "b", "common other")}));
    }
    return out;
  }
  // Publishes the segments by saving meta.json directly, so the opstamp is the test's choice. It
  // has to run before start_updater(), which reads that opstamp back.
  void commit_segments(const std::vector<Segment>& segments, Opstamp opstamp,
                       std::optional<std::string> payload = std::nullopt) {
    IndexMeta meta;
    meta.index_settings = index_.settings();
    meta.schema = index_.schema();
    for (const Segment& segment : segments) meta.segments.push_back(segment.meta());
    meta.opstamp = opstamp;
    meta.payload = std::move(payload);
    ASSERT_TRUE(save_metas(meta, index_.directory()));
  }
  // An updater as a writer starts it: the stamper at the commit's opstamp.
  SegmentUpdater& start_updater() {
    auto meta = index_.load_metas();
    EXPECT_TRUE(meta);
    // The first stamp handed out equals the commit's opstamp: after a commit at 20, the first
    // delete is stamped 20 as well. The reopened writer test depends on this overlap.
    stamper_.emplace(meta->opstamp);
    auto updater = SegmentUpdater::create(index_, *stamper_, queue_.cursor());
    EXPECT_TRUE(updater) << updater.error().display();
    updater_.emplace(std::move(*updater));
    return *updater_;
  }
  // Waits for the updater to take the segment in, so a test can look at the registers, the stamper
  // or the merge list as soon as this returns.
  void add_uncommitted(const Segment& segment) {
    ASSERT_TRUE(
        updater_->schedule_add_segment(SegmentEntry(segment.meta(), queue_.cursor(), std::nullopt))
            .wait());
  }
  // Only queues the delete and returns its stamp. Documents stay visible until a commit or a merge
  // whose target covers that stamp applies it.
  Opstamp delete_id(const std::string& id) {
    return queue_.push_stamped(*stamper_, merge_test::term_delete(s_.schema, s_.id, id));
  }
  Opstamp commit() {
    // The commit takes its stamp from the same stamper as the deletes, so deletes queued earlier
    // by the test have smaller stamps and are covered by it.
    auto committed = updater_->schedule_commit(stamper_->stamp(), std::nullopt).wait();
    EXPECT_TRUE(committed) << committed.error().display();
    return committed.value_or(0);
  }
  writer_test::Committed committed_state() {
    auto state = writer_test::read_committed(index_, s_.id);
    EXPECT_TRUE(state) << state.error().display();
    return state.value_or(writer_test::Committed{});
  }
  std::map<std::string, float> scores_of(const std::string& word) {
    // A new reader is built on each call, so the scores come from what is committed at that
    // moment. With the manual policy it does not change by itself during the search.
    auto reader = index_.reader_builder().reload_policy(ReloadPolicy::kManual).try_into();
    EXPECT_TRUE(reader) << reader.error().display();
    const TermQuery query(Term::from_field_text(s_.text, word),
                          IndexRecordOption::kWithFreqsAndPositions);
    auto scores = reader->searcher().search(query, ScoresCollector(s_.id));
    EXPECT_TRUE(scores) << scores.error().display();
    return scores.value_or(std::map<std::string, float>{});
  }
  // A failed lookup counts as existing, so an error cannot pass for a collected file.
  bool exists(const std::string& path) { return index_.directory().exists(path).value_or(true); }
  // Rebuilds the ids from positions and the prefix 's', so it fits only the unchanged output of
  // write_segments with its default prefix. A multiset is used so that a document published twice,
  // by a source and by its merge, is noticed.
  static std::multiset<std::string> ids_of(const std::vector<Segment>& segments) {
    std::multiset<std::string> ids;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      for (const char* suffix : {"a", "b"}) ids.insert(fmt::format("s{}{}", i, suffix));
    }
    return ids;
  }

  // The updater is declared last and therefore destroyed first, while the index, queue and stamper
  // it was started with still exist.
  StoreSchema s_ = segment_test::store_schema();
  Index index_ = writer_test::ram_index(s_);
  DeleteQueue queue_;
  std::optional<Stamper> stamper_;
  std::optional<SegmentUpdater> updater_;
};

TEST_F(SegmentMergeTest, EightCommittedSegmentsAreReplacedByTheirMerge) {
  // Eight segments of two documents make 16. Deleting document 1 of segment 5 removes s5b, so 15
  // remain for the merge to copy.
  std::vector<Segment> sources = write_segments(8);
  sources[5] = merge_test::delete_docs(sources[5], {1}, 3);
  commit_segments(sources, 10, "payload");
  std::multiset<std::string> live = ids_of(sources);
  live.erase("s5b");
  ASSERT_EQ(committed_state().live_ids, live);
  // The path is noted before the vector is cleared, to check later that the merge led to the
  // removal of a source's file.
  const std::string source_file = sources[0].relative_path(SegmentComponent::kPostings);
  sources.clear();  // their metas would keep the files living

  SegmentUpdater& updater = start_updater();
  // A lone fresh segment without deletes is not merged; the look still takes one stamp.
  const Segment lone = write_segments(1, 'u')[0];
  // The merge is held so that its own end-of-merge look does not stamp meanwhile.
  MergeGate gate;
  updater.set_merge_test_hooks(merge_test::in_merge_job(gate.hook()));
  // Peeking does not consume a stamp, so the difference across the add is exactly what the look
  // took.
  const Opstamp before = stamper_->peek();
  add_uncommitted(lone);
  EXPECT_EQ(stamper_->peek(), before + 1);
  gate.release();
  wait_for_merges(updater);

  const auto meta = index_.load_metas();
  ASSERT_TRUE(meta);
  ASSERT_EQ(meta->segments.size(), 1u);
  // The 16 source documents less s5b. The deleted document was left out, not carried over as a
  // deleted one, so the new segment needs no delete file.
  EXPECT_EQ(meta->segments[0].max_doc(), 15u);
  EXPECT_FALSE(meta->segments[0].has_deletes());
  EXPECT_EQ(meta->opstamp, 10u) << "saved under the previous commit";
  EXPECT_EQ(meta->payload, "payload");
  EXPECT_EQ(committed_state().live_ids, live);
  // The merge swaps segments within the committed register: eight become one there, while the lone
  // segment stays where it was and is missing from meta.json.
  const SegmentRegisters registers = updater.segment_manager().snapshot();
  EXPECT_EQ(registers.committed.size(), 1u);
  EXPECT_TRUE(registers.uncommitted.get(lone.id())) << "the uncommitted segment stays";
  EXPECT_FALSE(exists(source_file)) << "the sources' files are collected";
  EXPECT_TRUE(exists(meta->segments[0].relative_path(SegmentComponent::kStore)));
}

TEST_F(SegmentMergeTest, DeletesCommittedDuringACommittedMergeReachTheMergedSegment) {
  const std::vector<Segment> sources = write_segments(8);
  commit_segments(sources, 4);
  SegmentUpdater& updater = start_updater();
  MergeGate gate;
  updater.set_merge_test_hooks(merge_test::in_merge_job(gate.hook()));
  // Adding this segment makes the updater look for merges, and the look finds the eight committed
  // sources. The added segment itself is not part of that merge.
  add_uncommitted(write_segments(1, 'u')[0]);
  gate.wait_entered();
  // Sources in a running merge are offered to no other.
  add_uncommitted(write_segments(1, 'v')[0]);
  // A second look has just run while the first merge is held. Had it offered the same sources
  // again, two operations would be listed.
  EXPECT_EQ(updater.merge_operations().list().size(), 1u);

  // The order matters: s3a is deleted before the commit and s4a after it, both while the merge is
  // held. At the end of the merge only the first lies within the committed opstamp.
  delete_id("s3a");
  const Opstamp committed = commit();
  delete_id("s4a");  // queued, not committed
  gate.release();
  wait_for_merges(updater);

  const auto meta = index_.load_metas();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->opstamp, committed);
  const SegmentMeta* merged = nullptr;
  for (const SegmentMeta& m : meta->segments) {
    // The merged segment is recognised by its size, since the two added segments hold two
    // documents each. A size of 16 rather than 15 also shows that s3a was copied and then deleted
    // in the merged segment.
    if (m.max_doc() == 16) merged = &m;
  }
  ASSERT_TRUE(merged) << "the merged segment is published";
  EXPECT_EQ(merged->num_deleted_docs(), 1u);
  // The delete file is stamped with the commit that published the delete, not with the opstamp 4
  // at which the merge began.
  EXPECT_EQ(merged->delete_opstamp(), committed);
  EXPECT_TRUE(exists(merged->relative_path(SegmentComponent::kDelete)));
  EXPECT_TRUE(merged->relative_path(SegmentComponent::kDelete)
                  .ends_with(fmt::format(".{}.del", committed)));
  std::multiset<std::string> live = committed_state().live_ids;
  EXPECT_EQ(live.count("s3a"), 0u);
  EXPECT_EQ(live.count("s4a"), 1u) << "the end of a merge applies only committed deletes";
  // The delete of s4a was still waiting in the queue for the merged segment, so an ordinary commit
  // picks it up. A cursor moved too far at the end of the merge would lose it here.
  commit();
  EXPECT_EQ(committed_state().live_ids.count("s4a"), 0u);
}

TEST_F(SegmentMergeTest, ACommitDuringAnUncommittedMergeMakesItACommittedOne) {
  SegmentUpdater& updater = start_updater();
  MergeGate gate;
  updater.set_merge_test_hooks(merge_test::in_merge_job(gate.hook()));
  const std::vector<Segment> sources = write_segments(8);
  // The segments go into the uncommitted register, so the merge starts as an uncommitted one. The
  // commit below moves its sources to the other register while it is held.
  for (const Segment& segment : sources) add_uncommitted(segment);
  gate.wait_entered();
  const Opstamp committed = commit();
  // The commit lists the eight sources, because their merge has not finished. The scores taken
  // next are therefore those of the unmerged segments.
  ASSERT_EQ(index_.load_metas()->segments.size(), 8u);
  const auto common_before = scores_of("common");
  const auto rare_before = scores_of("s3");
  ASSERT_EQ(common_before.size(), 16u);
  gate.release();
  wait_for_merges(updater);

  const auto meta = index_.load_metas();
  ASSERT_TRUE(meta);
  ASSERT_EQ(meta->segments.size(), 1u) << "the end of the merge saved meta.json";
  // Without deletes in the sources the statistics are exact: the same scores.
  EXPECT_EQ(scores_of("common"), common_before);
  EXPECT_EQ(scores_of("s3"), rare_before);
  EXPECT_EQ(meta->opstamp, committed);
  EXPECT_EQ(committed_state().live_ids, ids_of(sources));
  EXPECT_TRUE(updater.segment_manager().snapshot().uncommitted.size() == 0);
}

TEST_F(SegmentMergeTest, SourcesEmptiedByTheirDeletesLeaveNoSegment) {
  SegmentUpdater& updater = start_updater();
  const std::vector<Segment> sources = write_segments(8);
  // Seven are added first, so that the delete is in the queue before the eighth add sets off the
  // merge.
  for (std::size_t i = 0; i < 7; ++i) add_uncommitted(sources[i]);
  // Every document goes before the merge's target, which is the look's fresh stamp.
  queue_.push_stamped(*stamper_,
                      std::make_shared<writer_test::FixedDocsWeight>(std::vector<DocId>{0, 1}));
  // The comparison below is "at most", since metas of other segments may be released meanwhile.
  // The meta that merge_segment_entries creates before applying the deletes is dropped on its
  // empty return and must not raise the count.
  const std::size_t metas_before = index_.list_all_segment_metas().size();
  add_uncommitted(sources[7]);
  wait_for_merges(updater);
  EXPECT_EQ(updater.segment_manager().snapshot().uncommitted.size(), 0u);
  EXPECT_LE(index_.list_all_segment_metas().size(), metas_before) << "no new segment";

  // Committed sources that a commit emptied while they were merged: the end of the merge no
  // longer finds them, and the merged segment is dropped.
  const std::vector<Segment> committed_sources = write_segments(8, 'c');
  commit_segments(committed_sources, 100);
  SegmentUpdater& second = start_updater();
  MergeGate gate;
  second.set_merge_test_hooks(merge_test::in_merge_job(gate.hook()));
  add_uncommitted(write_segments(1, 'u')[0]);
  gate.wait_entered();
  // The weight matches documents 0 and 1, which is all that a segment here holds. It empties the
  // eight sources and the added segment alike, so the committed register ends up with none.
  queue_.push_stamped(*stamper_,
                      std::make_shared<writer_test::FixedDocsWeight>(std::vector<DocId>{0, 1}));
  commit();
  gate.release();
  wait_for_merges(second);
  EXPECT_EQ(second.segment_manager().snapshot().committed.size(), 0u);
  EXPECT_TRUE(index_.load_metas()->segments.empty());
}

TEST_F(SegmentMergeTest, AReopenedWritersFirstDeleteIsNotPublishedByACommittedMerge) {
  const std::vector<Segment> sources = write_segments(8);
  commit_segments(sources, 20);
  SegmentUpdater& updater = start_updater();
  // The store's update: delete, then add. The delete shares the commit's opstamp.
  EXPECT_EQ(delete_id("s2a"), 20u);
  add_uncommitted(write_segments(1, 'u')[0]);
  wait_for_merges(updater);
  const auto meta = index_.load_metas();
  ASSERT_TRUE(meta);
  // The merge did take place, so the document's survival below is not simply due to nothing having
  // happened.
  ASSERT_EQ(meta->segments.size(), 1u);
  EXPECT_EQ(meta->opstamp, 20u);
  // What a crash now would reopen: the document is still there.
  EXPECT_EQ(committed_state().live_ids.count("s2a"), 1u);
  commit();
  EXPECT_EQ(committed_state().live_ids.count("s2a"), 0u) << "the next commit applies it";
}

TEST_F(SegmentMergeTest, AMergeOutlivingItsWriterIsNeverListed) {
  const std::vector<Segment> sources = write_segments(8);
  commit_segments(sources, 4);
  // The raw bytes are kept, so that even a rewrite with the same segments but different contents
  // would be noticed.
  const auto meta_before = index_.directory().atomic_read("meta.json");
  ASSERT_TRUE(meta_before);
  SegmentUpdater& updater = start_updater();
  MergeGate gate;
  updater.set_merge_test_hooks(merge_test::in_merge_job(gate.hook()));
  std::vector<SegmentId> ids;
  for (const Segment& s : sources) ids.push_back(s.id());
  // The merge is started by hand, not by a look. The operation takes a mutable inventory and the
  // accessor returns a const one, hence the cast; using the updater's own inventory lets the
  // updater see the merge as running.
  auto result = updater.start_merge(MergeOperation(
      const_cast<MergeOperationInventory&>(updater.merge_operations()), 4, ids, true));
  // The kill has to come after the merge job has been entered. A kill before that would test the
  // refusal at the start instead of a merge that finishes too late.
  gate.wait_entered();
  updater.kill();
  const std::size_t metas_before = index_.list_all_segment_metas().size();
  gate.release();
  auto merged = std::move(result).wait();
  ASSERT_FALSE(merged);
  EXPECT_EQ(text_of(merged.error()), "Segment updater killed");
  wait_for_merges(updater);
  EXPECT_EQ(*index_.directory().atomic_read("meta.json"), *meta_before);
  // The refused merge leaves the registers as they were, with the eight sources still committed.
  EXPECT_EQ(updater.segment_manager().snapshot().committed.size(), 8u);
  EXPECT_LE(index_.list_all_segment_metas().size(), metas_before);

  // The next writer's creation collects the merge's files.
  updater_.reset();
  auto writer = index_.writer_with_num_threads(1, writer_test::kBudget);
  ASSERT_TRUE(writer) << writer.error().display();
  // A segment's file list does not include meta.json, so it is put in by hand. Each managed path
  // must then be that file or belong to a listed segment; anything else is a leftover of the
  // merge.
  std::unordered_set<std::string> living = {"meta.json"};
  const auto meta = index_.load_metas();
  ASSERT_TRUE(meta);
  for (const SegmentMeta& m : meta->segments) living.merge(m.list_files());
  for (const std::string& path : index_.directory().managed_paths()) {
    EXPECT_TRUE(living.contains(path)) << path << " is left over";
  }
}

TEST_F(SegmentMergeTest, WaitingUntilIdleAfterTheKillOutlastsTheRunningMergeAndSkipsQueuedOnes) {
  const std::vector<Segment> sources = write_segments(8);
  commit_segments(sources, 4);
  SegmentUpdater& updater = start_updater();
  MergeGate gate;
  // Counts how many merge jobs reach the hook. It is atomic because the hook runs on a merge
  // thread while the test reads it from its own.
  std::atomic<int> entered{0};
  updater.set_merge_test_hooks(merge_test::in_merge_job([&, hook = gate.hook()](
                                                            const MergeOperation& operation) {
    entered.fetch_add(1);
    hook(operation);
  }));
  std::vector<SegmentId> ids;
  for (const Segment& s : sources) ids.push_back(s.id());
  auto& inventory = const_cast<MergeOperationInventory&>(updater.merge_operations());
  // Only two of the sources are used, which leaves others free for the late merge below; the two
  // operations share no segment.
  auto running = updater.start_merge(MergeOperation(inventory, 4, {ids[0], ids[1]}, true));
  gate.wait_entered();

  // Starts as true, the failing value, so the check passes only if the stopper really wrote it. It
  // is read after join(), which makes the plain bool sufficient.
  bool still_merging_after_wait = true;
  std::promise<void> killed;
  // The wait needs its own thread, since it blocks until the held merge ends and the gate is
  // released from this one. The promise makes sure the release comes after the kill, so the merge
  // cannot complete as a normal one first.
  std::thread stopper([&] {
    updater.kill();
    killed.set_value();
    updater.wait_until_idle();
    still_merging_after_wait = !updater.merge_operations().segment_in_merge().empty();
  });
  killed.get_future().wait();
  gate.release();
  stopper.join();
  EXPECT_FALSE(still_merging_after_wait);
  EXPECT_FALSE(std::move(running).wait());

  // Started after the kill, a merge ends before its body: nothing is merged or written.
  const std::size_t metas_before = index_.list_all_segment_metas().size();
  auto late = updater.start_merge(MergeOperation(inventory, 4, {ids[2], ids[3]}, true));
  auto late_result = std::move(late).wait();
  ASSERT_FALSE(late_result);
  EXPECT_EQ(text_of(late_result.error()), "Segment updater killed");
  // The count is still 1 from the running merge, so the late one failed without reaching the hook.
  EXPECT_EQ(entered.load(), 1);
  EXPECT_EQ(index_.list_all_segment_metas().size(), metas_before);
}

TEST_F(SegmentMergeTest, ASourceWithABrokenTermDictionaryIsNotMergedAndStays) {
  // Source 0 holds the ids "ab" and "cb", whose FST opens the terms file; byte 22 raised to
  // 0x10 points a target into the header, so a walk ends early (the merger's own test checks
  // those bytes).
  std::vector<Segment> sources = write_segments(8);
  sources[0] = segment_test::write_segment(index_, {segment_test::store_doc(s_, "ab", "common"),
                                                    segment_test::store_doc(s_, "cb", "x")});
  // The damage is done before the segments are committed and the updater starts, so the merge
  // reads the changed bytes from the beginning.
  std::vector<std::uint8_t> terms =
      merge_test::read_component(sources[0], SegmentComponent::kTerms);
  terms[22] = 0x10;
  merge_test::rewrite_component(sources[0], SegmentComponent::kTerms, terms);
  commit_segments(sources, 4);
  const auto before = index_.directory().atomic_read("meta.json");
  SegmentUpdater& updater = start_updater();
  std::vector<SegmentId> ids;
  for (const Segment& s : sources) ids.push_back(s.id());
  auto& inventory = const_cast<MergeOperationInventory&>(updater.merge_operations());
  // The merger's error travels unchanged through merge_segment_entries to the waiting caller. A
  // merge that took the early end of the walk for the end of the dictionary would succeed with
  // terms missing.
  auto merged = updater.start_merge(MergeOperation(inventory, 4, ids, true)).wait();
  ASSERT_FALSE(merged) << "the merge must not lose the source's remaining terms";
  EXPECT_EQ(merged.error().kind(), QuarnelError::Kind::kIoError) << merged.error().display();
  EXPECT_EQ(updater.segment_manager().snapshot().committed.size(), 8u);
  EXPECT_EQ(*index_.directory().atomic_read("meta.json"), *before);
}

TEST_F(SegmentMergeTest, AFailureInsideAMergeIsReportedAndTheThreadServesOn) {
  const std::vector<Segment> sources = write_segments(8);
  commit_segments(sources, 4);
  SegmentUpdater& updater = start_updater();
  std::vector<SegmentId> ids;
  for (const Segment& s : sources) ids.push_back(s.id());
  auto& inventory = const_cast<MergeOperationInventory&>(updater.merge_operations());
  // Each run installs its hook and merges the same eight committed sources, so a failed round must
  // leave them registered and free to be merged again by the next.
  auto run = [&](std::function<void(const MergeOperation&)> hook) {
    updater.set_merge_test_hooks(merge_test::in_merge_job(std::move(hook)));
    return updater.start_merge(MergeOperation(inventory, 4, ids, true)).wait();
  };

  std::mutex mu;
  std::set<std::thread::id> threads;
  // Hooks run on merge threads, possibly a different one each round, so the set is guarded by the
  // mutex.
  auto note_thread = [&] {
    std::lock_guard lock(mu);
    threads.insert(std::this_thread::get_id());
  };
  for (int round = 0; round < 5; ++round) {
    auto boom = run([&](const MergeOperation&) {
      note_thread();
      throw std::runtime_error("boom");
    });
    ASSERT_FALSE(boom);
    EXPECT_EQ(text_of(boom.error()), "Merge thread panicked: boom");
  }
  auto unknown = run([&](const MergeOperation&) {
    note_thread();
    // An int is not a std::exception and has no what(), so this goes through the handling of
    // unknown exceptions and no message can be reported.
    throw 42;
  });
  ASSERT_FALSE(unknown);
  EXPECT_EQ(text_of(unknown.error()), "Merge thread panicked: UNKNOWN");
  // Six jobs have failed by now, five with "boom" and one with 42. With at most four thread ids
  // among them, some thread must have run another job after a failure.
  EXPECT_LE(threads.size(), 4u) << "the panicking threads kept serving";
  EXPECT_EQ(updater.segment_manager().snapshot().committed.size(), 8u) << "the sources stay";

  auto merged = run([&](const MergeOperation&) { note_thread(); });
  ASSERT_TRUE(merged) << merged.error().display();
  // The outer result says the merge did not fail, the inner optional that it produced a segment;
  // sources without live documents would give an empty one.
  ASSERT_TRUE(merged->has_value());
  EXPECT_EQ((*merged)->max_doc(), 16u);

  // Sources split across the registers: refused at once, nothing changes.
  add_uncommitted(write_segments(1, 'u')[0]);
  const auto registers = updater.segment_manager().snapshot();
  // One id from each register: the segment just added and the result of the merge above. Such a
  // pair could not be swapped out within a single register.
  std::vector<SegmentId> split = {registers.uncommitted.segment_entries()[0].segment_id(),
                                  registers.committed.segment_entries()[0].segment_id()};
  auto refused = updater.start_merge(MergeOperation(inventory, 4, split)).wait();
  ASSERT_FALSE(refused);
  EXPECT_EQ(text_of(refused.error()),
            "Merge operation sent for segments that are not all uncommitted or committed.");
}

}  // namespace
}  // namespace quarnel
