// Segment directory: the manifest's exact form and reading rules, save and
// mapped load, clean-up, merges left on disk, ids that never repeat within a
// directory, and crashes or failures at every file operation of a save or of
// a background merge.
#include <gtest/gtest.h>

#include <set>

#include "src/util/fault_fs.h"
#include "src/util/temp_dir.h"
#include "src/vector/hnsw/background_merge.h"
#include "src/vector/hnsw/segment_manager.h"
#include "src/vector/hnsw/segment_testing.h"

namespace vorbix::hnsw {
namespace {

using testing::add_frozen;
using testing::MergeGate;
using testing::no_merges;
using testing::random_vectors;
using testing::slots_of;
using testing::small_config;

// The plain file system, used to prepare and inspect files without passing through a test's
// injected faults.
util::FileSystem& posix() { return util::default_file_system(); }

// Background merges are off unless a test passes a policy, so segment counts and ids stay
// predictable.
SegmentManager make_manager(const SegmentConfig& config, const MergePolicy& policy = no_merges()) {
  auto m = SegmentManager::with_merge_policy(config, policy);
  EXPECT_TRUE(m.has_value());
  return std::move(*m);
}

// The slots every fixed query finds: the observable state of a graph.
std::vector<std::vector<uint32_t>> answers(const SegmentManager& m) {
  std::vector<std::vector<uint32_t>> out;
  // The fixed seed gives the same 12 queries on each call, which makes results from different
  // managers or from before and after a save comparable.
  for (const auto& q : random_vectors(12, 4242)) {
    auto hits = m.search(q, 5, 40);
    EXPECT_TRUE(hits.has_value());
    // A failed search adds an empty list so that later queries keep their positions.
    out.push_back(hits ? slots_of(*hits) : std::vector<uint32_t>{});
  }
  return out;
}

SegmentManager load(const std::string& dir) {
  auto m = SegmentManager::load_mmap(dir);
  EXPECT_TRUE(m.has_value()) << m.error().to_string();
  return std::move(*m);
}

// ASSERT_TRUE returns only from this helper, so after a failed write the calling test goes on and
// is reported as failed.
void write_text(const std::string& path, const std::string& text) {
  ASSERT_TRUE(util::atomic_write(posix(), path, text).has_value());
}

bool exists(const std::string& path) { return posix().exists(path).value(); }

// Each test gets its own temporary directory. The segment directory inside it is not created here:
// a save makes it, and a test that writes files by hand must create it first.
class SegmentDirectoryTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name) const { return util::join_path(dir(), name); }
  std::string dir() const { return tmp_.file("store.segments"); }

  util::TempDir tmp_;
};

TEST_F(SegmentDirectoryTest, ManifestIsWrittenByteForByte) {
  SegmentManager m = make_manager(small_config(384).with_distance(Metric::Cosine), MergePolicy{});
  // Starts the counter at 5 and the generation at 3 without any files. The directory does not
  // exist, so this also relies on continue_ids accepting a missing directory.
  ASSERT_TRUE(m.continue_ids(dir(), SegmentIds{5, 3}).has_value());
  // These ids belong to no segment of the manager; build_manifest writes the list it is given.
  const std::vector<uint64_t> ids = {3, 4};
  const char* expected = R"({
  "dimensions": 384,
  "distance_fn": "Cosine",
  "generation": 3,
  "merge_policy": {
    "enabled": true,
    "max_segments": 8,
    "min_segments": 2,
    "min_vectors": 1000,
    "size_ratio_threshold": 4.0
  },
  "next_segment_id": 5,
  "params": {
    "ef_construction": 100,
    "m": 16,
    "max_level": 8
  },
  "quantization_mode": "none",
  "segment_capacity": 100000,
  "segment_ids": [
    3,
    4
  ],
  "use_quantization": false,
  "version": 1
})";
  // Compares the whole text, so a changed key order, indentation or number form fails even when
  // the JSON would mean the same.
  EXPECT_EQ(util::json_dump(m.build_manifest(ids), 2).value(), expected);

  MergePolicy infinite;
  infinite.size_ratio_threshold = std::numeric_limits<float>::infinity();
  SegmentManager n = make_manager(small_config(), infinite);
  const util::Json written = n.build_manifest({});
  EXPECT_TRUE(written["merge_policy"]["size_ratio_threshold"].is_null());
  // The infinite ratio does not survive a round trip: it is written as null and read back as the
  // default.
  EXPECT_EQ(SegmentManager::parse_merge_policy(written).size_ratio_threshold, 4.0f);
}

