// Tests of the write-ahead log: entry bytes, the open-time scan and its torn-tail cut, appends
// under failures, truncation and its crash points, read-back and the payload parsers.
// Single-threaded apart from forked children.
#include "src/vorb/wal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/util/coding.h"
#include "src/util/crc32.h"
#include "src/util/fault_fs.h"
#include "src/util/temp_dir.h"
#include "src/vorb/test_util.h"
#include "src/vorb/wal_frame.h"

namespace vorbix::vorb {
namespace {

using Bytes = std::vector<std::uint8_t>;
using util::FaultRule;
using util::FsOp;

// A raw entry as it lies in the file.
Bytes raw_entry(std::uint8_t type, std::uint64_t ts, const Bytes& payload,
                std::optional<std::uint32_t> data_len = std::nullopt) {
  Bytes out;
  util::write_u8(out, type);
  util::write_bytes(out, Bytes{0, 0, 0});
  util::write_u64(out, ts);
  util::write_u32(out, data_len.value_or(static_cast<std::uint32_t>(payload.size())));
  util::write_u32(out, util::crc32(payload));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes delete_payload(const std::string& id) { return WalEntry::delete_node(id).data; }

class WalTest : public ::testing::Test {
 protected:
  std::string log() const { return dir_.file("db.wal"); }
  void write_log(const Bytes& bytes) {
    ASSERT_TRUE(util::atomic_write(posix_, log(), bytes));
  }
  Bytes read_log() { return posix_.read_file(log()).value(); }
  Wal open_wal() {
    auto wal = Wal::open(fs_, log());
    if (!wal) ADD_FAILURE() << wal.error().describe();
    return std::move(wal).value();
  }
  static std::vector<std::string> ids(std::vector<WalEntry> entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(parse_wal_delete(e.data).value().id);
    return out;
  }

  util::TempDir dir_;
  util::PosixFileSystem posix_;
  util::FaultFileSystem fs_{posix_};
};

TEST_F(WalTest, EntryBuildersGiveTheFormatsLengths) {
  const WalEntry insert = WalEntry::insert_node("abc", std::vector<float>{1.5f, -2.0f}, "{}");
  EXPECT_EQ(insert.header.data_len, 26u);
  EXPECT_EQ(insert.header.entry_type, WalEntryType::InsertNode);
  EXPECT_EQ(insert.header.checksum, util::crc32(insert.data));
  EXPECT_EQ(insert.data.capacity(), 26u);
  EXPECT_EQ(WalEntry::delete_node("abc").header.data_len, 7u);
  EXPECT_EQ(WalEntry::insert_edge("a", "bb", "ccc", 0.5f, std::nullopt).header.data_len, 26u);
  EXPECT_EQ(WalEntry::delete_edge("a", "bb", "ccc").header.data_len, 18u);

  const auto parsed = parse_wal_insert(insert.data).value();
  EXPECT_EQ(parsed.id, "abc");
  EXPECT_EQ(parsed.vector, (std::vector<float>{1.5f, -2.0f}));
  EXPECT_EQ(parsed.metadata, (Bytes{'{', '}'}));
  EXPECT_FALSE(parse_wal_insert(WalEntry::insert_node("x", {}, "").data).value().metadata);

  const Bytes meta = {'7'};
  const auto edge = parse_wal_insert_edge(
      WalEntry::insert_edge("a", "b", "t", 0.25f, std::span<const std::uint8_t>(meta)).data);
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->weight, 0.25f);
  EXPECT_EQ(edge->metadata, meta);
  const auto del_edge = parse_wal_delete_edge(WalEntry::delete_edge("a", "b", "t").data).value();
  EXPECT_EQ(del_edge.edge_type, "t");

  // Leftover bytes are ignored.
  Bytes extra = delete_payload("id");
  extra.push_back(9);
  EXPECT_EQ(parse_wal_delete(extra).value().id, "id");
}

TEST_F(WalTest, ParserLimitsAndShortPayloads) {
  const auto message = [](const StorageResult<WalInsertData>& r) {
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(message(parse_wal_insert(WalEntry::insert_node(std::string(65536, 'i'), {}, "").data)),
            "ok");
  EXPECT_EQ(message(parse_wal_insert(WalEntry::insert_node(std::string(65537, 'i'), {}, "").data)),
            "String ID length 65537 exceeds maximum 65536");

  Bytes dims;
  util::write_u32(dims, 1);
  dims.push_back('x');
  dims.push_back(0);
  util::write_u32(dims, 1048577);
  EXPECT_EQ(message(parse_wal_insert(dims)), "Vector dimension 1048577 exceeds maximum 1048576");

  Bytes big_meta = WalEntry::insert_node("x", {}, "").data;
  big_meta.resize(big_meta.size() - 4);
  util::write_u32(big_meta, 16777217);
  EXPECT_EQ(message(parse_wal_insert(big_meta)),
            "Metadata length 16777217 exceeds maximum 16777216");
  Bytes big_edge = WalEntry::insert_edge("a", "b", "t", 1, std::nullopt).data;
  big_edge.resize(big_edge.size() - 4);
  util::write_u32(big_edge, 16777217);
  EXPECT_EQ(parse_wal_insert_edge(big_edge).error().message(),
            "Edge metadata length 16777217 exceeds maximum 16777216");

  // Every cut of a valid payload is an end-of-data error.
  const Bytes full = WalEntry::insert_node("abc", std::vector<float>{1, 2}, "{}").data;
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    auto r = parse_wal_insert(std::span(full).first(cut));
    ASSERT_FALSE(r) << cut;
    EXPECT_EQ(r.error().kind(), StorageErrorKind::kUnexpectedEof) << cut;
    EXPECT_EQ(r.error().message(), "failed to fill whole buffer");
  }
  Bytes bad_utf8;
  util::write_u32(bad_utf8, 1);
  bad_utf8.push_back(0xFF);
  EXPECT_EQ(parse_wal_delete(bad_utf8).error().kind(), StorageErrorKind::kInvalidData);
}

// The mark of a set with text ends the InsertNode payload; a payload without one (as every
// entry written before the mark existed) is a plain set whatever its metadata holds.
TEST_F(WalTest, TextMarksOfInsertEntries) {
  const std::vector<float> v{0.5f};
  const std::string meta = R"({"text":"oat milk"})";
  const Bytes plain = WalEntry::insert_node("a", v, meta).data;
  const Bytes in_metadata = WalEntry::insert_node_with_text("a", v, meta, std::nullopt).data;
  const Bytes carried = WalEntry::insert_node_with_text("a", v, meta, "fresh\xff milk").data;

  // Exact bytes: the plain payload, then the mark, then the carried text.
  Bytes want = plain;
  want.push_back(1);
  EXPECT_EQ(in_metadata, want);
  want.back() = 2;
  util::write_u32(want, 11);
  util::write_bytes(want, std::string_view("fresh\xff milk"));
  EXPECT_EQ(carried, want);
  EXPECT_EQ(WalEntry::insert_node_with_text("a", v, meta, "").data.size(), plain.size() + 5);
  EXPECT_EQ(WalEntry::insert_node_with_text("a", v, meta, "x").data.capacity(), plain.size() + 6);

  Bytes unknown_mark = plain;
  unknown_mark.push_back(7);
  unknown_mark.push_back(0);
  struct Case {
    const char* name;
    Bytes payload;
    bool with_text;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"plain", plain, false, std::nullopt},
      {"text in metadata", in_metadata, true, std::nullopt},
      {"text carried", carried, true, "fresh\xff milk"},
      {"later mark", unknown_mark, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WalInsertData d = parse_wal_insert(c.payload).value();
    EXPECT_EQ(d.id, "a");
    EXPECT_EQ(d.vector, v);
    EXPECT_EQ(d.metadata, Bytes(meta.begin(), meta.end()));
    EXPECT_EQ(d.with_text, c.with_text);
    EXPECT_EQ(d.text, c.text);
  }
  // A carried text cut short is an end-of-data error, like every other field.
  for (std::size_t cut = in_metadata.size() + 1; cut < carried.size(); ++cut) {
    auto r = parse_wal_insert(std::span(carried).first(cut));
    ASSERT_FALSE(r) << cut;
    EXPECT_EQ(r.error().kind(), StorageErrorKind::kUnexpectedEof) << cut;
  }
}

// The writers' limits are the readers': each at its limit passes, one more fails naming it. The
// entry's own limit is met only by a text carried inline.
TEST(WalLimitsTest, InsertSizesAtAndPastEachLimit) {
  const std::size_t fixed = 13 + 1 + 4 * 2 + 2;  // id "a", two floats, "{}"
  const std::size_t text_at_limit = kWalMaxDataLen - fixed - 5;
  const struct {
    WalInsertSizes sizes;
    const char* error;  // nullptr: fits
  } cases[] = {
      {{kWalMaxStringLen, 2, 2, 0}, nullptr},
      {{kWalMaxStringLen + 1, 2, 2, 0},
       "Record id of 65537 bytes exceeds the limit of 65536 bytes"},
      {{1, kWalMaxVectorDim, 2, 0}, nullptr},
      {{1, kWalMaxVectorDim + 1, 2, 0}, "Vector dimension 1048577 exceeds the limit of 1048576"},
      {{1, 2, kWalMaxMetadataLen, 0}, nullptr},
      {{1, 2, kWalMaxMetadataLen + 1, 0},
       "Metadata of 16777217 bytes exceeds the limit of 16777216 bytes"},
      {{1, 2, 2, text_mark_bytes(true, text_at_limit)}, nullptr},
      {{1, 2, 2, text_mark_bytes(true, text_at_limit + 1)},
       "Log entry of 104857601 bytes exceeds the limit of 104857600 bytes"},
  };
  for (const auto& c : cases) {
    const StorageResult<void> checked = check_insert_sizes(c.sizes);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked.has_value()) << checked.error().message();
    } else {
      ASSERT_FALSE(checked.has_value()) << c.error;
      EXPECT_EQ(checked.error().message(), c.error);
    }
  }
  EXPECT_TRUE(check_edge_sizes(kWalMaxStringLen, kWalMaxStringLen, kWalMaxStringLen,
                               kWalMaxMetadataLen));
  EXPECT_EQ(check_edge_sizes(1, kWalMaxStringLen + 1, 1, 0).error().message(),
            "Edge target id of 65537 bytes exceeds the limit of 65536 bytes");
  EXPECT_EQ(check_edge_sizes(1, 1, 1, kWalMaxMetadataLen + 1).error().message(),
            "Edge metadata of 16777217 bytes exceeds the limit of 16777216 bytes");
}

