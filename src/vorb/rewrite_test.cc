// Tests of the storage file rewrite: section and manifest placement, what the manifest carries,
// the log cutoff and truncation, failures at each step, and lock continuity against another
// process opening throughout. Single-threaded apart from forked children.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/util/fault_fs.h"
#include "src/util/temp_dir.h"
#include "src/vorb/footer.h"
#include "src/vorb/test_util.h"
#include "src/vorb/vorb_file.h"

namespace vorbix::vorb {
namespace {

using Bytes = std::vector<std::uint8_t>;
using util::FaultRule;
using util::FsOp;

// gtest builds a new fixture for each test, so every test starts from an empty directory holding
// one store named "db". Handles are locals of the test bodies and therefore close before the
// directory member is destroyed.
class RewriteTest : public ::testing::Test {
 protected:
  std::string base() const { return dir_.file("db"); }
  std::string vorb() const { return dir_.file("db.vorb"); }
  Bytes file() { return posix_.read_file(vorb()).value(); }
  // The bytes are held in a local because the span handed to from_bytes borrows them. The rewrite
  // truncates the file to end right after the footer, so the last kFooterSize bytes are the
  // footer.
  VorbFooter footer() {
    const Bytes f = file();
    return VorbFooter::from_bytes(std::span(f).last(kFooterSize));
  }
  // Takes the handle by reference and closes it first: while it lives, this process holds the
  // store's lock and a second open is refused. The caller's pointer is null afterwards.
  std::unique_ptr<VorbFile> reopen(std::unique_ptr<VorbFile>& handle) {
    handle.reset();
    return VorbFile::open(posix_, base()).value();
  }