TEST_F(SegmentDirectoryTest, ManifestReadingRules) {
  // Each case pairs a manifest with a check on what both parsers make of it, so one input can test
  // config and policy together.
  struct Case {
    const char* json;
    std::function<bool(const SegmentConfig&, const MergePolicy&)> check;
  };
  const Case cases[] = {
      {R"({"distance_fn": "cosine"})", [](auto& c, auto&) { return c.distance_fn == Metric::L2; }},
      {R"({"distance_fn": "Cosine"})", [](auto& c, auto&) { return c.distance_fn == Metric::Cosine; }},
      {R"({"distance_fn": "NegativeDotProduct"})",
       [](auto& c, auto&) { return c.distance_fn == Metric::InnerProduct; }},
      {R"({"distance_fn": "InnerProduct"})",
       [](auto& c, auto&) { return c.distance_fn == Metric::InnerProduct; }},
      {R"({"params": {"max_level": 264}})", [](auto& c, auto&) { return c.params.max_level == 8; }},
      {R"({"quantization_mode": "sq8", "use_quantization": false})",
       [](auto& c, auto&) { return c.quantization; }},
      {R"({"quantization_mode": "none", "use_quantization": true})",
       [](auto& c, auto&) { return c.quantization; }},
      {R"({"quantization_mode": "SQ8", "use_quantization": 1})",
       [](auto& c, auto&) { return !c.quantization; }},
      {R"({"dimensions": -5, "segment_capacity": 5.0, "params": {"m": "32", "ef_construction": 1e2}})",
       [](auto& c, auto&) {
         // A negative number, 5.0, a string and 1e2 are all rejected as not being unsigned
         // integers, even where the value would be whole.
         return c.dimensions == 128 && c.segment_capacity == 100000 && c.params.m == 16 &&
                c.params.ef_construction == 100;
       }},
      {R"([1, 2])",
       [](auto& c, auto& p) { return c.dimensions == 128 && p == MergePolicy{}; }},
      {R"({"dimensions": 64, "params": {"m": 8, "ef_construction": 40, "max_level": 5}})",
       [](auto& c, auto&) {
         // Seed and ml are absent from the JSON and must still come out as the store's fixed
         // values.
         return c.dimensions == 64 && c.params.m == 8 && c.params.ef_construction == 40 &&
                c.params.max_level == 5 && c.params.seed == 42 && c.params.ml == kStoreMl &&
                !c.params.use_quantized_construction;
       }},
      {R"({"merge_policy": {"enabled": false, "min_vectors": 7, "size_ratio_threshold": 2}})",
       [](auto&, auto& p) {
         return !p.enabled && p.min_vectors == 7 && p.size_ratio_threshold == 2.0f &&
                p.max_segments == 8;
       }},
      {R"({"merge_policy": {"size_ratio_threshold": null}})",
       [](auto&, auto& p) { return p.size_ratio_threshold == 4.0f; }},
  };
  for (const Case& c : cases) {
    const util::Json j = util::json_parse(c.json).value();
    EXPECT_TRUE(c.check(SegmentManager::parse_config(j), SegmentManager::parse_merge_policy(j)))
        << c.json;
  }

  // "segment_ids" keeps only non-negative integers.
  ASSERT_TRUE(posix().create_dirs(dir()).has_value());
  // Only ids 1 and 6 get files, so the load below succeeds only if the other list entries are
  // dropped.
  for (uint64_t id : {1u, 6u}) {
    FrozenSegment s = FrozenSegment::from_index(
        testing::graph_of(random_vectors(5, id), small_config()), testing::slot_range(10 * id, 5), id);
    ASSERT_TRUE(s.save(file(segment_file_name(id)), posix()).has_value());
  }
  write_text(file("manifest.json"), R"({"dimensions": 8, "segment_ids": [1, -2, "3", 4.5, 6]})");
  SegmentManager m = load(dir());
  ASSERT_EQ(m.frozen_count(), 2u);
  EXPECT_EQ(m.frozen_segments()[0]->id(), 1u);
  EXPECT_EQ(m.frozen_segments()[1]->id(), 6u);
  // This manifest has no next_segment_id, so the counter starts at 0 and is raised to 7 by the
  // name segment_6.bin.
  EXPECT_GE(m.next_segment_id(), 7u);  // files on disk are never reused

  // A segment listed twice would count its nodes twice and answer each hit twice.
  write_text(file("manifest.json"), R"({"dimensions": 8, "segment_ids": [1, 6, 1]})");
  EXPECT_EQ(SegmentManager::load_mmap(dir()).error().to_string(),
            "Storage error: Invalid manifest: segment 1 is listed twice");

  // Segment 2 has no file. The load must fail with the I/O error instead of returning segment 1
  // alone.
  write_text(file("manifest.json"), R"({"dimensions": 8, "segment_ids": [1, 2]})");
  auto missing = SegmentManager::load_mmap(dir());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is<HNSWError::Io>());
  write_text(file("manifest.json"), "{not json");
  EXPECT_TRUE(SegmentManager::load_mmap(dir()).error().to_string().starts_with(
      "Storage error: Failed to parse manifest: "));
  EXPECT_TRUE(SegmentManager::load_mmap(tmp_.file("nowhere")).error().to_string().starts_with(
      "Storage error: Failed to read manifest: "));
}