TEST_F(WalTest, OpenCountsTheIntactEntriesAndTheirTimestamps) {
  {
    Wal wal = open_wal();
    EXPECT_EQ(wal.next_timestamp(), 0u);
    EXPECT_EQ(wal.entry_count(), 0u);
    EXPECT_EQ(wal.truncation_epoch(), 0u);
  }
  Bytes log = raw_entry(2, 5, delete_payload("a"));
  const Bytes b = raw_entry(2, 9, delete_payload("b"));
  const Bytes c = raw_entry(2, 7, delete_payload("c"));
  log.insert(log.end(), b.begin(), b.end());
  log.insert(log.end(), c.begin(), c.end());
  write_log(log);
  {
    Wal wal = open_wal();
    EXPECT_EQ(wal.next_timestamp(), 10u);
    EXPECT_EQ(wal.entry_count(), 3u);
    EXPECT_EQ(ids(wal.pending_entries().value()), (std::vector<std::string>{"a", "b", "c"}));
  }
  // What the writer never writes (a kind of its own, a checkpoint, an empty entry) as the last
  // entry is a torn tail: cut.
  for (const Bytes& tail : {raw_entry(7, 50, {1, 2, 3}), raw_entry(100, 51, {}),
                            raw_entry(2, 52, {})}) {
    write_log(tail);
    Wal wal = open_wal();
    EXPECT_EQ(wal.entry_count(), 0u);
    EXPECT_EQ(wal.next_timestamp(), 1u);
    EXPECT_TRUE(read_log().empty());
  }
}

