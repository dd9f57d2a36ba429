// Seeds and regression inputs made through the real writers in a scratch directory.
// Single-threaded tool code.
#include "fuzz/regression_inputs.h"

#include <algorithm>
#include <string>
#include <vector>

#include "quarnel/common/bit_set.h"
#include "quarnel/common/write.h"
#include "quarnel/src/directory/managed_directory.h"
#include "quarnel/src/directory/ram_directory.h"
#include "quarnel/src/fastfield/alive_bitset.h"
#include "quarnel/src/store/store_writer.h"
#include "quarnel/query_grammar/query_grammar.h"
#include "src/util/coding.h"
#include "src/util/error.h"
#include "src/util/fs.h"
#include "src/util/temp_dir.h"
#include "src/vector/store/vector_store.h"
#include "src/vorb/record_source.h"
#include "src/vorb/store/persistence.h"
#include "src/vorb/vorb_file.h"
#include "src/vorb/wal.h"

namespace vorbix::fuzz {

namespace {

// Makes the byte images that the fuzz targets start from and the regression tests check. The
// storage and text engine builders run a real writer in a temporary or in-memory directory, then
// return what it wrote as bytes. The damaged variants take such valid output and change one
// length, id or magic, or cut off the tail, leaving the other bytes as written. The oversized id
// count and the query texts are put together by hand instead. Each writer step goes through an
// invariant check, so a failed step is not passed on as a seed.
util::FileSystem& posix() { return util::default_file_system(); }

Bytes read_all(const std::string& path) {
  auto bytes = posix().read_file(path);
  VX_INVARIANT(bytes.has_value(), "cannot read a file the writers made");
  return std::move(*bytes);
}

template <typename R>
void must(const R& result, const char* what) {
  VX_INVARIANT(result.has_value(), what);
}

// A few records: with and without metadata, one replaced (its old slot tombstoned), one deleted.
vorb::RecordTable small_table() {
  // The order of calls fixes the slots: "a" is set again after "b" and "c", so its live row comes
  // after theirs. Callers that name slots by number depend on this order.
  vorb::RecordTable table(4);
  table.set("a", {1, 2, 3, 4}, util::Json{{"cat", 3}, {"name", "alpha"}});
  table.set("b", {0.5f, -1, 0, 2});
  table.set("c", {9, 8, 7, 6}, util::Json{{"rare", 7}, {"tags", {"x", "y"}}});
  table.set("a", {4, 3, 2, 1}, util::Json{{"cat", 4}});
  table.set("d", {0, 0, 0, 0}, util::Json{{"flag", true}});
  (void)table.remove("d");
  return table;
}

}  // namespace

Bytes encode_store_open_input(std::uint8_t mode, const StoreFiles& files) {
  Bytes out{mode, 0};
  for (std::size_t i = 0; i < kStoreFileCount; ++i) {
    // An absent file adds neither a bit nor a length, while a present but empty file sets its bit
    // and adds a length of 0, so the two stay distinct.
    if (!files[i]) continue;
    // Bit i stands for kStoreFileNames[i]: a storage file and a log alone give 0b11. Eight files
    // fill this one byte, so a ninth would need a wider mask.
    out[1] |= static_cast<std::uint8_t>(1u << i);
    util::write_u32(out, static_cast<std::uint32_t>(files[i]->size()));
    out.insert(out.end(), files[i]->begin(), files[i]->end());
  }
  return out;
}

StoreFiles read_store_files(const std::string& dir) {
  StoreFiles files;
  for (std::size_t i = 0; i < kStoreFileCount; ++i) {
    auto bytes = posix().read_file(dir + "/" + kStoreFileNames[i]);
    // Any read error leaves the entry empty, so a file that cannot be read looks the same as one
    // that does not exist.
    if (bytes) files[i] = std::move(*bytes);
  }
  return files;
}

Bytes new_storage_file() {
  util::TempDir dir;
  {
    // The path is given without its extension; the storage file appears as store.vorb. The inner
    // scope destroys the VorbFile before the file is read back.
    auto vf = vorb::VorbFile::create(posix(), dir.file("store"), 4);
    must(vf, "create a storage file");
  }
  return read_all(dir.file("store.vorb"));
}

Bytes storage_file_with_records(bool quantized) {
  util::TempDir dir;
  {
    auto vf = vorb::VorbFile::create(posix(), dir.file("store"), 4);
    must(vf, "create a storage file");
    const vorb::RecordTable table = small_table();
    // Set before the manifest is written below, so that the key can be part of the rewritten file.
    if (quantized) (*vf)->put_quantization_mode(1);
    // The size is slots times 4 dimensions times 4 bytes per float. It counts slots and not live
    // records, because tombstoned slots keep their rows.
    must((*vf)->ensure_vector_file(std::uint64_t{table.slot_count()} * 4 * 4), "vector file");
    must((*vf)->write_vector_rows(table, util::Bitmap::from_range(0, table.slot_count())),
         "vector rows");
    must((*vf)->write_vorb_manifest(table, {}), "rewrite");
  }
  return read_all(dir.file("store.vorb"));
}

Bytes short_storage_file() {
  Bytes file = new_storage_file();
  // The footer takes 64 bytes, so 4160 is 4096 + 64. The new file must be at least 4159 bytes
  // long, or resize would pad it with zeros instead of cutting it.
  file.resize(4159);
  return file;
}

Bytes manifest_length_off_by_one() {
  Bytes file = new_storage_file();
  // The footer is the last 64 bytes, and the u64 at its offset 8 says where the manifest's u32
  // length prefix starts. Only that prefix changes, so the reader takes in one byte too many and
  // the test expects a manifest CRC mismatch.
  const std::uint64_t offset = load_u64(file, file.size() - 64 + 8);
  store_u32(file, offset, load_u32(file, offset) + 1);
  return file;
}

Bytes records_claiming_many_ids() {
  Bytes out = {'V', 'R', 'E', 'C'};
  util::write_u32(out, 2);
  // No id follows the count. A reader that reserved memory for the claimed count would break the
  // test's limit of 4096 allocated bytes.
  util::write_u32(out, 100'000'000);
  return out;
}

Bytes records_snapshot() {
  util::TempDir dir;
  {
    auto vf = vorb::VorbFile::create(posix(), dir.file("store"), 4);
    must(vf, "create a storage file");
    const vorb::RecordTable table = small_table();
    must((*vf)->write_records_snapshot(table, util::Bitmap{1, 3}, 2), "records snapshot");
  }
  return read_all(dir.file("store.records"));
}

Bytes log_with_every_kind() {
  util::TempDir dir;
  {
    auto vf = vorb::VorbFile::create(posix(), dir.file("store"), 4);
    must(vf, "create a storage file");
    vorb::VorbFile& f = **vf;
    const std::vector<float> v = {1, 2, 3, 4};
    must(f.wal_append_insert("a", v, R"({"cat":3})"), "append");
    must(f.wal_append_insert("b", v, ""), "append");
    must(f.wal_append_insert_edge("a", "b", "knows", 0.5f, R"({"since":2020})"), "append");
    // The checkpoint is built by hand and appended to the log directly; apart from the entry type
    // its fields keep their defaults.
    vorb::WalEntry checkpoint;
    checkpoint.header.entry_type = vorb::WalEntryType::Checkpoint;
    must(f.wal().append(std::move(checkpoint)), "append");
    must(f.wal_append_insert("c", v, R"({"rare":7})"), "append");
    must(f.wal_append_insert_edge("c", "a", "likes", 1.0f, std::nullopt), "append");
    must(f.wal_append_delete_edge("a", "b", "knows"), "append");
    must(f.wal_append_delete("b"), "append");
    must(f.wal_sync(), "sync");
  }
  return read_all(dir.file("store.wal"));
}

Bytes log_with_cut_payload() {
  util::TempDir dir;
  {
    auto vf = vorb::VorbFile::create(posix(), dir.file("store"), 4);
    must(vf, "create a storage file");
    vorb::VorbFile& f = **vf;
    const std::vector<float> v = {1, 2, 3, 4};
    must(f.wal_append_insert("a", v, R"({"cat":3})"), "append");
    must(f.wal_append_delete("a"), "append");
    must(f.wal_append_insert("b", v, ""), "append");
    // This must stay the last append, with a payload longer than the 3 bytes cut below. The number
    // of appends before it must equal kCutLogCompleteEntries.
    must(f.wal_append_insert("c", v, R"({"cat":1})"), "append");
    must(f.wal_sync(), "sync");
  }
  Bytes log = read_all(dir.file("store.wal"));
  log.resize(log.size() - 3);
  return log;
}

StoreFiles flushed_store(bool later_changes) {
  util::TempDir dir;
  {
    VectorStoreOptions options;
    options.dimensions = 4;
    auto store = open_store_with_options(dir.file("store"), options);
    must(store, "open a new store");
    std::vector<BatchItem> items;
    for (int i = 0; i < kFlushedRecords; ++i) {
      const float x = static_cast<float>(i);
      // The first component is i itself, so no two vectors are equal and each record can be its
      // own nearest hit. Record 10 gets {10, 5, 90, 3}, cat 0 and rare 10; each cat value covers
      // 12 of the 120 records.
      items.push_back({"id" + std::to_string(i),
                       Vector{{x, x * 0.5f, 100 - x, static_cast<float>(i % 7)}},
                       util::Json{{"cat", i % 10}, {"rare", i % 100}}});
    }
    must(store->set_batch(std::move(items)), "batch");
    must(flush_store(*store), "flush");
    // Here the files are read while the store is still open, right after the flush. With later
    // changes they are read only after the scope has closed the store.
    if (!later_changes) return read_store_files(dir.path());
    // Logged single changes after the flush.
    const std::vector<float> v = {1, 1, 1, 1};
    // The three changes cover a replaced id, a new id and a deleted id, so the record count ends
    // where it began.
    must(store->set("id5", v, util::Json{{"cat", 5}}), "set");
    must(store->set("new", v, util::Json::object()), "set");
    const std::string gone[] = {"id7"};
    must(store->delete_batch(gone), "delete");
  }
  return read_store_files(dir.path());
}

namespace {

// Offsets inside a version-2 segment file (layout in doc/segment-file.md).
struct SegmentLayout {
  std::uint32_t len = 0;
  std::uint32_t node_size = 0;
  std::size_t data = 0;       // first node record
  std::size_t aux = 0;        // auxiliary block, after its u64 length
};

std::optional<SegmentLayout> segment_layout(ByteSpan seg) {
  if (seg.size() < 25) return std::nullopt;
  // A flag of 1 at byte 20 means that 4 more bytes precede the first block. Two blocks follow,
  // each a u32 length and that many bytes, and both are skipped.
  std::size_t at = seg[20] == 1 ? 25 : 21;
  at += 4 + load_u32(seg, at);
  at += 4 + load_u32(seg, at);
  if (at + 28 > seg.size()) return std::nullopt;
  SegmentLayout layout;
  layout.len = load_u32(seg, at);
  layout.node_size = load_u32(seg, at + 4);
  // Node records start at the next multiple of 64 after the 28-byte header: with at = 101 the
  // header ends at 129 and the data starts at 192.
  layout.data = (at + 28 + 63) / 64 * 64;
  // Widening len first keeps the product from being computed in 32 bits. The final 8 steps over
  // the auxiliary block's own length.
  layout.aux = layout.data + std::size_t{layout.len} * layout.node_size + 8;
  if (layout.aux > seg.size()) return std::nullopt;
  return layout;
}

}  // namespace

std::optional<StoreFiles> store_with_bad_upper_neighbour() {
  StoreFiles files = flushed_store(false);
  // Index 6 is the position of segment_0.bin in kStoreFileNames, so reordering that list means
  // changing this index too.
  VX_INVARIANT(files[6].has_value(), "the flushed store has no segment_0.bin");
  Bytes& seg = *files[6];
  const auto layout = segment_layout(seg);
  VX_INVARIANT(layout.has_value(), "unreadable segment layout");
  std::size_t at = layout->aux + 3;
  // A nonzero third byte means that 8 more bytes come before the norms.
  if (seg[layout->aux + 2] != 0) at += 8;
  // Each of the two arrays is a u64 count followed by 4-byte values, so an empty one still takes 8
  // bytes.
  at += 8 + 4 * load_u64(seg, at);  // norms
  at += 8 + 4 * load_u64(seg, at);  // SQ8 sums
  at += 10 + 26;                    // retired groups
  const std::uint64_t nodes = load_u64(seg, at);
  at += 8;
  for (std::uint64_t n = 0; n < nodes && at + 5 <= seg.size(); ++n) {
    // Each node entry has 4 bytes, then its number of upper levels, then for each level a u16
    // count and that many u32 ids.
    const std::uint8_t levels = seg[at + 4];
    at += 5;
    for (std::uint8_t l = 0; l < levels && at + 2 <= seg.size(); ++l) {
      const std::uint16_t count = static_cast<std::uint16_t>(seg[at] | (seg[at + 1] << 8));
      at += 2;
      // The first list with an id is patched and ends the search, so the walk only ever steps over
      // empty lists, which are 2 bytes long. Valid ids run from 0 to len - 1; with len 120 the
      // patched id is 125.
      if (count > 0) {
        store_u32(seg, at, layout->len + 5);
        return files;
      }
    }
  }
  return std::nullopt;
}

StoreFiles store_with_bad_level0_neighbour() {
  StoreFiles files = flushed_store(false);
  VX_INVARIANT(files[6].has_value(), "the flushed store has no segment_0.bin");
  Bytes& seg = *files[6];
  const auto layout = segment_layout(seg);
  VX_INVARIANT(layout.has_value() && layout->len > 0, "unreadable segment layout");
  // Node 0's first level-0 neighbour (count u16 at 0, ids from offset 4).
  store_u32(seg, layout->data + 4, layout->len + 1000);
  return files;
}

// ---- text engine files ----

namespace {

Bytes alive_body(std::uint32_t max_doc) {
  quarnel::BitSet alive = quarnel::BitSet::with_max_value_and_full(max_doc);
  // Documents 0, 3, 6 and so on are removed: of 200 documents 67 go and 133 stay alive.
  for (std::uint32_t doc = 0; doc < max_doc; doc += 3) alive.remove(doc);
  quarnel::VecWrite out;
  must(quarnel::write_alive_bitset(alive, out), "delete file body");
  return std::move(out).into_bytes();
}

Bytes read_ram_file(const quarnel::RamDirectory& dir, const std::string& path) {
  auto slice = dir.open_read(path);
  VX_INVARIANT(slice.has_value(), "cannot read a file the engine wrote");
  auto bytes = slice->read_bytes();
  VX_INVARIANT(bytes.has_value(), "cannot read a file the engine wrote");
  return Bytes(bytes->as_slice().begin(), bytes->as_slice().end());
}

}  // namespace

Bytes engine_delete_file(std::uint32_t max_doc) {
  quarnel::RamDirectory inner = quarnel::RamDirectory::create();
  // The managed directory wraps a clone that shares its files with inner. Reading back through
  // inner therefore gives the raw file, footer included.
  auto managed = quarnel::ManagedDirectory::wrap(inner.box_clone());
  must(managed, "managed directory");
  const std::string path = "00000000000000000000000000000000.7.del";
  auto writer = managed->open_write(path);
  must(writer, "delete file writer");
  const Bytes body = alive_body(max_doc);
  must((*writer)->write_all(body), "delete file");
  must((*writer)->terminate(), "delete file");
  return read_ram_file(inner, path);
}

Bytes engine_delete_file_with_wrong_magic(std::uint32_t max_doc) {
  Bytes file = engine_delete_file(max_doc);
  // The magic is the last u32 of the file; the body and the rest of the footer stay intact, so the
  // refusal comes from the magic alone.
  store_u32(file, file.size() - 4, 1338);
  return file;
}

Bytes delete_body_missing_a_word(std::uint32_t max_doc) {
  Bytes body = alive_body(max_doc);
  // 12 bytes are the 4-byte document count and one 8-byte word. For 200 documents the body goes
  // from 4 words to 3 while the count still says 200.
  VX_INVARIANT(body.size() >= 12, "a delete file of at least one word");
  body.resize(body.size() - 8);
  return body;
}

Bytes docstore_with_string_past_its_block() {
  quarnel::RamDirectory dir = quarnel::RamDirectory::create();
  auto file = dir.open_write("s.store");
  must(file, "store file");
  // Without compression the record's bytes stand unchanged in the file, which the search below
  // needs to find them.
  auto writer = quarnel::StoreWriter::create(std::move(*file), quarnel::Compressor::kNone, 16384, false);
  must(writer, "store writer");
  // One pair: field 0, a text of 5 bytes.
  const Bytes record = {0x81, 0, 0, 0, 0, 0x00, 0x85, 'h', 'e', 'l', 'l', 'o'};
  must(writer->store_bytes(record), "stored document");
  must(std::move(*writer).close(), "closed store");
  Bytes store = read_ram_file(dir, "s.store");
  const auto at = std::search(store.begin(), store.end(), record.begin(), record.end());
  VX_INVARIANT(at != store.end(), "the uncompressed record is in the store");
  // Byte 6 is the text length, stored as 0x80 | 5. Since 100 also fits in 7 bits, the new length
  // takes one byte as before and no offset in the store moves.
  at[6] = 0x80 | 100;
  return store;
}

std::string open_parentheses_query() { return std::string(100'000, '('); }

std::vector<DeepAndFlatQuery> deep_and_flat_queries() {
  const std::size_t depth = quarnel::kMaxQueryNesting;
  const auto repeat = [](std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  // Words `word` separated by spaces, the last one lengthened to give exactly `length` bytes.
  const auto flat = [](std::string_view word, std::size_t length) {
    std::string out(word);
    while (out.size() + 1 + word.size() <= length) (out += ' ') += word;
    // The length must be at least that of one word, or this subtraction would wrap. For "x" and 7
    // bytes the result is "x x x x" with no padding; the field group text of 7 * depth + 1 bytes
    // leaves 2 bytes, so its last word is "text:xxx".
    out.append(length - out.size(), 'x');
    return out;
  };
  const std::string parens = repeat("(", depth) + "x" + repeat(")", depth);
  const std::string groups = repeat("text:(", depth) + "x" + repeat(")", depth);
  return {{"parentheses", parens, flat("x", parens.size())},
          {"field groups", groups, flat("text:x", groups.size())}};
}

}  // namespace vorbix::fuzz