TEST_F(SegmentDirectoryTest, SaveAndLoadGiveIdenticalSearches) {
  // Quantization changes both the stored vectors and the manifest flags, so each round covers a
  // different file content and config.
  for (bool sq8 : {false, true}) {
    util::TempDir tmp;
    const std::string d = tmp.file("s");
    // 300 vectors exceed the capacity of 80 several times, so the save has to handle more than one
    // segment.
    SegmentManager m = make_manager(small_config().with_quantization(sq8).with_capacity(80));
    const auto v = random_vectors(300, 8);
    for (uint32_t i = 0; i < v.size(); ++i) ASSERT_TRUE(m.insert_with_slot(v[i], 3 * i).has_value());
    add_frozen(m, 50, 5000, 9);
    const auto before = answers(m);
    ASSERT_TRUE(m.save(d).has_value());
    EXPECT_EQ(m.generation(), 1u);
    // Saving freezes the mutable segment, which must not change what the live manager answers.
    EXPECT_EQ(answers(m), before);
    SegmentManager loaded = load(d);
    EXPECT_EQ(loaded.len(), m.len());
    EXPECT_EQ(loaded.generation(), 1u);
    EXPECT_EQ(loaded.config(), m.config());
    EXPECT_EQ(loaded.frozen_count(), m.frozen_count());
    for (const auto& s : loaded.frozen_segments()) {
      // An empty segment has no vectors to map and is exempt.
      EXPECT_TRUE(s->len() == 0 || s->index().storage().is_mapped());
    }
    EXPECT_EQ(answers(loaded), before) << "sq8=" << sq8;
  }
}