// In a log written before frames, an entry the writer never writes that complete entries
// follow is damage: a checkpoint (which would discard what came before), a kind of no record
// and an empty entry (the header a torn payload's zeros would make) are refused, not skipped.
TEST_F(WalTest, EntriesTheWriterNeverWritesAreDamageBeforeTheLastEntry) {
  for (const Bytes& odd : {raw_entry(100, 2, {}), raw_entry(100, 2, {9}), raw_entry(7, 2, {9, 9}),
                           raw_entry(2, 2, {})}) {
    Bytes log = raw_entry(2, 1, delete_payload("A"));
    log.insert(log.end(), odd.begin(), odd.end());
    const Bytes c = raw_entry(2, 3, delete_payload("C"));
    log.insert(log.end(), c.begin(), c.end());
    write_log(log);
    auto opened = Wal::open(fs_, this->log());
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().message().find("is damaged at offset 25"), std::string::npos)
        << opened.error().message();
    EXPECT_EQ(read_log(), log);
  }
}

TEST_F(WalTest, OversizeEntriesInsideTheFileFail) {
  const Bytes payload(16, 0);
  Bytes known = raw_entry(2, 1, payload, kWalMaxDataLen + 1);
  known.resize(kWalHeaderSize + kWalMaxDataLen + 1, 0);
  write_log(known);
  auto opened = Wal::open(fs_, log());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(),
            "WAL entry has suspicious data_len: 104857601 bytes (max: 104857600)");
  EXPECT_EQ(opened.error().kind(), StorageErrorKind::kInvalidData);
  EXPECT_EQ(read_log().size(), known.size());  // nothing cut
}