  util::TempDir dir_;
  util::PosixFileSystem posix_;
};

// The first rewrite has no sections, so the writer's starting offset of 8192, already aligned,
// becomes the manifest's. After it come the 8-byte prefix, the manifest and the 64-byte footer;
// total_len counts everything but the footer.
TEST_F(RewriteTest, SectionsAndManifestSitOnPageBoundaries) {
  auto handle = VorbFile::create(posix_, base(), 2).value();
  const RecordTable t = testing::sample_records(3, 2);
  ASSERT_TRUE(handle->write_vorb_manifest(t, {}));
  Bytes f = file();
  VorbFooter foot = footer();
  EXPECT_EQ(foot.manifest_offset, 8192u);
  const auto prefix = ManifestHeader::from_bytes(std::span(f).subspan(8192));
  EXPECT_EQ(f.size(), 8192 + 8 + prefix.length + 64u);
  EXPECT_EQ(foot.total_len, f.size() - 64);
  // The rewrite writes the header at 0 and nothing more below 8192. The new file was truncated to
  // zero first, so the gap it skips reads back as zeros.
  EXPECT_TRUE(std::all_of(f.begin() + 4096, f.begin() + 8192, [](auto b) { return b == 0; }));

  // Each row gives two section sizes, the expected section offsets and the manifest offset. A
  // graph of 8192 bytes ends at 16384, which is aligned, so the next section starts right there.
  // One byte more ends at 16385 and pushes it to 24576; that section's single byte ends at 24577,
  // so the manifest goes to 32768.
  const struct {
    std::size_t graph, multi;
    std::vector<std::uint64_t> offsets;
    std::uint64_t manifest;
  } cases[] = {
      {0, 10, {8192}, 16384},
      {8192, 1, {8192, 16384}, 24576},
      {8193, 1, {8192, 24576}, 32768},
  };
  for (const auto& c : cases) {
    const Bytes graph(c.graph, 0x11), multi(c.multi, 0x22);
    CheckpointOptions options;
    // A size of 0 leaves the option unset. An option that is set adds a node whatever its length,
    // so an empty view here would give the first row two nodes instead of one.
    if (c.graph) options.hnsw_bytes = ByteView(graph);
    if (c.multi) options.multivec_bytes = ByteView(multi);
    ASSERT_TRUE(handle->write_vorb_manifest(t, options));
    ASSERT_EQ(handle->manifest().nodes.size(), c.offsets.size());
    for (std::size_t i = 0; i < c.offsets.size(); ++i) {
      EXPECT_EQ(handle->manifest().nodes[i].offset, c.offsets[i]);
    }
    EXPECT_EQ(footer().manifest_offset, c.manifest);
    f = file();
    // The multi-vector section is written last, so the last expected offset is its own in each
    // row.
    EXPECT_EQ(Bytes(f.begin() + c.offsets.back(), f.begin() + c.offsets.back() + c.multi), multi);
  }
  // The handle is reopened after the loop, so what is read back comes from the last row.
  auto reopened = reopen(handle);
  EXPECT_EQ(reopened->hnsw_index_bytes(), Bytes(8193, 0x11));
  EXPECT_EQ(reopened->load_persisted_snapshot_with_live_slots().multivec_bytes, Bytes(1, 0x22));
}

// Covers which inputs reach the manifest: live ids, tombstones, metadata that can be written, the
// blobs of the options and a fixed choice of configuration keys. The checks go through a reopened
// handle because the one that wrote the file keeps no ids, metadata or blobs.
TEST_F(RewriteTest, ManifestCarriesTheRecordsAndSelectedConfiguration) {
  auto handle = VorbFile::create(posix_, base(), 2).value();
  RecordTable t = testing::sample_records(4, 2);
  t.remove("r1");
  t.update_metadata(3, util::Json{{"bad", std::string("\xFF")}});  // refused: left out
  // The rewrite copies just segments_generation and quantization from the handle's configuration,
  // so "unrelated" is set here to be missing after the reopen.
  handle->put_config("segments_generation", 5);
  handle->put_quantization_mode(1);
  handle->put_config("unrelated", 9);
  handle->set_metric(Metric::Cosine);
  // The edge blob is set but has no bytes, which covers a blob of length zero.
  const Bytes index = {1, 2}, sparse = {3}, edges = {}, offsets = {4, 5, 6};
  const PersistedMuveraConfig muvera{4, 3, 77, 128, std::nullopt, 2, std::nullopt};
  CheckpointOptions options;
  options.metadata_index_bytes = ByteView(index);
  options.sparse_index_bytes = ByteView(sparse);
  options.edge_store_bytes = ByteView(edges);
  options.multivec_offsets = ByteView(offsets);
  options.multivec_config = muvera;
  ASSERT_TRUE(handle->write_vorb_manifest(t, options));
  // Four records less one removed gives 3. The rewrite serializes the header before it installs
  // the new count, so the handle already says 3 while the header in the file still holds the 0
  // from creation.
  EXPECT_EQ(handle->header().count, 3u);
  EXPECT_EQ(VorbHeader::from_bytes(file()).value().count, 0u);  // lags one rewrite

  auto reopened = reopen(handle);
  const VorbManifest& m = reopened->manifest();
  EXPECT_EQ(m.id_map(), t.id_to_slot());
  EXPECT_EQ(m.max_node_id(), 3u);
  EXPECT_EQ(m.deleted, util::Bitmap{1});
  ASSERT_EQ(m.metadata.size(), 2u);  // slot 1 tombstoned, slot 3 refused
  EXPECT_EQ(m.metadata[0], (std::pair<std::uint32_t, std::string_view>{0, R"({"i":0})"}));
  EXPECT_EQ(m.metadata[1].first, 2u);
  EXPECT_EQ(reopened->get_config("segments_generation"), 5u);
  EXPECT_EQ(reopened->get_config("quantization"), 1u);
  EXPECT_FALSE(reopened->get_config("unrelated"));
  EXPECT_EQ(reopened->get_config("count"), 3u);
  EXPECT_EQ(reopened->header().metric, Metric::Cosine);
  EXPECT_EQ(reopened->header().count, 3u);  // "count" replaces the lagging header field
  EXPECT_EQ(reopened->header().quantization, QuantizationCode::Sq8);
  // The key is written when the handle maps a vector file or the rewrite is given a new one;
  // neither holds here.
  EXPECT_FALSE(reopened->get_config("vec_file"));
  const VorbSnapshot snap = reopened->load_persisted_snapshot_with_live_slots();
  EXPECT_EQ(snap.metadata_index_bytes, index);
  EXPECT_EQ(snap.edge_store_bytes, edges);
  EXPECT_EQ(snap.multivec_offsets, offsets);
  EXPECT_EQ(snap.multivec_config, muvera);

  // A second rewrite, with no records, shows the lag again: the header in the file gets the 3
  // known before it, while the new manifest records 0.
  const RecordTable empty;
  ASSERT_TRUE(reopened->write_vorb_manifest(empty, {}));
  EXPECT_EQ(VorbHeader::from_bytes(file()).value().count, 3u);
  EXPECT_EQ(reopened->get_config("count"), 3u);  // the in-memory map is not changed
  EXPECT_EQ(reopened->manifest().config.at("count"), 0u);
  EXPECT_EQ(reopened->manifest().max_node_id(), 0u);
}

// A table whose ids come in slot order, handed out whole or by slot ranges; with `views`, it
// holds the metadata texts of two slots in three and hands those out as views.
class SlotOrderedTable final : public RecordSource {
 public:
  // With views, slots whose number is not a multiple of 3 keep their text here and the others do
  // not, so a single slot range takes both the borrowing and the copying path of the rewrite. A
  // text the JSON writer refuses stays unset, and the rewrite then asks metadata_text, is refused
  // again and leaves the slot out.
  SlotOrderedTable(const RecordTable& table, bool by_ranges, bool views = false)
      : t_(table), by_ranges_(by_ranges) {
    // Without views texts_ stays empty, and the bounds check in stored_metadata_text turns every
    // slot into "no stored text".
    if (!views) return;
    texts_.resize(t_.slot_count());
    for (std::uint32_t s = 0; s < t_.slot_count(); ++s) {
      if (s % 3 != 0 && t_.has_metadata(s)) {
        if (auto text = t_.metadata_text(s)) texts_[s] = std::move(*text);
      }
    }
  }
  std::uint32_t slot_count() const override { return t_.slot_count(); }
  std::uint32_t live_count() const override { return t_.live_count(); }
  std::uint32_t dimensions() const override { return t_.dimensions(); }
  const util::Bitmap& deleted() const override { return t_.deleted(); }
  std::size_t id_count() const override { return t_.id_count(); }
  void for_each_id(const std::function<void(std::string_view, std::uint32_t)>& f) const override {
    ids_between(0, slot_count(), f);
  }
  // Ids are visited in slot order either way; this flag just decides whether the rewrite gathers
  // them by ranges on the pool or in one pass.
  bool ids_in_slot_order() const override { return by_ranges_; }
  void for_each_id_in(
      std::uint32_t begin, std::uint32_t end,
      const std::function<void(std::string_view, std::uint32_t)>& f) const override {
    ids_between(begin, end, f);
  }
  bool has_record(std::uint32_t slot) const override { return t_.has_record(slot); }
  std::span<const float> vector(std::uint32_t slot) const override { return t_.vector(slot); }
  bool has_metadata(std::uint32_t slot) const override { return t_.has_metadata(slot); }
  std::expected<std::string, util::JsonError> metadata_text(std::uint32_t slot) const override {
    return t_.metadata_text(slot);
  }
  // The views point into texts_, which is filled in the constructor and not changed later, so they
  // hold as long as this table does.
  std::optional<std::string_view> stored_metadata_text(std::uint32_t slot) const override {
    if (slot >= texts_.size() || !texts_[slot]) return std::nullopt;
    return *texts_[slot];
  }