TEST_F(SegmentDirectoryTest, RepeatedSavesWriteOnlyTheManifestAndCleanUp) {
  auto fs = std::make_shared<util::FaultFileSystem>();
  SegmentManager m = make_manager(small_config());
  m.set_file_system(fs);
  add_frozen(m, 20, 0, 1);
  add_frozen(m, 20, 100, 2);
  ASSERT_TRUE(m.save(dir()).has_value());

  // The first three must go and the other four must stay. The stray files are written by hand
  // after the first save, so no segment of the manager corresponds to them.
  const char* stray[] = {"segment_9.bin.tmp", "old.json.tmp", "segment_77.bin",
                         "pending_merge.meta.tmp", "notes.txt", "segment_x.bin",
                         "segment_99999999999999999999.bin"};
  for (const char* name : stray) write_text(file(name), "x");
  // Any segment write in the second save would fail.
  fs->add_fault(util::FaultRule::from_then_on(util::FsOp::kOpen, EIO).on_path("segment_"));
  // Succeeds only if both existing segment files are skipped, because opening one for writing
  // would now fail. The manifest's own path does not contain "segment_" and is not affected.
  ASSERT_TRUE(m.save(dir()).has_value());
  fs->clear_faults();
  // The generation counts saves, not changes: it rises although no segment was written.
  EXPECT_EQ(m.generation(), 2u);
  const util::Json manifest = util::json_parse(std::string(
      [&] { auto b = posix().read_file(file("manifest.json")).value(); return std::string(b.begin(), b.end()); }())).value();
  EXPECT_EQ(manifest["generation"], 2);
  for (const char* gone : {"segment_9.bin.tmp", "old.json.tmp", "segment_77.bin"}) {
    EXPECT_FALSE(exists(file(gone))) << gone;
  }
  // Kept because the name ends in none of the cleaned suffixes, has no digits, has an id too large
  // for a u64, or is listed in the manifest.
  for (const char* kept : {"pending_merge.meta.tmp", "notes.txt", "segment_x.bin",
                           "segment_99999999999999999999.bin", "segment_0.bin", "segment_1.bin"}) {
    EXPECT_TRUE(exists(file(kept))) << kept;
  }

  // After a merge is applied and saved, its sources' files go.
  ASSERT_TRUE(m.merge_all_frozen().has_value());
  // The sources 0 and 1 are no longer listed after the merge into segment 2, so this save's
  // clean_up deletes them.
  ASSERT_TRUE(m.save(dir()).has_value());
  EXPECT_FALSE(exists(file("segment_0.bin")));
  EXPECT_FALSE(exists(file("segment_1.bin")));
  EXPECT_TRUE(exists(file("segment_2.bin")));
  EXPECT_EQ(load(dir()).len(), 40u);
}

// Segments 3 (500 nodes) and 4 (400) listed, and a merge of them left as 7.
class PendingMergeOnDisk : public SegmentDirectoryTest {
 protected:
  // Builds the state a process leaves when it exits after a merge finished but before it was
  // applied: the manifest names the sources while the result lies beside them. Tests add the meta
  // themselves with write_meta.
  void SetUp() override {
    SegmentManager m = make_manager(small_config());
    // Moves the counter to 3 so that the two segments below get ids 3 and 4.
    ASSERT_TRUE(m.continue_ids(dir(), SegmentIds{3, 0}).has_value());
    add_frozen(m, 500, 0, 1);
    add_frozen(m, 400, 1000, 2);
    expected_ = answers(m);
    ASSERT_TRUE(m.save(dir()).has_value());
    // Merges by hand through the manager's static helpers, so no background thread is involved and
    // the result's id can be chosen.
    auto collected = SegmentManager::collect_from_segments(m.frozen_segments());
    ASSERT_TRUE(collected.has_value());
    auto built = SegmentManager::build_merged_index(m.config(), std::move(collected->first),
                                                    collected->second);
    ASSERT_TRUE(built.has_value());
    // Id 7 lies beyond the manifest's next id of 5, so a load that ignored the merged id would
    // leave the counter too low.
    merged_ = std::make_unique<FrozenSegment>(std::move(built->first), 7);
    write_merged();
  }
  void write_merged() {
    ASSERT_TRUE(merged_->save(file("segment_7.bin"), posix()).has_value());
  }
  // The total is a parameter so that a test can write one that does not match the sources' 900
  // nodes.
  void write_meta(uint64_t total) {
    write_text(file(kPendingMergeMeta), pending_merge_meta_json(7, {3, 4}, total));
  }
  std::vector<std::vector<uint32_t>> expected_;
  std::unique_ptr<FrozenSegment> merged_;
};

TEST_F(PendingMergeOnDisk, MatchingMergeReplacesItsSources) {
  write_meta(900);
  SegmentManager m = load(dir());
  ASSERT_EQ(m.frozen_count(), 1u);
  EXPECT_EQ(m.frozen_segments()[0]->id(), 7u);
  EXPECT_GE(m.next_segment_id(), 8u);
  EXPECT_EQ(m.len(), 900u);
  EXPECT_FALSE(exists(file(kPendingMergeMeta)));
  // The merged graph answers with the same record slots.
  const auto got = answers(m);
  size_t same = 0;
  // Compares only the best hit of each query. The merged graph is a new approximate graph, so one
  // of the 12 may differ: at least 11 must agree.
  for (size_t i = 0; i < got.size(); ++i) same += got[i][0] == expected_[i][0];
  EXPECT_GE(same, got.size() - 1);
  // The next save lists the merged segment and drops the sources' files.
  ASSERT_TRUE(m.save(dir()).has_value());
  EXPECT_FALSE(exists(file("segment_3.bin")));
  EXPECT_TRUE(exists(file("segment_7.bin")));
}