// A torn tail is cut at open: the complete entries stay and a later append reads back cleanly.
TEST_F(WalTest, TornTailsAreCutAndLaterAppendsReadBack) {
  const Bytes a = raw_entry(2, 1, delete_payload("A"));
  const Bytes b = raw_entry(2, 2, delete_payload("B"));
  Bytes half_payload =
      raw_entry(1, 3, WalEntry::insert_node("C", std::vector<float>(8), "{}").data);
  half_payload.resize(kWalHeaderSize + 10);
  Bytes garbage = raw_entry(4, 4, {});
  std::fill(garbage.begin() + 12, garbage.begin() + 16, 0xFF);  // data_len past the end
  Bytes unknown_cut = raw_entry(9, 9, Bytes(40, 1));
  unknown_cut.resize(30);
  const struct {
    const char* name;
    Bytes tail;
  } tails[] = {
      {"5-byte header", Bytes(a.begin(), a.begin() + 5)},
      {"half a payload", half_payload},
      {"garbage header past the end", garbage},
      {"unknown kind past the end", unknown_cut},
  };
  for (const auto& t : tails) {
    SCOPED_TRACE(t.name);
    Bytes log = a;
    log.insert(log.end(), b.begin(), b.end());
    log.insert(log.end(), t.tail.begin(), t.tail.end());
    write_log(log);
    {
      Wal wal = open_wal();
      EXPECT_EQ(wal.entry_count(), 2u);
      EXPECT_EQ(wal.next_timestamp(), 3u);
      EXPECT_EQ(read_log().size(), a.size() + b.size());
      EXPECT_EQ(ids(wal.pending_entries().value()), (std::vector<std::string>{"A", "B"}));
      ASSERT_TRUE(wal.append(WalEntry::delete_node("D")));
      ASSERT_TRUE(wal.sync());
    }
    // The cut was synced: it survives a crash, and so does the synced append behind it.
    ASSERT_TRUE(fs_.crash());
    Wal wal = open_wal();
    EXPECT_EQ(ids(wal.pending_entries().value()), (std::vector<std::string>{"A", "B", "D"}));
  }
}

