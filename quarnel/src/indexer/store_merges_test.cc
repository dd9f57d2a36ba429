// The store's updates (delete_term on the record id plus an add, a commit at every flush) with
// background merges running: one live document per id, searches that find each id's last text,
// the same answers after a reopen, and no level of eight segments left once merges are idle.
// VORBIX_TEXT_STRESS=1 runs the full 10,000 updates; the default run does 2,000.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>

#include "quarnel/src/indexer/index_writer.h"
#include "quarnel/src/indexer/log_merge_policy.h"
#include "quarnel/src/indexer/merge_test_support.h"
#include "quarnel/src/indexer/writer_test_support.h"
#include "src/util/temp_dir.h"

namespace quarnel {
namespace {

using namespace writer_test;

// For each text term, the stored ids of the live documents holding it.
std::map<std::string, std::multiset<std::string>> search_all(
    const Index& index, const StoreSchema& schema, const std::vector<std::string>& terms) {
  std::map<std::string, std::multiset<std::string>> hits;
  auto meta = index.load_metas();
  EXPECT_TRUE(meta);
  for (const SegmentMeta& segment_meta : meta->segments) {
    auto reader = SegmentReader::open(index.segment(segment_meta));
    EXPECT_TRUE(reader) << reader.error().display();
    auto inverted = reader->inverted_index(schema.text);
    auto store = reader->get_store_reader(1);
    EXPECT_TRUE(inverted && store);
    for (const std::string& word : terms) {
      auto postings = (*inverted)->read_postings(Term::from_field_text(schema.text, word),
                                                 IndexRecordOption::kBasic);
      EXPECT_TRUE(postings);
      if (!postings->has_value()) continue;
      for (DocId doc = (*postings)->doc(); doc != DOC_TERMINATED; doc = (*postings)->advance()) {
        const AliveBitSet* alive = reader->alive_bitset();
        if (alive && !alive->is_alive(doc)) continue;
        auto stored = store->get(doc);
        EXPECT_TRUE(stored);
        hits[word].insert(std::string(*stored->get_first(schema.id)->as_str()));
      }
    }
  }
  return hits;
}

TEST(StoreMergesTest, UpdatesWithMergesRunningKeepOneLiveDocumentPerId) {
  if (::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
  const int updates = store_update_count();
  constexpr int kCommits = 20;
  constexpr int kIds = 300;
  const StoreSchema schema = segment_test::store_schema();
  vorbix::util::TempDir dir;
  auto fs = vorbix::util::default_file_system_ptr();
  auto index = create_folder(dir.path(), fs, schema);
  ASSERT_TRUE(index) << index.error().display();
  std::map<std::string, std::string> last_text;  // id -> its last update's only word
  std::mt19937 rng(25);
  {
    auto writer = index->writer_with_num_threads(1, kBudget);
    ASSERT_TRUE(writer) << writer.error().display();
    for (int commit = 0; commit < kCommits; ++commit) {
      ASSERT_NO_FATAL_FAILURE(apply_store_updates(*writer, schema, rng, updates / kCommits, kIds,
                                                  "v" + std::to_string(commit) + "x", last_text));
      auto committed = writer->commit();
      ASSERT_TRUE(committed) << committed.error().display();
    }
    merge_test::wait_for_merges(writer->segment_updater());
    auto meta = index->load_metas();
    ASSERT_TRUE(meta);
    EXPECT_LT(meta->segments.size(), static_cast<std::size_t>(kCommits)) << "merges ran";
    EXPECT_TRUE(LogMergePolicy().compute_merge_candidates(meta->segments).empty())
        << "a level of eight segments was left";
  }

  std::multiset<std::string> ids;
  std::vector<std::string> words;
  std::map<std::string, std::multiset<std::string>> expected_hits;
  for (const auto& [id, text] : last_text) {
    ids.insert(id);
    words.push_back(text);
    expected_hits[text].insert(id);
  }
  auto committed = read_committed(*index, schema.id);
  ASSERT_TRUE(committed) << committed.error().display();
  EXPECT_EQ(committed->live_ids, ids);
  const auto hits = search_all(*index, schema, words);
  EXPECT_EQ(hits, expected_hits);

  auto reopened = open_folder(dir.path(), fs);
  ASSERT_TRUE(reopened) << reopened.error().display();
  auto again = read_committed(*reopened, schema.id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->live_ids, ids);
  EXPECT_EQ(search_all(*reopened, schema, words), hits);
}

}  // namespace
}  // namespace quarnel