TEST_F(PendingMergeOnDisk, MismatchedOrUnreadableMergesAreDiscarded) {
  const std::pair<const char*, std::function<void()>> metas[] = {
      {"wrong total", [&] { write_meta(901); }},
      {"unknown source",
       [&] { write_text(file(kPendingMergeMeta), pending_merge_meta_json(7, {3, 9}, 900)); }},
      {"not json", [&] { write_text(file(kPendingMergeMeta), "{"); }},
  };
  for (const auto& [name, write] : metas) {
    // An earlier round may have deleted segment_7.bin, so it is written again before each case.
    write_merged();
    write();
    SegmentManager m = load(dir());
    ASSERT_EQ(m.frozen_count(), 2u) << name;
    EXPECT_EQ(m.frozen_segments()[0]->id(), 3u);
    // After a discarded merge the original two segments must answer exactly as before.
    EXPECT_EQ(answers(m), expected_) << name;
    EXPECT_FALSE(exists(file(kPendingMergeMeta))) << name;
    // From "{" the load cannot learn which file the merge produced, so it removes only the meta
    // and segment_7.bin stays.
    if (std::string(name) != "not json") {
      EXPECT_FALSE(exists(file("segment_7.bin"))) << name;
    }
  }
  // A meta naming a listed segment as its result never removes that file.
  write_text(file(kPendingMergeMeta), pending_merge_meta_json(3, {4}, 1));
  SegmentManager m = load(dir());
  EXPECT_EQ(m.frozen_count(), 2u);
  EXPECT_TRUE(exists(file("segment_3.bin")));
}

// ---- ids never repeat within a directory ----

TEST_F(SegmentDirectoryTest, RebuiltManagerNeverTakesAnEarlierManagersFiles) {
  {
    SegmentManager old = make_manager(small_config());
    add_frozen(old, 200, 0, 1);
    ASSERT_TRUE(old.save(dir()).has_value());
  }
  // The same node count over other vectors: first reusing id 0, whose file
  // the old manager wrote, then continuing the directory's ids.
  for (bool continued : {false, true}) {
    SegmentManager rebuilt = make_manager(small_config());
    if (continued) {
      ASSERT_TRUE(rebuilt.continue_ids(dir()).has_value());
    }
    // The seed differs from the old manager's in both rounds, while the node count of 200 stays
    // the same. A stale file could therefore pass the length check, and only the answers reveal
    // it.
    add_frozen(rebuilt, 200, 0, continued ? 2 : 3);
    if (continued) {
      // The file segment_0.bin is still there, so the continued counter starts at 1 or later.
      EXPECT_GE(rebuilt.frozen_segments()[0]->id(), 1u);
      EXPECT_GE(rebuilt.generation(), 1u);
    }
    const auto fresh = answers(rebuilt);
    // In the first round this writes over the existing segment_0.bin. The new segment carries no
    // persisted directory, so save must not take the file for its own.
    ASSERT_TRUE(rebuilt.save(dir()).has_value());
    SegmentManager loaded = load(dir());
    EXPECT_EQ(loaded.len(), 200u);
    EXPECT_EQ(answers(loaded), fresh) << "continued=" << continued;
  }
}