// A fault in an entry's framing or checksum that complete entries follow is damage: the open
// (or the read-back) refuses it and the file stays byte for byte. The same fault in the last
// entry is a torn append: the open gives the entries before it and the log ends there.
TEST_F(WalTest, DamageBeforeTheLastEntryIsRefusedAndAtTheTailIsCut) {
  constexpr std::size_t kEntries = 20;
  std::vector<Bytes> entries;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < kEntries; ++i) {
    names.push_back("id-" + std::to_string(i));
    entries.push_back(raw_entry(2, i + 1, delete_payload(names.back())));
  }
  struct Damage {
    const char* name;
    void (*apply)(Bytes& entry);
  };
  const Damage damages[] = {
      {"length + 1", [](Bytes& e) { e[12] += 1; }},
      {"length - 1", [](Bytes& e) { e[12] -= 1; }},
      {"length past the file", [](Bytes& e) { e[15] = 0x7F; }},
      {"padding", [](Bytes& e) { e[2] = 0x40; }},
      {"checksum", [](Bytes& e) { e[17] ^= 0x08; }},
      {"payload byte", [](Bytes& e) { e[kWalHeaderSize + 5] ^= 0x01; }},
  };
  for (const std::size_t at : {std::size_t{1}, kEntries / 2, kEntries - 1}) {
    for (const Damage& damage : damages) {
      SCOPED_TRACE(std::string(damage.name) + " of entry " + std::to_string(at));
      Bytes log;
      std::size_t before = 0;  // the bytes of the entries before the damaged one
      for (std::size_t i = 0; i < kEntries; ++i) {
        Bytes e = entries[i];
        if (i == at) {
          damage.apply(e);
          before = log.size();
        }
        log.insert(log.end(), e.begin(), e.end());
      }
      write_log(log);
      auto opened = Wal::open(fs_, this->log());
      StorageResult<std::vector<WalEntry>> pending =
          opened ? opened->pending_entries() : std::unexpected(opened.error());
      if (at + 1 < kEntries) {
        ASSERT_FALSE(pending.has_value()) << "the damaged log was read";
        EXPECT_NE(pending.error().message().find("is damaged at offset"), std::string::npos)
            << pending.error().message();
        EXPECT_EQ(read_log(), log);
        continue;
      }
      ASSERT_TRUE(pending.has_value()) << pending.error().message();
      EXPECT_EQ(ids(std::move(*pending)),
                std::vector<std::string>(names.begin(), names.end() - 1));
      EXPECT_EQ(read_log().size(), before);
      ASSERT_TRUE(opened->append(WalEntry::delete_node("after")));
      auto again = opened->pending_entries();
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->size(), kEntries);
    }
  }
}

// Thousands of logs are written and opened: in memory, where syncs cost nothing.
class WalTearTest : public WalTest {
 protected:
  static void SetUpTestSuite() {
    if (::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
  }
};

// Every state a crash can leave of the last append — the log cut at each of its bytes, its
// pages zero-filled from each on, each page but its last missing while later ones landed —
// opens with every synced entry and a first part of the last call's entries, whatever the
// entries' bytes: vectors whose zeros read as headers, short ids, many entries in one append,
// many appends in one call.
TEST_F(WalTearTest, EveryTearOfTheLastAppendKeepsTheSyncedEntries) {
  const auto insert = [](const std::string& id, std::vector<float> v) {
    return WalEntry::insert_node(id, v, std::string_view("{}"));
  };
  std::vector<float> with_zeros(100, 0.0f);
  with_zeros[0] = 9;
  with_zeros[1] = 1;
  std::vector<WalEntry> list;
  for (int i = 0; i < 300; ++i) {
    list.push_back(WalEntry::insert_node_with_text("t" + std::to_string(i),
                                                   std::vector<float>{float(i), 1, 0, 0},
                                                   R"({"text":"word shared"})", std::nullopt));
  }
  std::vector<WalEntry> deletes;
  for (int i = 0; i < 300; ++i) deletes.push_back(WalEntry::delete_node("d" + std::to_string(i)));
  const struct Shape {
    const char* name;
    std::vector<WalEntry> last;
    bool one_append;  // the call's entries in one append, or an append each
  } shapes[] = {
      {"100-d with zeros", {insert("last", with_zeros)}, true},
      {"8-d zeros", {insert("z", std::vector<float>(8, 0.0f))}, true},
      {"sparse-only, short id", {insert("ab", std::vector<float>(4, 0.0f))}, true},
      {"list with texts", list, true},
      {"delete of 300 ids", deletes, false},
  };
  const auto key = [](const WalEntry& e) { return std::make_pair(e.header.entry_type, e.data); };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    ASSERT_TRUE(posix_.remove_all(log()));
    std::vector<std::pair<WalEntryType, Bytes>> want;
    Bytes before;
    {
      Wal wal = open_wal();
      for (int i = 0; i < 5; ++i) {
        WalEntry e = insert("a" + std::to_string(i), {float(i), 1, 0, 0});
        want.push_back(key(e));
        ASSERT_TRUE(wal.append(std::move(e)));
        ASSERT_TRUE(wal.sync());
      }
      before = read_log();
      if (shape.one_append) {
        ASSERT_TRUE(wal.append_all(shape.last));
      } else {
        for (const WalEntry& e : shape.last) ASSERT_TRUE(wal.append(e));
      }
    }
    const Bytes after = read_log();
    const std::size_t start = before.size(), end = after.size();
    std::vector<std::pair<std::string, Bytes>> states;
    for (std::size_t n = start; n < end; ++n) {
      states.emplace_back("cut at " + std::to_string(n), Bytes(after.begin(), after.begin() + n));
    }
    for (std::size_t page = start / 4096 * 4096; page < end; page += 4096) {
      const std::size_t lo = std::max(start, page), hi = std::min(end, page + 4096);
      Bytes zeroed = after;
      std::fill(zeroed.begin() + lo, zeroed.end(), 0);
      states.emplace_back("zeros from " + std::to_string(lo), zeroed);
      if (hi == end) continue;
      Bytes missing = after;
      std::fill(missing.begin() + lo, missing.begin() + hi, 0);
      states.emplace_back("page at " + std::to_string(page) + " missing", missing);
    }
    for (const auto& [what, bytes] : states) {
      write_log(bytes);
      auto opened = Wal::open(fs_, log());
      ASSERT_TRUE(opened) << what << ": " << opened.error().message();
      const std::vector<WalEntry> got = opened->pending_entries().value();
      ASSERT_GE(got.size(), want.size()) << what;
      ASSERT_LE(got.size(), want.size() + shape.last.size()) << what;
      for (std::size_t i = 0; i < got.size(); ++i) {
        const auto& expected = i < want.size() ? want[i] : key(shape.last[i - want.size()]);
        ASSERT_TRUE(key(got[i]) == expected) << what << ": entry " << i;
      }
      // One append is taken whole or not at all.
      if (shape.one_append) {
        ASSERT_TRUE(got.size() == want.size() || got.size() == want.size() + shape.last.size())
            << what;
      }
    }
  }
}

