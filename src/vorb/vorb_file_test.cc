// Tests of the storage file handle: the bytes of a new file, path rules, the open checks in
// their order, configuration overrides, the lock, fork, and creation under crashes and races.
// Single-threaded apart from forked children.
#include "src/vorb/vorb_file.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/util/coding.h"
#include "src/util/crc32.h"
#include "src/util/fault_fs.h"
#include "src/util/temp_dir.h"
#include "src/vorb/footer.h"
#include "src/vorb/test_util.h"

namespace vorbix::vorb {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::build_file;

// Rewrites the footer of `file` with another manifest offset and a valid CRC.
void set_manifest_offset(Bytes& file, std::uint64_t offset) {
  const std::size_t at = file.size() - kFooterSize;
  const VorbFooter old = VorbFooter::from_bytes(std::span(file).subspan(at));
  const auto footer = VorbFooter::make(offset, old.total_len).to_bytes();
  std::memcpy(file.data() + at, footer.data(), footer.size());
}

class VorbFileTest : public ::testing::Test {
 protected:
  std::string base() const { return dir_.file("db"); }
  std::string vorb() const { return dir_.file("db.vorb"); }
  void write(const std::string& path, const Bytes& bytes) {
    ASSERT_TRUE(util::atomic_write(posix_, path, bytes));
  }
  Bytes read(const std::string& path) { return posix_.read_file(path).value(); }
  std::string open_error(const std::string& path) {
    auto r = VorbFile::open(posix_, path);
    return r ? "opened" : r.error().message();
  }