TEST_F(SegmentDirectoryTest, OrphanedMergesAreAppliedOrDiscardedAtTheNextLoad) {
  // A manager dropped while its held merge runs; its sources were saved.
  std::vector<std::vector<uint32_t>> before;
  {
    MergeGate gate;
    {
      SegmentManager m = make_manager(small_config(), MergePolicy{});
      m.set_pending_merge_dir(dir());
      add_frozen(m, 40, 0, 1);
      add_frozen(m, 10, 100, 2);  // merge 2 starts and waits
      // The manifest names sources 0 and 1 while the merge waits, which is what lets the next load
      // accept the result.
      ASSERT_TRUE(m.save(dir()).has_value());
      before = answers(m);
    }
    EXPECT_EQ(orphaned_merge_count(), 1u);
    // A replacement continues past the orphan's id.
    SegmentManager next = make_manager(small_config());
    ASSERT_TRUE(next.continue_ids(dir()).has_value());
    // Merge 2 has no file yet, so its id comes from the list of merges this process is still
    // writing.
    EXPECT_GE(next.next_segment_id(), 3u);
    // The gate must open before the wait, or the held merge would never finish and the wait would
    // not return.
    gate.open();
    wait_for_orphaned_merges();
  }
  EXPECT_TRUE(exists(file("segment_2.bin")));
  EXPECT_TRUE(exists(file(kPendingMergeMeta)));
  {
    SegmentManager m = load(dir());
    // One segment with id 2 shows that the load applied the orphan's result in place of its two
    // sources.
    ASSERT_EQ(m.frozen_count(), 1u);
    EXPECT_EQ(m.frozen_segments()[0]->id(), 2u);
    EXPECT_FALSE(exists(file(kPendingMergeMeta)));
  }

  // The orphan of a manager whose directory was since rebuilt by another.
  std::vector<std::vector<uint32_t>> replacement;
  {
    MergeGate gate;
    {
      SegmentManager m = make_manager(small_config(), MergePolicy{});
      ASSERT_TRUE(m.continue_ids(dir()).has_value());
      m.set_pending_merge_dir(dir());
      add_frozen(m, 40, 0, 5);
      add_frozen(m, 10, 100, 6);
      // Makes sure the merge has really started before the manager is dropped, so it is left
      // behind as an orphan.
      gate.wait_entered();
    }
    SegmentManager rebuilt = make_manager(small_config());
    // Continuing past the orphan's merge id also passes its sources' ids, which were taken
    // earlier. The rebuilt segment therefore cannot be mistaken for one of them.
    ASSERT_TRUE(rebuilt.continue_ids(dir()).has_value());
    // 50 nodes equal the orphan's 40 + 10, so the total would match. Only the source ids can show
    // that this merge does not belong to the new manifest.
    add_frozen(rebuilt, 50, 0, 7);
    replacement = answers(rebuilt);
    ASSERT_TRUE(rebuilt.save(dir()).has_value());
    gate.open();
    wait_for_orphaned_merges();
  }
  // The orphan wrote its meta after the rebuilt manager's save, so it is left to the load below to
  // discard it.
  EXPECT_TRUE(exists(file(kPendingMergeMeta)));
  SegmentManager m = load(dir());
  EXPECT_EQ(m.frozen_count(), 1u);
  EXPECT_EQ(answers(m), replacement);
  EXPECT_FALSE(exists(file(kPendingMergeMeta)));
}

TEST_F(SegmentDirectoryTest, OrphanedMergeOfSomeSegmentsReplacesOnlyThemAtTheNextLoad) {
  {
    MergeGate gate;
    {
      SegmentManager m = make_manager(small_config(), MergePolicy{});
      m.set_pending_merge_dir(dir());
      add_frozen(m, 400, 0, 1);
      add_frozen(m, 10, 1000, 2);
      add_frozen(m, 10, 2000, 3);  // merge 3 of segments 1 and 2 starts and waits
      // The 400-node segment 0 is not among the sources, so the merge covers only part of the
      // saved segments.
      ASSERT_EQ(m.pending_merge_sources(), (std::vector<uint64_t>{1, 2}));
      // Frozen after the merge began, so it must survive the replacement as a separate segment.
      add_frozen(m, 10, 3000, 4);
      ASSERT_TRUE(m.save(dir()).has_value());
    }
    gate.open();
    wait_for_orphaned_merges();
  }
  ASSERT_TRUE(exists(file(kPendingMergeMeta)));
  SegmentManager m = load(dir());
  // The saved list 0, 1, 2, 4 becomes 0, 3, 4: the result takes the place of its sources and the
  // others keep their order. The node counts are 400 + 20 + 10 = 430.
  ASSERT_EQ(m.frozen_count(), 3u);
  EXPECT_EQ(m.frozen_segments()[0]->id(), 0u);
  EXPECT_EQ(m.frozen_segments()[1]->id(), 3u);
  EXPECT_EQ(m.frozen_segments()[1]->len(), 20u);
  EXPECT_EQ(m.frozen_segments()[2]->id(), 4u);
  EXPECT_EQ(m.len(), 430u);
  EXPECT_FALSE(exists(file(kPendingMergeMeta)));
}