// A failed or short append is cut back: earlier entries stay and later ones start aligned.
TEST_F(WalTest, FailedAndShortAppendsLeaveNoPartialEntry) {
  testing::HookFileSystem hooked(fs_);
  int writes = 0;
  enum { kNone, kFail, kShort, kShortAndCutFails } mode = kNone;
  hooked.hook = [&](FsOp op, const std::string&) {
    testing::HookAction a;
    if (op == FsOp::kWrite && ++writes == 2) {
      if (mode == kFail) a.fail_errno = EIO;
      if (mode == kShort || mode == kShortAndCutFails) a.short_write = true;
    }
    if (op == FsOp::kTruncate && mode == kShortAndCutFails && writes == 2) a.fail_errno = EIO;
    return a;
  };
  // The failing call appends one entry, or two at once.
  for (const std::size_t failing : {1u, 2u}) {
    for (auto m : {kFail, kShort, kShortAndCutFails}) {
      SCOPED_TRACE(::testing::Message() << failing << " " << static_cast<int>(m));
      ASSERT_TRUE(posix_.remove_all(log()));
      writes = 0;
      mode = m;
      auto wal = Wal::open(hooked, log()).value();
      ASSERT_TRUE(wal.append(WalEntry::delete_node("A")));
      const std::vector<WalEntry> entries(failing, WalEntry::delete_node(std::string(100, 'B')));
      auto failed = failing == 1 ? wal.append(entries[0]) : wal.append_all(entries);
      ASSERT_FALSE(failed);
      EXPECT_EQ(wal.entry_count(), 1u);
      EXPECT_EQ(wal.next_timestamp(), 1 + failing);  // the failed append used its timestamps
      if (m != kShortAndCutFails) {
        EXPECT_EQ(read_log().size(), kWalFrameHeaderSize + kWalHeaderSize + 5);
      }
      mode = kNone;
      ASSERT_TRUE(wal.append(WalEntry::delete_node("C")));
      ASSERT_TRUE(wal.sync());
      EXPECT_EQ(read_log().size(), 2 * (kWalFrameHeaderSize + kWalHeaderSize + 5));
      auto reopened = Wal::open(fs_, log()).value();
      EXPECT_EQ(ids(reopened.pending_entries().value()), (std::vector<std::string>{"A", "C"}));
      EXPECT_EQ(reopened.next_timestamp(), 2 + failing);
    }
  }
}