 private:
  // Visits live slots in ascending order, the order that ids_in_slot_order promises. has_record is
  // tested first because the slot's entry is dereferenced for its id.
  void ids_between(std::uint32_t begin, std::uint32_t end,
                   const std::function<void(std::string_view, std::uint32_t)>& f) const {
    for (std::uint32_t s = begin; s < end; ++s) {
      if (t_.has_record(s) && !t_.deleted().contains(s)) f(t_.slots()[s]->id, s);
    }
  }
  // Borrowed: the wrapped table must outlive this one.
  const RecordTable& t_;
  bool by_ranges_;
  std::vector<std::optional<std::string>> texts_;
};

// 150,000 slots at 65,536 per task make three ranges, the last one partial, so joining the parts
// in the right order matters to the result.
TEST_F(RewriteTest, IdsByRangesAndTextsAsViewsWriteTheSameFile) {
  RecordTable t = testing::sample_records(150'000, 1);
  for (std::uint32_t i = 0; i < 150'000; i += 1000) t.remove("r" + std::to_string(i));
  // The steps are chosen to overlap: 5000 = 1 + 4999 is also a multiple of 1000, so r5000 was
  // removed above and is added back here, while r1 is merely given a new vector.
  for (std::uint32_t i = 1; i < 150'000; i += 4999) t.set("r" + std::to_string(i), {0.5f});
  // Both slots lie in the second range. 70,001 leaves remainder 2 when divided by 3, so its
  // refused text is tried as a view first; 70,002 is divisible by 3 and is copied even when views
  // are on.
  t.update_metadata(70'001, util::Json{{"bad", std::string("\xFF")}});  // refused: left out
  t.update_metadata(70'002, util::Json{{"k", "v"}});
  std::vector<Bytes> files;
  // One pass with copies, ranges with copies, then ranges with views. Each run gets a store of its
  // own, and the files must match byte for byte.
  for (const auto& [by_ranges, views] : {std::pair{false, false}, {true, false}, {true, true}}) {
    const std::string path = dir_.file(fmt::format("{}-{}", by_ranges, views));
    auto handle = VorbFile::create(posix_, path, 1).value();
    ASSERT_TRUE(handle->write_vorb_manifest(SlotOrderedTable(t, by_ranges, views), {}));
    // The handle keeps no ids after a rewrite; the file holds them.
    EXPECT_TRUE(handle->manifest().id_to_index.empty());
    handle.reset();
    auto reopened = VorbFile::open(posix_, path).value();
    EXPECT_EQ(reopened->manifest().id_map(), t.id_to_slot());
    files.push_back(posix_.read_file(path + ".vorb").value());
  }
  EXPECT_EQ(files[0], files[1]);
  EXPECT_EQ(files[0], files[2]);
}

TEST_F(RewriteTest, LogCutoffIsRecordedAndTheLogEmptied) {
  auto handle = VorbFile::create(posix_, base(), 2).value();
  const RecordTable t = testing::sample_records(1, 2);
  // The cutoff is recorded before the log is truncated, so the manifest names epoch 0 while the
  // log has moved on to 1. With no entries in the log there is no highest timestamp to record, and
  // the key is absent.
  ASSERT_TRUE(handle->write_vorb_manifest(t, {}));
  EXPECT_EQ(handle->manifest().config.at("manifest_wal_epoch"), 0u);
  EXPECT_FALSE(handle->manifest().config.contains("manifest_wal_max_ts"));
  EXPECT_EQ(handle->wal_truncation_epoch(), 1u);

  // The two deletes take timestamps 40 and 41, leaving 42 as the next; the recorded maximum is
  // next minus one, 41.
  handle->wal().raise_next_timestamp(40);
  ASSERT_TRUE(handle->wal_append_delete("a"));
  ASSERT_TRUE(handle->wal_append_delete("b"));
  EXPECT_EQ(handle->wal().next_timestamp(), 42u);
  handle->accumulated_dirty().add(3);
  ASSERT_TRUE(handle->write_vorb_manifest(t, {}));
  EXPECT_EQ(handle->manifest().config.at("manifest_wal_epoch"), 1u);
  EXPECT_EQ(handle->manifest().config.at("manifest_wal_max_ts"), 41u);
  EXPECT_EQ(handle->wal_len(), 0u);
  EXPECT_EQ(handle->wal_truncation_epoch(), 2u);
  EXPECT_TRUE(handle->accumulated_dirty().empty());
  EXPECT_EQ(reopen(handle)->manifest_wal_replay_cutoff(), (WalReplayCutoff{1, 41}));
}

// The prepared file waits under a temporary name until the rewrite renames it into place along
// with the storage file, so that name must be gone afterwards.
TEST_F(RewriteTest, VectorFileCommitsWithTheStorageFile) {
  auto handle = VorbFile::create(posix_, base(), 2).value();
  RecordTable t = testing::sample_records(3, 2);
  t.remove("r2");
  PreparedVectorFile prepared = handle->prepare_vector_file(t).value();
  ASSERT_TRUE(handle->write_vorb_manifest(t, {}, &prepared));
  EXPECT_FALSE(posix_.exists(base() + ".vecs.tmp").value());
  // The removed slot still has its row, hence 3 rows; its vector is left out when the snapshot is
  // loaded below.
  EXPECT_EQ(handle->vec_row_count(), 3u);
  auto reopened = reopen(handle);
  EXPECT_TRUE(reopened->vec_file_announced());
  const VorbSnapshot snap = reopened->load_persisted_snapshot_with_live_slots();
  ASSERT_EQ(snap.vectors.size(), 3u);
  EXPECT_EQ(snap.vectors[1], (std::vector<float>{1, 1.25f}));
  EXPECT_FALSE(snap.vectors[2]);
}

// Descriptors and maps of this process that still reach a removed file of the store.
std::vector<std::string> replaced_files_still_open(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // The error code form keeps a descriptor that cannot be resolved from throwing; such entries
    // are skipped.
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    // Linux appends " (deleted)" to the target of a descriptor whose file has lost its name, which
    // is what renaming a new file over it does.
    if (!ec && target.starts_with(dir) && target.ends_with(" (deleted)")) found.push_back(target);
  }
  // Maps are searched separately because a mapping keeps its file alive even after the descriptor
  // is closed.
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(dir) != std::string::npos && line.ends_with(" (deleted)")) found.push_back(line);
  }
  return found;
}

TEST_F(RewriteTest, ReplacedFilesAreClosedOnceTheReleaseIsWaitedFor) {
  auto handle = VorbFile::create(posix_, base(), 2).value();
  RecordTable t = testing::sample_records(3, 2);
  for (int round = 0; round < 3; ++round) {
    PreparedVectorFile prepared = handle->prepare_vector_file(t).value();
    ASSERT_TRUE(handle->write_vorb_manifest(t, {}, &prepared));
    // Changes the table after each rewrite, so the next round has different contents to write.
    t.set("r" + std::to_string(round), {2, 2});
  }
  // Without a prepared vector file this rewrite replaces the storage file alone.
  ASSERT_TRUE(handle->write_vorb_manifest(t, {}));
  // Replaced files are closed on the release thread, so before this wait some could still be open
  // and the check below would depend on timing.
  handle->wait_for_replaced_files();
  EXPECT_EQ(replaced_files_still_open(dir_.path()), std::vector<std::string>{});
  EXPECT_EQ(reopen(handle)->manifest().id_map(), t.id_to_slot());
}

// Before the rename a failure leaves P.vorb and the handle as they were; a later rewrite
// succeeds and leaves no temporary file.
TEST_F(RewriteTest, FailuresBeforeTheRenameChangeNothing) {
  // One operation for each step the rewrite takes on the temporary file, in the order it takes
  // them.
  const FsOp ops[] = {FsOp::kOpen, FsOp::kLock, FsOp::kTruncate, FsOp::kWrite, FsOp::kSync,
                      FsOp::kRename};
  for (FsOp op : ops) {
    SCOPED_TRACE(util::fs_op_name(op));
    // All rounds share one fixture directory, so the store of the previous round is removed first.
    const auto names = posix_.list_dir(dir_.path()).value();
    for (const auto& name : names) {
      ASSERT_TRUE(posix_.remove_all(dir_.file(name)));
    }
    util::FaultFileSystem fs(posix_);
    auto handle = VorbFile::create(fs, base(), 2).value();
    const RecordTable t = testing::sample_records(2, 2);
    ASSERT_TRUE(handle->write_vorb_manifest(t, {}));
    // This entry shows whether the log was touched: it must still be there after the failed
    // rewrite.
    ASSERT_TRUE(handle->wal_append_delete("x"));
    const Bytes before = file();
    // The fault fires once, so the second rewrite below runs without it. It is added after the
    // store is created and written, which must succeed.
    fs.add_fault(FaultRule::once(op, EIO).on_path("db.vorb"));
    ASSERT_FALSE(handle->write_vorb_manifest(testing::sample_records(5, 2), {}));
    EXPECT_EQ(file(), before);
    EXPECT_EQ(handle->wal_len(), 1u);
    // Being refused with this message shows that the handle still holds its lock after the
    // failure.
    EXPECT_EQ(VorbFile::open(posix_, base()).error().message(), kOpenInThisProcessMessage);
    // Succeeds even if the failed attempt left its temporary file behind: that file is opened
    // again and truncated before use.
    ASSERT_TRUE(handle->write_vorb_manifest(testing::sample_records(5, 2), {}));
    EXPECT_FALSE(posix_.exists(vorb() + ".tmp").value());
    EXPECT_EQ(reopen(handle)->manifest().id_to_index.size(), 5u);
  }
}

// A failed directory sync keeps the log (the old file could come back) but installs the new
// file; only "not supported" is ignored.
TEST_F(RewriteTest, DirectorySyncFailureKeepsTheLog) {
  util::FaultFileSystem fs(posix_);
  auto handle = VorbFile::create(fs, base(), 2).value();
  ASSERT_TRUE(handle->wal_append_delete("x"));
  // With no vector file in play, the first directory sync of a rewrite is the one after the
  // rename. By then the new file is in place, so the handle switches to it and the error is
  // returned just before the log would be emptied.
  fs.add_fault(FaultRule::once(FsOp::kSyncDir, EIO));
  auto r = handle->write_vorb_manifest(testing::sample_records(2, 2), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errno_value(), EIO);
  EXPECT_EQ(handle->wal_len(), 1u);
  EXPECT_EQ(handle->header().count, 2u);  // the handle is on the new file
  EXPECT_EQ(VorbFile::open(posix_, base()).error().message(), kOpenInThisProcessMessage);
  // EINVAL counts as "sync not supported" here, so no error is kept and the log is emptied.
  fs.add_fault(FaultRule::once(FsOp::kSyncDir, EINVAL));
  ASSERT_TRUE(handle->write_vorb_manifest(testing::sample_records(3, 2), {}));
  EXPECT_EQ(handle->wal_len(), 0u);
  handle.reset();
  auto reopened = VorbFile::open(posix_, base()).value();
  EXPECT_EQ(reopened->manifest().id_to_index.size(), 3u);
}

// A temporary name left as a second link of the live file (an interrupted creation) is not
// truncated: the rewrite drops the name and writes a fresh file.
TEST_F(RewriteTest, StaleTemporaryLinkOfTheLiveFileIsDropped) {
  auto handle = VorbFile::create(posix_, base(), 2).value();
  // Both names now reach one file. Were the rewrite to open and truncate the temporary name, it
  // would empty the live store.
  ASSERT_TRUE(posix_.link(vorb(), vorb() + ".tmp"));
  ASSERT_TRUE(handle->write_vorb_manifest(testing::sample_records(2, 2), {}));
  EXPECT_EQ(reopen(handle)->manifest().id_to_index.size(), 2u);
}

// Another process opening at every step of a rewrite always finds the store locked.
TEST_F(RewriteTest, LockNeverLapsesDuringARewrite) {
  testing::HookFileSystem hooked(posix_);
  auto handle = VorbFile::create(hooked, base(), 2).value();
  ASSERT_TRUE(handle->wal_append_delete("x"));
  int steps = 0;
  std::vector<std::string> unlocked;
  // Runs at each file system operation of the rewrite. The child opens through the default file
  // system, not the hooked one, so its own operations do not call the hook again.
  hooked.hook = [&](FsOp op, const std::string& path) {
    ++steps;
    const int status = testing::run_in_child([&] {
      auto r = VorbFile::open(util::default_file_system(), base());
      // Status 0 means refused because the store is locked; an open that succeeds or fails for
      // another reason counts as a lapse.
      return !r && r.error().message() == kLockedMessage ? 0 : 1;
    });
    if (status != 0) unlocked.push_back(std::string(util::fs_op_name(op)) + " " + path);
    return testing::HookAction{};
  };
  ASSERT_TRUE(handle->write_vorb_manifest(testing::sample_records(2, 2), {}));
  // The hook refers to steps and unlocked, which are destroyed before the handle, so it must be
  // gone before the handle closes.
  hooked.hook = nullptr;
  // Guards against an empty result that merely means the hook did not run.
  EXPECT_GT(steps, 8);
  // gtest evaluates the streamed message just when the check fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(unlocked.empty()) << unlocked.front();
  // Checks once more after the switch, when the lock rests on the new file's descriptor.
  const int after = testing::run_in_child([&] {
    auto r = VorbFile::open(util::default_file_system(), base());
    return !r && r.error().message() == kLockedMessage ? 0 : 1;
  });
  EXPECT_EQ(after, 0);
}

}  // namespace
}  // namespace vorbix::vorb