// ---- crashes and failures ----

// The old state is saved; the new one adds a segment and a mutable vector.
struct SaveScenario {
  static SegmentManager old_state(std::shared_ptr<util::FileSystem> fs, const std::string& dir) {
    // The capacity is far above the ten vectors inserted at the end, so they stay mutable and the
    // next save has to freeze them.
    SegmentManager m = make_manager(small_config().with_capacity(1000));
    m.set_file_system(fs);
    add_frozen(m, 30, 0, 1);
    add_frozen(m, 30, 100, 2);
    // This is the state a failed second save may fall back to: two segments with 60 nodes.
    EXPECT_TRUE(m.save(dir).has_value());
    EXPECT_TRUE(m.merge_all_frozen().has_value());  // the next save drops two files
    add_frozen(m, 30, 200, 3);
    for (const auto& v : random_vectors(10, 4)) EXPECT_TRUE(m.insert_with_slot(v, 900).has_value());
    return m;
  }
};

TEST_F(SegmentDirectoryTest, EveryFailureOrCrashDuringASaveLeavesALoadableState) {
  std::vector<std::vector<uint32_t>> old_answers, new_answers;
  {
    util::TempDir t;
    const std::string d = t.file("s");
    auto fs = std::make_shared<util::FaultFileSystem>();
    SegmentManager m = make_manager(small_config());
    m.set_file_system(fs);
    add_frozen(m, 30, 0, 1);
    add_frozen(m, 30, 100, 2);
    ASSERT_TRUE(m.save(d).has_value());
    old_answers = answers(load(d));
    // Runs the same scenario without faults to get the answers of a complete second save. Fixed
    // seeds make them valid for each run below.
    SegmentManager n = SaveScenario::old_state(fs, t.file("n"));
    ASSERT_TRUE(n.save(t.file("n")).has_value());
    new_answers = answers(load(t.file("n")));
  }
  // If both states answered alike, the checks below could not tell an old state from a new one.
  ASSERT_NE(old_answers, new_answers);

  const util::FsOp ops[] = {util::FsOp::kOpen,    util::FsOp::kWrite,  util::FsOp::kSync,
                            util::FsOp::kRename,  util::FsOp::kSyncDir, util::FsOp::kStat,
                            util::FsOp::kListDir, util::FsOp::kUnlink, util::FsOp::kMkdir};
  int cases = 0;
  for (util::FsOp op : ops) {
    // Moves the first failing call one step further each round and ends when a save makes fewer
    // than nth calls of this kind.
    for (uint64_t nth = 1;; ++nth) {
      bool triggered = false;
      for (bool crash : {false, true}) {
        util::TempDir t;
        const std::string d = t.file("s");
        auto fs = std::make_shared<util::FaultFileSystem>();
        SegmentManager m = SaveScenario::old_state(fs, d);
        // Building the old state already used the file system, so the calls are counted from here.
        const uint64_t before = fs->call_count(op);
        fs->add_fault(util::FaultRule::from_then_on(op, EIO, nth));
        auto saved = m.save(d);
        fs->clear_faults();
        // The total reaches before + nth only if the save got as far as the failing call. With 7
        // calls before and nth 3, that takes a total of at least 10.
        triggered = fs->call_count(op) >= before + nth;
        if (!triggered) break;
        ++cases;
        const std::string label = std::string(util::fs_op_name(op)) + " #" + std::to_string(nth) +
                                  (crash ? " crash" : " failure");
        if (crash) {
          ASSERT_TRUE(fs->crash().has_value());
        }
        // Loads without the fault file system, so the result depends only on what is on disk.
        auto loaded = SegmentManager::load_mmap(d);
        ASSERT_TRUE(loaded.has_value()) << label << ": " << loaded.error().to_string();
        const auto got = answers(*loaded);
        // One of the two complete states must appear; a mixture of old and new segments matches
        // neither.
        EXPECT_TRUE(got == old_answers || got == new_answers) << label;
        // A save that reported success must have made the new state durable, even when a crash
        // follows at once.
        if (saved) {
          EXPECT_EQ(got, new_answers) << label;
        }
        if (!crash) {
          // The failed save reported its error; a retry succeeds.
          ASSERT_TRUE(m.save(d).has_value()) << label;
          EXPECT_EQ(answers(load(d)), new_answers) << label;
        }
      }
      if (!triggered) break;
    }
  }
  // Guards against a loop that passes without testing anything, for example if no fault were ever
  // reached.
  EXPECT_GT(cases, 20);
}