TEST_F(WalTest, AppendAllWritesItsEntriesAtOnceWithConsecutiveTimestamps) {
  testing::HookFileSystem hooked(fs_);
  int writes = 0;
  hooked.hook = [&](FsOp op, const std::string&) {
    if (op == FsOp::kWrite) ++writes;
    return testing::HookAction{};
  };
  auto wal = Wal::open(hooked, log()).value();
  ASSERT_TRUE(wal.append(WalEntry::delete_node("A")));
  const int before = writes;
  const std::vector<WalEntry> entries = {WalEntry::delete_node("B"), WalEntry::delete_node("C"),
                                         WalEntry::delete_node("D")};
  ASSERT_TRUE(wal.append_all(entries));
  EXPECT_EQ(writes - before, 1);
  EXPECT_EQ(wal.entry_count(), 4u);
  const auto pending = wal.pending_entries().value();
  EXPECT_EQ(ids(pending), (std::vector<std::string>{"A", "B", "C", "D"}));
  for (std::uint64_t i = 0; i < pending.size(); ++i) EXPECT_EQ(pending[i].header.timestamp, i);
}

TEST_F(WalTest, RollbackRemovesTheEntriesOfAFailedCall) {
  Wal wal = open_wal();
  ASSERT_TRUE(wal.append(WalEntry::delete_node("A")));
  const Wal::Mark mark = wal.mark();
  ASSERT_TRUE(wal.append(WalEntry::delete_node("B")));
  ASSERT_TRUE(wal.append(WalEntry::delete_node("C")));
  ASSERT_TRUE(wal.rollback(mark));
  EXPECT_EQ(wal.entry_count(), 1u);
  EXPECT_EQ(wal.next_timestamp(), 3u);
  ASSERT_TRUE(wal.append(WalEntry::delete_node("D")));
  const auto pending = wal.pending_entries().value();
  EXPECT_EQ(ids(pending), (std::vector<std::string>{"A", "D"}));
  EXPECT_EQ(pending[1].header.timestamp, 3u);
}

TEST_F(WalTest, TruncateRaisesTheEpochAndKeepsTimestampsRising) {
  Wal wal = open_wal();
  ASSERT_TRUE(wal.append(WalEntry::delete_node("A")));
  ASSERT_TRUE(wal.append(WalEntry::delete_node("B")));
  ASSERT_TRUE(wal.truncate());
  EXPECT_EQ(wal.entry_count(), 0u);
  EXPECT_EQ(wal.truncation_epoch(), 1u);
  EXPECT_TRUE(read_log().empty());
  // 16 zero bytes, the check ("VWEP", the CRC-32 of the epoch's bytes), the epoch.
  Bytes want(16, 0);
  Bytes epoch;
  util::write_u64(epoch, 1);
  util::write_bytes(want, std::string_view("VWEP"));
  util::write_u32(want, util::crc32(epoch));
  util::write_bytes(want, epoch);
  EXPECT_EQ(posix_.read_file(wal.meta_path()).value(), want);
  ASSERT_TRUE(wal.append(WalEntry::delete_node("C")));
  EXPECT_EQ(wal.pending_entries().value()[0].header.timestamp, 2u);
}

TEST_F(WalTest, EpochComesFromTheMetaFileEvenForAnEmptyLog) {
  Bytes meta(24, 0);
  util::write_u64(meta, 7);
  ASSERT_TRUE(util::atomic_write(posix_, log() + ".meta", meta));
  EXPECT_EQ(open_wal().truncation_epoch(), 7u);
  meta.resize(24);
  ASSERT_TRUE(util::atomic_write(posix_, log() + ".meta", meta));
  EXPECT_EQ(open_wal().truncation_epoch(), 0u);  // not 32 bytes: epoch 0
}

// A meta record that fails its check was torn by a power loss while a truncation wrote it: its
// epoch is unknown (the store restores it), never garbage taken as an epoch. A record of an
// older writer, zeros before the epoch, is taken as it is.
TEST_F(WalTest, ATornMetaRecordLosesItsEpochUntilItIsRestored) {
  {
    Wal wal = open_wal();
    ASSERT_TRUE(wal.append(WalEntry::delete_node("A")));
    ASSERT_TRUE(wal.truncate());
    ASSERT_TRUE(wal.truncate());
  }
  Bytes meta = posix_.read_file(log() + ".meta").value();
  for (const std::size_t at : {std::size_t{3}, std::size_t{17}, std::size_t{21}, std::size_t{30}}) {
    Bytes torn = meta;
    torn[at] ^= 0x10;
    ASSERT_TRUE(util::atomic_write(posix_, log() + ".meta", torn));
    Wal wal = open_wal();
    EXPECT_TRUE(wal.epoch_lost()) << at;
  }
  Wal wal = open_wal();
  ASSERT_TRUE(wal.restore_epoch(5));
  EXPECT_FALSE(wal.epoch_lost());
  EXPECT_EQ(open_wal().truncation_epoch(), 5u);
  Bytes old(24, 0);
  util::write_u64(old, 9);
  ASSERT_TRUE(util::atomic_write(posix_, log() + ".meta", old));
  Wal older = open_wal();
  EXPECT_FALSE(older.epoch_lost());
  EXPECT_EQ(older.truncation_epoch(), 9u);
}

