// Seeds of the text_docstore and text_sstable fuzz targets, written through the real writers:
// empty, small and multi-block document stores in both compressions, one stacked from two and a
// version-1 one; empty, one-block and multi-block sorted-string tables of both flavours, and a
// table with a compressed block. Single-threaded tool code.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/seeds.h"
#include "quarnel/sstable/dictionary.h"
#include "quarnel/src/store/store_writer.h"
#include "src/util/error.h"
#include "src/util/fs.h"

namespace vorbix::fuzz {

namespace {

// The name is the whole identity of a seed, so names must differ within one directory: "small-lz4"
// becomes the file "seed-small-lz4".
void put(const std::string& dir, const std::string& name, const Bytes& bytes) {
  write_file(util::join_path(dir, "seed-" + name), bytes);
}

// A file writer into memory.
class MemoryFile final : public quarnel::TerminatingWrite {
 public:
  // The buffer is borrowed and must outlive the writer that owns this file.
  explicit MemoryFile(Bytes* out) : out_(out) {}
  // Appends everything and reports the full length, so the store writer never sees a short write.
  quarnel::io::Result<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    out_->insert(out_->end(), bytes.begin(), bytes.end());
    return bytes.size();
  }
  quarnel::io::Result<void> flush() override { return {}; }
  quarnel::io::Result<void> terminate_ref(quarnel::AntiCallToken) override { return {}; }

 private:
  Bytes* out_;
};

// A record of one stored text in field 0, and one of a date in field 1.
Bytes text_record(const std::string& text) {
  // The last header byte holds the text length in its low seven bits, so the text must stay under
  // 128 bytes: "doc-919" has 7 and gives 0x87.
  Bytes record = {0x81, 0, 0, 0, 0, 0x00, static_cast<std::uint8_t>(0x80 | text.size())};
  record.insert(record.end(), text.begin(), text.end());
  return record;
}
Bytes date_record(std::int64_t raw) {
  Bytes record = {0x81, 1, 0, 0, 0, 0x05};
  // Appends the value low byte first. The cast to unsigned comes before the shift so that a
  // negative value would shift in zeros.
  for (int i = 0; i < 8; ++i) record.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(raw) >> (8 * i)));
  return record;
}

// Every fifth record is a date, so 20 records hold 16 texts and 4 dates. The number in a text is
// below 1000, for example i = 2 gives 15838 % 1000, "doc-838", which keeps the length within the
// one byte text_record has for it.
std::vector<Bytes> records(std::size_t n) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(i % 5 == 4 ? date_record(1'700'000'000'000'000 + i)
                             : text_record("doc-" + std::to_string(i * 7919 % 1000)));
  }
  return out;
}

// Documents go in first, then the stacked stores in the order given; each of these must already be
// a complete store file. The result is read only after close, which consumes the writer. A refusal
// at any step stops the tool instead of leaving a broken seed.
Bytes store(const std::vector<Bytes>& docs, quarnel::Compressor compressor, std::uint64_t block_size,
            const std::vector<Bytes>& stacked = {}) {
  Bytes out;
  auto writer = quarnel::StoreWriter::create(std::make_unique<MemoryFile>(&out), compressor, block_size, false);
  VX_INVARIANT(writer.has_value(), "store writer");
  for (const Bytes& doc : docs) VX_INVARIANT(writer->store_bytes(doc).has_value(), "seed document");
  for (const Bytes& source : stacked) {
    auto reader = quarnel::StoreReader::open(quarnel::FileSlice::from(source), 1);
    VX_INVARIANT(reader.has_value(), "stacked seed store");
    VX_INVARIANT(writer->stack(std::move(*reader)).has_value(), "stacked seed");
  }
  VX_INVARIANT(std::move(*writer).close().has_value(), "closed seed store");
  return out;
}

// Bit 0 set: the target appends the engine footer; the cache size goes in bits 1-2.
Bytes with_cache(std::uint8_t cache_size, const Bytes& file) {
  // Cache size 2 gives the byte 5 and 3 gives 7; a size above 3 would spill past the two bits.
  Bytes out = {static_cast<std::uint8_t>(1 | (cache_size << 1))};
  out.insert(out.end(), file.begin(), file.end());
  return out;
}