TEST_F(SegmentDirectoryTest, DirectorySyncErrorsFailTheSaveUnlessUnsupported) {
  // EIO stands for a real failure. EINVAL and ENOTSUP mean that the file system cannot sync
  // directories, which the save tolerates.
  for (int error : {EIO, EINVAL, ENOTSUP}) {
    util::TempDir t;
    auto fs = std::make_shared<util::FaultFileSystem>();
    SegmentManager m = make_manager(small_config());
    m.set_file_system(fs);
    add_frozen(m, 10, 0, 1);
    fs->add_fault(util::FaultRule::from_then_on(util::FsOp::kSyncDir, error));
    auto saved = m.save(t.file("s"));
    EXPECT_EQ(saved.has_value(), error != EIO) << error;
    if (!saved) {
      EXPECT_TRUE(saved.error().is<HNSWError::Io>());
    }
  }
}

TEST_F(SegmentDirectoryTest, EveryFailureOrCrashDuringABackgroundMergeLeavesALoadableState) {
  const util::FsOp ops[] = {util::FsOp::kOpen, util::FsOp::kWrite, util::FsOp::kSync,
                            util::FsOp::kRename, util::FsOp::kSyncDir};
  // Collected over the rounds without a crash, to show at the end that both results really
  // occurred.
  std::set<uint64_t> outcomes;  // frozen segments after the load: 1 applied, 2 discarded
  for (bool crash : {false, true}) {
    for (util::FsOp op : ops) {
      for (uint64_t nth = 1;; ++nth) {
        util::TempDir t;
        const std::string d = t.file("s");
        auto fs = std::make_shared<util::FaultFileSystem>();
        uint64_t before = 0;
        {
          // Declared before the manager, so it is destroyed after it and the merge can still use
          // it while the manager goes away.
          MergeGate gate;
          SegmentManager m = make_manager(small_config(), MergePolicy{});
          m.set_file_system(fs);
          m.set_pending_merge_dir(d);
          add_frozen(m, 40, 0, 1);
          add_frozen(m, 10, 100, 2);
          // Completes before any fault is set, so the sources are always on disk and the faults
          // hit only the merge's own operations.
          ASSERT_TRUE(m.save(d).has_value());
          before = fs->call_count(op);
          // Armed while the gate still holds the merge, so no file operation of the merge can slip
          // past the count.
          fs->add_fault(util::FaultRule::from_then_on(op, EIO, nth));
          gate.open();
          // Waits without applying the result: m must not take the merge over in memory, because
          // the test is about what the next load finds.
          while (!m.pending_merge_finished()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }  // dropped: the merge result lives only on disk
        wait_for_orphaned_merges();
        fs->clear_faults();
        const bool triggered = fs->call_count(op) >= before + nth;
        if (crash) {
          ASSERT_TRUE(fs->crash().has_value());
        }
        auto loaded = SegmentManager::load_mmap(d);
        ASSERT_TRUE(loaded.has_value()) << util::fs_op_name(op) << " #" << nth << " " << crash;
        // 40 + 10 nodes must be there whether the merge was applied or discarded.
        EXPECT_EQ(loaded->len(), 50u);
        if (!crash) outcomes.insert(loaded->frozen_count());
        EXPECT_FALSE(exists(util::join_path(d, kPendingMergeMeta)));
        // Leaves the loop only after the checks, so the last round, where no fault was reached, is
        // checked too and gives the case of an applied merge.
        if (!triggered) break;
      }
    }
  }
  // Both results must occur. Only 1 would mean that the faults never spoiled a merge, only 2 that
  // no merge was ever applied.
  EXPECT_EQ(outcomes, (std::set<uint64_t>{1, 2}));
}

}  // namespace
}  // namespace vorbix::hnsw