  util::TempDir dir_;
  util::PosixFileSystem posix_;
};

TEST_F(VorbFileTest, NewFileIs4188BytesLaidOutAsSpecified) {
  auto handle = VorbFile::create(posix_, base(), 3).value();
  const Bytes file = read(vorb());
  ASSERT_EQ(file.size(), 4188u);
  const VorbHeader h = VorbHeader::from_bytes(file).value();
  EXPECT_EQ(h, (VorbHeader{.dimensions = 3}));
  EXPECT_EQ(h.hnsw_m, 16u);
  EXPECT_EQ(h.hnsw_ef_construction, 100u);
  EXPECT_TRUE(std::all_of(file.begin() + 48, file.begin() + 4096, [](auto b) { return b == 0; }));
  const Bytes manifest(file.begin() + 4104, file.begin() + 4124);
  EXPECT_EQ(manifest, (Bytes{0, 0, 0, 8, 0x3A, 0x30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  const ManifestHeader prefix = ManifestHeader::from_bytes(std::span(file).subspan(4096));
  EXPECT_EQ(prefix.length, 20u);
  EXPECT_EQ(prefix.crc, util::crc32(manifest));
  const VorbFooter footer = VorbFooter::from_bytes(std::span(file).subspan(4124));
  EXPECT_TRUE(footer.verify());
  EXPECT_EQ(footer.manifest_offset, 4096u);
  EXPECT_EQ(footer.total_len, 4124u);
  EXPECT_FALSE(posix_.exists(vorb() + ".tmp").value());

  EXPECT_EQ(handle->config(), (ConfigMap{{"dimensions", 3}}));
  EXPECT_FALSE(handle->has_storage_map());
  EXPECT_TRUE(posix_.exists(base() + ".wal").value());
  EXPECT_TRUE(posix_.exists(base() + ".wal.meta").value());
  handle.reset();

  auto zero = VorbFile::create(posix_, dir_.file("zero"), 0).value();
  EXPECT_EQ(zero->get_config("dimensions"), 0u);
  zero.reset();
  auto reopened = VorbFile::open(posix_, dir_.file("zero")).value();
  EXPECT_TRUE(reopened->manifest().config.empty());
}

TEST_F(VorbFileTest, PathRules) {
  const struct {
    const char* path;
    const char* vorb;
  } cases[] = {
      {"data/db", "data/db.vorb"},   {"db.vorb", "db.vorb"},   {"db.VORB", "db.VORB.vorb"},
      {".vorb", ".vorb.vorb"},       {"db.txt", "db.txt.vorb"}, {"..", "...vorb"},
      {"a.b/db", "a.b/db.vorb"},     {"x/.vorb", "x/.vorb.vorb"}, {"..vorb", "..vorb"},
  };
  for (const auto& c : cases) EXPECT_EQ(compute_vorb_path(c.path), c.vorb) << c.path;
  EXPECT_EQ(compute_wal_path("db.vorb"), "db.vorb.wal");
  EXPECT_EQ(compute_vecs_path("data/db"), "data/db.vecs");
  EXPECT_EQ(compute_records_path("data/db.vorb"), "data/db.vorb.records");
}

TEST_F(VorbFileTest, OpenChecksRunInOrderWithTheirMessages) {
  ASSERT_TRUE(VorbFile::create(posix_, base(), 3));
  const Bytes good = read(vorb());
  const std::string footer_message =
      "Invalid or missing VorbFooter. Legacy V1 files are no longer supported.";
  const struct {
    const char* name;
    std::function<void(Bytes&)> damage;
    std::string message;
  } cases[] = {
      {"4159 bytes", [](Bytes& f) { f.resize(4159); }, footer_message},
      {"footer CRC altered", [](Bytes& f) { f.back() ^= 1; }, footer_message},
      {"footer magic altered", [](Bytes& f) { f[f.size() - 64] ^= 1; }, footer_message},
      {"header magic altered, manifest broken too",
       [](Bytes& f) {
         f[0] = 'X';
         set_manifest_offset(f, UINT64_MAX);
       },
       "Invalid magic bytes"},
      {"offset u64::MAX", [](Bytes& f) { set_manifest_offset(f, UINT64_MAX); },
       "Manifest offset overflow"},
      {"offset 2^64-8", [](Bytes& f) { set_manifest_offset(f, UINT64_MAX - 7); },
       "Manifest offset overflow"},
      {"offset 4 before the end", [](Bytes& f) { set_manifest_offset(f, f.size() - 4); },
       "Manifest header out of bounds"},
      {"length + 1", [](Bytes& f) { f[4096] += 1; },
       "Manifest CRC mismatch - data may be corrupted"},
      {"length - 1", [](Bytes& f) { f[4096] -= 1; },
       "Manifest CRC mismatch - data may be corrupted"},
      {"length past the end", [](Bytes& f) { f[4097] = 1; }, "Manifest data out of bounds"},
      {"manifest byte flipped", [](Bytes& f) { f[4110] ^= 1; },
       "Manifest CRC mismatch - data may be corrupted"},
      {"undecodable manifest with a valid CRC",
       [](Bytes& f) {
         f[4105] = 2;  // option byte 2
         const std::uint32_t crc = util::crc32(std::span<const std::uint8_t>(f).subspan(4104, 20));
         std::memcpy(f.data() + 4100, &crc, 4);
       },
       "Failed to decode manifest: prev_manifest: invalid option byte 2"},
  };
  for (const auto& c : cases) {
    Bytes damaged = good;
    c.damage(damaged);
    write(vorb(), damaged);
    // Each names the storage file it found damaged.
    EXPECT_EQ(open_error(base()), c.message + " (storage file " + vorb() + ")") << c.name;
    auto r = VorbFile::open(posix_, base());
    if (!r) {
      EXPECT_EQ(r.error().kind(), StorageErrorKind::kInvalidData) << c.name;
    }
  }
  EXPECT_EQ(open_error(dir_.file("missing")), "No such file or directory");
}

TEST_F(VorbFileTest, ConfigurationOverridesTheHeader) {
  VorbHeader header;
  header.dimensions = 4;
  header.hnsw_m = 12;
  header.count = 99;
  Bytes raw_header_file;
  VorbManifest manifest;
  manifest.config = {{"hnsw_m", 4294967296ull},
                     {"hnsw_ef_search", 4294967295ull},
                     {"metric", 258},
                     {"count", 5},
                     {"dimensions", 8}};
  // An IndexMetadata entry past the end is skipped; the next one within the file is taken.
  Bytes sections(16, 0xAB);
  manifest.nodes = {{1u << 30, 4, SegmentType::IndexMetadata},
                    {4096, 16, SegmentType::IndexMetadata}};
  Bytes file = build_file(header, manifest, sections);
  file[20] = 7;  // quantization 7 reads as F32
  write(vorb(), file);
  auto handle = VorbFile::open(posix_, base()).value();
  EXPECT_EQ(handle->header().hnsw_m, 12u);
  EXPECT_EQ(handle->header().hnsw_ef_search, 4294967295u);
  EXPECT_EQ(handle->header().metric, Metric::InnerProduct);
  EXPECT_EQ(handle->header().count, 5u);
  EXPECT_EQ(handle->header().dimensions, 8u);
  EXPECT_EQ(handle->header().quantization, QuantizationCode::F32);
  EXPECT_EQ(handle->hnsw_index_bytes(), sections);
  EXPECT_EQ(handle->config(), manifest.config);

  handle->put_quantization_mode(1);
  EXPECT_TRUE(handle->is_quantized());
  EXPECT_EQ(handle->header().quantization, QuantizationCode::Sq8);
  handle.reset();
  header.metric = Metric::Cosine;
  manifest = VorbManifest();
  write(vorb(), build_file(header, manifest));
  EXPECT_EQ(VorbFile::open(posix_, base()).value()->header().metric, Metric::Cosine);
  file = build_file(header, manifest);
  file[21] = 3;
  write(vorb(), file);
  EXPECT_EQ(VorbFile::open(posix_, base()).value()->header().metric, Metric::L2);
}

TEST_F(VorbFileTest, AnnouncedVectorFileMayBeMissingOrEmpty) {
  VorbManifest manifest;
  manifest.config = {{"vec_file", 1}, {"dimensions", 2}};
  write(vorb(), build_file(VorbHeader{}, manifest));
  {
    auto handle = VorbFile::open(posix_, base()).value();
    EXPECT_TRUE(handle->vec_file_announced());
    EXPECT_FALSE(handle->has_vec_file());
    EXPECT_EQ(handle->vec_row_count(), 0u);
  }
  write(base() + ".vecs", {});
  {
    auto handle = VorbFile::open(posix_, base()).value();
    EXPECT_TRUE(handle->has_vec_file());
    EXPECT_FALSE(handle->has_vec_map());
  }
  write(base() + ".vecs", Bytes(8 * 3 + 5, 0));
  EXPECT_EQ(VorbFile::open(posix_, base()).value()->vec_row_count(), 3u);
}

// A storage file lost beside the rest of its store is never replaced by a new one; a log that
// was never emptied is no such remains, and neither is a text folder of lock files alone.
TEST_F(VorbFileTest, CreationRefusesTheRemainsOfALostStorageFile) {
  auto created = VorbFile::create(posix_, base(), 4);
  ASSERT_TRUE(created);
  ASSERT_TRUE((*created)->wal().truncate());  // as a flush does: the log's epoch is now 1
  created->reset();
  ASSERT_TRUE(posix_.unlink(vorb()));
  auto refused = VorbFile::create(posix_, base(), 4);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "The storage file " + vorb() + " is missing, but other files of its store are there: " +
                base() + ".wal, " + base() + ".wal.meta. Restore the storage file, or move those "
                "files away to start a new store");
  EXPECT_FALSE(posix_.exists(vorb()).value());

  ASSERT_TRUE(posix_.unlink(base() + ".wal.meta"));  // a log never emptied: replayed as it is
  ASSERT_TRUE(posix_.create_dirs(dir_.file("db/text_index")));
  ASSERT_TRUE(util::atomic_write(posix_, dir_.file("db/text_index/.quarnel-writer.lock"), ""));
  EXPECT_TRUE(VorbFile::create(posix_, base(), 4));
  ASSERT_TRUE(posix_.unlink(vorb()));
  ASSERT_TRUE(util::atomic_write(posix_, dir_.file("db/text_index/meta.json"), "{}"));
  EXPECT_FALSE(VorbFile::create(posix_, base(), 4));
}

TEST_F(VorbFileTest, OneHandlePerStorageFileEvenInOneProcess) {
  auto first = VorbFile::create(posix_, base(), 2).value();
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto second =
        attempt == 0 ? VorbFile::open(posix_, base()) : VorbFile::create(posix_, base(), 2);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), kOpenInThisProcessMessage);
    EXPECT_EQ(second.error().kind(), StorageErrorKind::kWouldBlock);
  }
  first.reset();
  EXPECT_TRUE(VorbFile::open(posix_, base()));
}