// Keys must come in sorted order. Each value is a range as long as its key, starting where the
// previous one ended: "a", "ab", "b" get 0 to 1, 1 to 3 and 3 to 4. Both value kinds are fed the
// same ranges.
Bytes table(const std::vector<std::string>& keys, quarnel::sstable::ValueKind kind) {
  quarnel::VecWrite out;
  quarnel::sstable::Writer writer(out, kind);
  std::uint64_t offset = 0;
  for (const std::string& key : keys) {
    VX_INVARIANT(writer.insert(key, {offset, offset + key.size()}).has_value(), "sorted seed keys");
    offset += key.size();
  }
  VX_INVARIANT(std::move(writer).finish().has_value(), "finished seed table");
  return std::move(out).into_bytes();
}

// mode (bit 0 set: the target appends the engine footer; bit 1 byte-range values), u16 probe
// length, probe, table.
Bytes sstable_input(bool ranges, const std::string& probe, const Bytes& file) {
  // The probe length is stored low byte first, so ranges with the probe "column.12" start with 3,
  // 9, 0.
  Bytes out = {static_cast<std::uint8_t>(ranges ? 3 : 1), static_cast<std::uint8_t>(probe.size()), static_cast<std::uint8_t>(probe.size() >> 8)};
  out.insert(out.end(), probe.begin(), probe.end());
  out.insert(out.end(), file.begin(), file.end());
  return out;
}

void write_docstore_seeds(const std::string& dir) {
  using quarnel::Compressor;
  // Twenty records of at most 14 bytes come to no more than 280, far below the block size of
  // 16384. The 300 records of the next store take over 3600 bytes against a block size of 300,
  // which forces many blocks.
  const Bytes small = store(records(20), Compressor::kLz4, 16384);
  const Bytes blocks = store(records(300), Compressor::kLz4, 300);
  put(dir, "empty", with_cache(2, store({}, Compressor::kLz4, 16384)));
  put(dir, "small-lz4", with_cache(1, small));
  put(dir, "small-none", with_cache(1, store(records(20), Compressor::kNone, 16384)));
  put(dir, "many-blocks", with_cache(3, blocks));
  put(dir, "one-doc-per-block", with_cache(0, store(records(70), Compressor::kNone, 0)));
  // Three records of its own, then the 20 of small and the 300 of blocks, make 323 documents from
  // stores with different block sizes.
  put(dir, "stacked", with_cache(1, store(records(3), Compressor::kLz4, 300, {small, blocks})));
  Bytes v1 = small;
  // Patches a copy, so small itself stays as written. The position counts from the end of the file
  // and depends on the layout the store writer gives its tail; a change there must be followed
  // here.
  v1[v1.size() - 28] = 1;
  put(dir, "version-1", with_cache(1, v1));
}

void write_sstable_seeds(const std::string& dir) {
  using quarnel::sstable::ValueKind;
  std::vector<std::string> words;
  // Every number has six digits, from 100000 to 120993, so counting up also gives the string order
  // the table writer needs.
  for (int i = 0; i < 3000; ++i) words.push_back("w" + std::to_string(100000 + i * 7));
  std::vector<std::string> columns;
  // The zero byte is added as a counted string because a literal would end at it. The numbers 100
  // to 139 keep the keys sorted, and the probe "column.12" is a prefix of ten of them.
  for (int i = 0; i < 40; ++i) columns.push_back("column." + std::to_string(100 + i) + std::string(1, '\0') + "\x02");
  put(dir, "empty", sstable_input(false, "a", table({}, ValueKind::kVoid)));
  put(dir, "abc", sstable_input(false, "ab", table({"a", "ab", "b"}, ValueKind::kVoid)));
  put(dir, "columns", sstable_input(true, "column.12", table(columns, ValueKind::kRange)));
  // This probe is a key of the table, "w108638", while "w1" in the next seed is only a prefix,
  // shared by all 3000 words.
  put(dir, "words", sstable_input(false, words[1234], table(words, ValueKind::kVoid)));
  put(dir, "word-ranges", sstable_input(true, "w1", table(words, ValueKind::kRange)));
  Bytes compressed = table({"a", "ab", "b"}, ValueKind::kVoid);
  // Only this byte changes; the rest of the table remains what the writer produced.
  compressed[4] = 1;
  put(dir, "compressed-block", sstable_input(false, "b", compressed));
}

}  // namespace

// Each target gets its own directory under the corpus root, and both are created before any seed
// is written into them.
void write_text_store_seeds(const std::string& corpus_root) {
  const std::string docstore = util::join_path(corpus_root, "text_docstore");
  const std::string sstable = util::join_path(corpus_root, "text_sstable");
  (void)util::default_file_system().create_dirs(docstore);
  (void)util::default_file_system().create_dirs(sstable);
  write_docstore_seeds(docstore);
  write_sstable_seeds(sstable);
}

}  // namespace vorbix::fuzz