// A meta file that cannot be opened or read fails the open, naming it, rather than reading as
// epoch 0.
TEST_F(WalTest, AMetaFileThatCannotBeReadFailsTheOpen) {
  ASSERT_EQ(::mkfifo((log() + ".meta").c_str(), 0600), 0);
  auto opened = Wal::open(fs_, log());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(),
            "open " + log() + ".meta: Not a regular file or directory");
  ASSERT_TRUE(posix_.remove_all(log() + ".meta"));
  ASSERT_TRUE(posix_.mkdir(log() + ".meta"));
  EXPECT_FALSE(Wal::open(fs_, log()));
}

TEST_F(WalTest, TruncationCutsALongerMetaFileSoItsEpochReadsBack) {
  ASSERT_TRUE(util::atomic_write(posix_, log() + ".meta", Bytes(40, 0xFF)));
  {
    Wal wal = open_wal();
    ASSERT_TRUE(wal.append(WalEntry::delete_node("A")));
    ASSERT_TRUE(wal.truncate());
  }
  EXPECT_EQ(posix_.read_file(log() + ".meta").value().size(), 32u);
  EXPECT_EQ(open_wal().truncation_epoch(), 1u);
}

// A crash at any point of a truncation never leaves old entries under the new epoch.
TEST_F(WalTest, TruncationCrashPointsNeverPairOldEntriesWithTheNewEpoch) {
  for (int crash_after = 0; crash_after < 6; ++crash_after) {
    SCOPED_TRACE(crash_after);
    ASSERT_TRUE(posix_.remove_all(log()));
    ASSERT_TRUE(posix_.remove_all(log() + ".meta"));
    util::FaultFileSystem fs(posix_);
    testing::HookFileSystem hooked(fs);
    {
      auto wal = Wal::open(hooked, log()).value();
      ASSERT_TRUE(wal.append(WalEntry::delete_node("old")));
      ASSERT_TRUE(wal.sync());
      int calls = 0;
      hooked.hook = [&](FsOp, const std::string&) {
        testing::HookAction a;
        if (calls++ >= crash_after) a.fail_errno = EIO;  // the process is gone from here on
        return a;
      };
      (void)wal.truncate();
    }
    ASSERT_TRUE(fs.crash());
    auto wal = Wal::open(posix_, log()).value();
    const auto pending = wal.pending_entries().value();
    EXPECT_TRUE(wal.truncation_epoch() == 0 || pending.empty())
        << "epoch " << wal.truncation_epoch() << " with " << pending.size() << " old entries";
  }
}

TEST_F(WalTest, AFailedSyncRefusesFurtherAppendsUntilATruncation) {
  Wal wal = open_wal();
  ASSERT_TRUE(wal.append(WalEntry::delete_node("A")));
  fs_.add_fault(FaultRule::once(FsOp::kDataSync, EIO));
  ASSERT_FALSE(wal.sync());
  EXPECT_FALSE(wal.append(WalEntry::delete_node("B")));
  EXPECT_FALSE(wal.sync());
  ASSERT_TRUE(wal.truncate());
  ASSERT_TRUE(wal.append(WalEntry::delete_node("C")));
  ASSERT_TRUE(wal.sync());
  EXPECT_EQ(ids(wal.pending_entries().value()), std::vector<std::string>{"C"});
}

TEST_F(WalTest, AForkedChildCannotUseTheLog) {
  Wal wal = open_wal();
  ASSERT_TRUE(wal.append(WalEntry::delete_node("A")));
  const int status = testing::run_in_child([&] {
    auto r = wal.append(WalEntry::delete_node("child"));
    return !r && r.error().message() == kForeignProcessMessage ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(wal.append(WalEntry::delete_node("B")));
  EXPECT_EQ(ids(wal.pending_entries().value()), (std::vector<std::string>{"A", "B"}));
}

}  // namespace
}  // namespace vorbix::vorb