TEST_F(VorbFileTest, GraphParametersKeepTheirFullWidth) {
  auto handle = VorbFile::create(posix_, base(), 2).value();
  handle->set_hnsw_params(70000, 70001, 70002);
  RecordTable empty;
  ASSERT_TRUE(handle->write_vorb_manifest(empty, {}));
  handle.reset();
  auto reopened = VorbFile::open(posix_, base()).value();
  EXPECT_EQ(reopened->header().hnsw_m, 70000u);
  EXPECT_EQ(reopened->header().hnsw_ef_construction, 70001u);
  EXPECT_EQ(reopened->header().hnsw_ef_search, 70002u);
  EXPECT_EQ(VorbHeader::from_bytes(read(vorb())).value().hnsw_ef_search, 70002u);
}

// A child that inherited the handle across fork cannot touch the files; the parent's lock and
// log are untouched by the child, and by the child's exit.
TEST_F(VorbFileTest, ForkedChildIsRefusedAndLeavesTheParentAlone) {
  auto handle = VorbFile::create(posix_, base(), 1).value();
  ASSERT_TRUE(handle->wal_append_delete("parent-1"));
  const int status = testing::run_in_child([&] {
    const float v = 1;
    auto append = handle->wal_append_insert("child", std::span(&v, 1), "");
    auto sync = handle->wal_sync();
    auto rewrite = handle->write_vorb_manifest(RecordTable(), {});
    // The parent holds the lock: for the child that is another process.
    auto reopened = VorbFile::open(posix_, base());
    const bool refused = !append && append.error().message() == kForeignProcessMessage &&
                         !sync && !rewrite &&
                         rewrite.error().message() == kForeignProcessMessage && !reopened &&
                         reopened.error().message() == kLockedMessage;
    handle.reset();  // the destructor only closes and unmaps
    return refused ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(open_error(base()), kOpenInThisProcessMessage);
  ASSERT_TRUE(handle->wal_append_delete("parent-2"));
  const auto pending = handle->pending_wal_entries().value();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(parse_wal_delete(pending[1].data).value().id, "parent-2");
}

// A crash after create and one synced append keeps the file family and the entry; a crash at
// any point during create leaves either no storage file or a complete one.
TEST_F(VorbFileTest, CreationIsDurableAndNeverLeavesAShortFile) {
  {
    util::FaultFileSystem fs(posix_);
    auto handle = VorbFile::create(fs, base(), 3).value();
    ASSERT_TRUE(handle->wal_append_delete("a"));
    ASSERT_TRUE(handle->wal_sync());
    ASSERT_TRUE(fs.crash());
  }
  {
    auto handle = VorbFile::open(posix_, base()).value();
    const auto pending = handle->pending_wal_entries().value();
    ASSERT_EQ(pending.size(), 1u);
  }
  for (int crash_after = 0;; ++crash_after) {
    SCOPED_TRACE(crash_after);
    const std::string path = dir_.file("c" + std::to_string(crash_after));
    util::FaultFileSystem fs(posix_);
    testing::HookFileSystem hooked(fs);
    int calls = 0;
    hooked.hook = [&](util::FsOp, const std::string&) {
      testing::HookAction a;
      if (calls++ >= crash_after) a.fail_errno = EIO;
      return a;
    };
    const bool finished = VorbFile::create(hooked, path, 3).has_value();
    ASSERT_TRUE(fs.crash());
    auto st = posix_.stat(path + ".vorb");
    if (st) {
      EXPECT_EQ(st->size, 4188u);
      EXPECT_TRUE(VorbFile::open(posix_, path));
    }
    if (finished) {
      EXPECT_TRUE(st) << "a completed create must survive the crash";
      break;
    }
    ASSERT_LT(crash_after, 200);
  }
}

// Where hard links are refused, creation falls back to an exclusive create of P.vorb.
TEST_F(VorbFileTest, CreationWithoutHardLinks) {
  testing::HookFileSystem hooked(posix_);
  hooked.hook = [](util::FsOp op, const std::string&) {
    testing::HookAction a;
    if (op == util::FsOp::kLink) a.fail_errno = EPERM;
    return a;
  };
  auto handle = VorbFile::create(hooked, base(), 5).value();
  EXPECT_EQ(read(vorb()).size(), 4188u);
  EXPECT_FALSE(posix_.exists(vorb() + ".tmp").value());
  EXPECT_EQ(VorbFile::create(hooked, base(), 5).error().message(), kOpenInThisProcessMessage);
  handle.reset();
  auto reopened = VorbFile::create(hooked, base(), 7).value();  // exists: opened, not replaced
  EXPECT_EQ(reopened->header().dimensions, 5u);
}

// Two processes creating one path at once: one gets the store, the other the lock message,
// and the file is complete.
TEST_F(VorbFileTest, TwoCreatorsRace) {
  // Each round's file is opened only after the last fork: an open runs on the worker pool, and a
  // child forked while pool threads allocate can hang in the sanitizer's allocator (which takes
  // no lock around fork).
  std::vector<std::string> created;
  for (int round = 0; round < 20; ++round) {
    const std::string path = dir_.file("race" + std::to_string(round));
    int go[2], done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t pids[2];
    for (pid_t& pid : pids) {
      pid = fork();
      if (pid == 0) {
        char c;
        ::close(go[1]);
        (void)!::read(go[0], &c, 1);
        auto r = VorbFile::create(util::default_file_system(), path, 4);
        // Hold the handle until the parent lets go, so both outcomes are seen together.
        ::close(done[1]);
        (void)!::read(done[0], &c, 1);
        if (r) ::_exit(0);
        ::_exit(r.error().message() == kLockedMessage ? 1 : 2);
      }
    }
    ::close(go[0]);
    ::close(go[1]);  // both start
    ::close(done[0]);
    ::usleep(20000);
    ::close(done[1]);
    int outcomes[3] = {0, 0, 0};
    for (pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_LT(WEXITSTATUS(status), 3);
      ++outcomes[WEXITSTATUS(status)];
    }
    EXPECT_EQ(outcomes[0], 1) << "round " << round;
    EXPECT_EQ(outcomes[1], 1) << "round " << round;
    EXPECT_EQ(posix_.stat(path + ".vorb").value().size, 4188u);
    EXPECT_FALSE(posix_.exists(path + ".vorb.tmp").value());
    created.push_back(path);
  }
  for (const std::string& path : created) EXPECT_TRUE(VorbFile::open(posix_, path)) << path;
}

}  // namespace
}  // namespace vorbix::vorb
