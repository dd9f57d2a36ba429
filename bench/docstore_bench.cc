// Document store benchmark on two document sets (200,000 records shaped like the store's text
// index: one stored id of 16 to 40 bytes; 20,000 documents of 2 KiB of English-like text), LZ4
// blocks of 16 KiB. Each measure stands beside a floor measured in the same run:
// - writing (docs/s, MB/s of document bytes), same-thread and dedicated, through `store` (the
//   codec) and `store_bytes`, against bare LZ4 compression of the same blocks;
// - get_document_bytes: a miss (cache 0, random documents) against bare LZ4_decompress_safe of
//   the same blocks, and a hit (cache 100, documents of cached blocks) against the miss and
//   against a std::vector<std::string> lookup;
// - iter_raw (MB/s) and stack (MB/s, file to file in a temporary folder, synced) against a plain
//   copy of the same data area from file to file through the same directory.
// Times are medians of --reps runs (default 5). Targets: a miss within 1.3x bare decompression,
// a hit at most 0.2x a miss, dedicated writing at >= 0.8x bare compression, stack >= 0.5x the
// plain copy.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <lz4.h>

#include "bench/side_bench_common.h"
#include "quarnel/src/directory/mmap_directory.h"
#include "quarnel/src/schema/document/compact_doc.h"
#include "quarnel/src/schema/document/document_serializer.h"
#include "quarnel/src/store/store_reader.h"
#include "quarnel/src/store/store_writer.h"
#include "src/util/temp_dir.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using quarnel::Compressor;
using quarnel::StoreReader;
using quarnel::StoreWriter;
using vorbix::side_bench::cpu_model;

// Set once in main from --reps, before the first run_set, and read by each median_seconds call in
// this file.
int g_reps = 5;
// Timed loops add their results here and main reads the sum at the end, so the compiler cannot
// drop the measured work as unused.
std::uint64_t g_sink = 0;
// Used for the benchmark's stores and for the stacked copies, and the scratch buffers of the bare
// LZ4 loops are sized from it.
constexpr std::uint64_t kBlockSize = 16384;

// Median seconds of g_reps runs of f.
double median_seconds(const std::function<void()>& f) {
  return vorbix::side_bench::median_seconds(g_reps, f);
}

// Lets StoreWriter write to memory, so the write measures contain no disk time. It appends to a
// vector owned by the caller, which has to outlive the writer that holds this object.
class MemoryFile final : public quarnel::TerminatingWrite {
 public:
  explicit MemoryFile(Bytes* out) : out_(out) {}
  quarnel::io::Result<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    out_->insert(out_->end(), bytes.begin(), bytes.end());
    // The whole span is always taken, so the writer never sees a short write.
    return bytes.size();
  }
  quarnel::io::Result<void> flush() override { return {}; }
  quarnel::io::Result<void> terminate_ref(quarnel::AntiCallToken) override { return {}; }

 private:
  Bytes* out_;
};

// Ends the process on the first failure, so that no time is reported for an operation that did not
// succeed.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "docstore_bench: %s failed\n", what);
    std::exit(1);
  }
}

// The single field is the first one added, which is why make_set can address it as Field(0).
// Writing the documents in write_store uses an equal schema built by the same function.
quarnel::Schema id_schema() {
  quarnel::SchemaBuilder builder;
  builder.add_text_field("id", quarnel::TextOptions().set_stored());
  return std::move(builder).build();
}

// docs and records run in parallel: records[i] is the serialized form of docs[i]. That lets
// write_store produce the same store contents from either of them.
struct DocSet {
  std::string name;
  std::vector<quarnel::CompactDoc> docs;
  std::vector<Bytes> records;
  std::uint64_t bytes = 0;  // of the records
};

// The contents depend only on the arguments and the seed, so repeated runs measure the same
// documents. Each value is built up to the wanted length from random words or from random hex
// digits.
DocSet make_set(std::string name, std::size_t count, std::size_t min_len, std::size_t max_len,
                bool text, std::uint64_t seed) {
  static const char* const kWords[] = {"the", "store", "keeps", "records", "of", "every", "segment",
                                       "vector", "search", "with", "text", "and", "graph", "query",
                                       "index", "block", "merge", "reader", "writer", "commit"};
  const quarnel::Schema schema = id_schema();
  std::mt19937_64 rng(seed);
  DocSet set{std::move(name), {}, {}, 0};
  for (std::size_t i = 0; i < count; ++i) {
    // Both ends are included: for 16 and 40 this is 16 + rng() % 25, so 16 to 40. With equal
    // bounds the remainder is always 0 and the length is fixed.
    const std::size_t len = min_len + rng() % (max_len - min_len + 1);
    std::string value;
    while (value.size() < len) {
      if (text) {
        // The 20 is the number of entries in kWords and has to follow any change to that list.
        value += kWords[rng() % 20];
        value += ' ';
      } else {
        value += "0123456789abcdef"[rng() % 16];
      }
    }
    // The last word can overshoot the wanted length, so the value is cut back and may end in the
    // middle of a word.
    value.resize(len);
    quarnel::CompactDoc doc;
    check(doc.add_field_value(quarnel::Field(0), quarnel::OwnedValue::str(value)).has_value(), "document");
    Bytes record;
    check(quarnel::BinaryDocumentSerializer(record, schema).serialize_doc(doc).has_value(), "encode");
    // The size has to be added before the next line moves the record away.
    set.bytes += record.size();
    set.records.push_back(std::move(record));
    set.docs.push_back(std::move(doc));
  }
  return set;
}

// Builds a complete store in memory. run_set calls it once untimed for the file that the read
// measures use, and then repeatedly as the timed body of the write measures.
Bytes write_store(const DocSet& set, bool dedicated, bool codec) {
  static const quarnel::Schema schema = id_schema();
  Bytes out;
  // The uncompressed size is normally more than the compressed store needs, so the output seldom
  // reallocates while it is being timed.
  out.reserve(set.bytes);
  auto writer = StoreWriter::create(std::make_unique<MemoryFile>(&out), Compressor::kLz4, kBlockSize, dedicated);
  check(writer.has_value(), "writer");
  for (std::size_t i = 0; i < set.records.size(); ++i) {
    // The codec path serializes the document inside the timed call, while the other path hands
    // over bytes serialized earlier. The gap between the two measures is therefore the cost of
    // serialization.
    check(codec ? writer->store(set.docs[i], schema).has_value() : writer->store_bytes(set.records[i]).has_value(),
          "store");
  }
  // Closing consumes the writer and has to come before out is returned, since the file is complete
  // only then.
  check(std::move(*writer).close().has_value(), "close");
  return out;
}

// The cache size decides what a lookup measures: with 0 each one has to decompress its block,
// while 100 is enough to keep the blocks of the hit test in memory.
StoreReader open(const Bytes& file, std::size_t cache) {
  auto reader = StoreReader::open(quarnel::FileSlice::from(file), cache);
  check(reader.has_value(), "open");
  return std::move(*reader);
}

// 2,500,000 docs per second print as "2.50 Mdocs/s" and 45,000 as "45.0 kdocs/s".
std::string rate(double per_second, const char* unit) {
  if (per_second >= 1e6) return fmt::format("{:.2f} M{}/s", per_second / 1e6, unit);
  return fmt::format("{:.1f} k{}/s", per_second / 1e3, unit);
}

std::string verdict(bool held) { return held ? "held" : "MISSED"; }

// Writes the set once, extracts its blocks in both plain and compressed form, and then times
// writing, lookups, iteration and stacking against floors that work on those same blocks or file
// bytes. The floors belong to the same set and run, so only the ratios are compared with targets.
void run_set(const DocSet& set) {
  const double mb = set.bytes / 1e6;
  const std::size_t n = set.records.size();
  fmt::print("\n[{}] {} documents, {:.1f} MB of records, LZ4, {}-byte blocks\n", set.name, n, mb, kBlockSize);

  // The blocks as the writer forms them, for the bare LZ4 floors.
  const Bytes file = write_store(set, false, false);
  const StoreReader reader = open(file, 0);
  std::vector<quarnel::Checkpoint> checkpoints = *reader.checked_block_checkpoints();
  std::vector<Bytes> blocks;
  std::vector<Bytes> compressed;
  for (const auto& checkpoint : checkpoints) {
    const auto block = *reader.read_block(checkpoint);
    blocks.emplace_back(block.as_slice().begin(), block.as_slice().end());
    // The stored form begins with a four-byte length ahead of the LZ4 data, which the
    // decompression floor below reads and skips.
    const auto stored = *reader.get_compressed_block(checkpoint);
    compressed.emplace_back(stored.as_slice().begin(), stored.as_slice().end());
  }
  fmt::print("  {} blocks, store {:.1f} MB ({:.2f}x smaller)\n", blocks.size(), file.size() / 1e6,
             static_cast<double>(set.bytes) / file.size());

  // ---- writing ----
  Bytes work(LZ4_compressBound(static_cast<int>(kBlockSize * 2)) + 64);
  const double t_compress = median_seconds([&] {
    for (const Bytes& block : blocks) {
      // A block can exceed the nominal size, so the buffer grows when needed. The margin is above
      // LZ4's worst case: a block of 16,384 bytes gets at least 18,042, where LZ4 can need 16,464.
      // Sizes repeat in each run, so growth can happen only in the first.
      if (work.size() < 20 + block.size() * 110 / 100) work.resize(20 + block.size() * 110 / 100);
      g_sink += LZ4_compress_default(reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(work.data()),
                                     static_cast<int>(block.size()), static_cast<int>(work.size()));
    }
  });
  fmt::print("  write  bare LZ4 compression of the blocks: {} | {:.0f} MB/s\n", rate(n / t_compress, "docs"),
             mb / t_compress);
  // Four combinations are timed, but only the dedicated writer with the codec is held to the 0.8x
  // target.
  double t_dedicated_codec = 0;
  for (const bool codec : {true, false}) {
    for (const bool dedicated : {false, true}) {
      // The time covers the whole store: creating the writer, allocating the output, writing each
      // document and closing.
      const double t = median_seconds([&] { g_sink += write_store(set, dedicated, codec).size(); });
      if (codec && dedicated) t_dedicated_codec = t;
      fmt::print("  write  {:<11} {:<13} {} | {:.0f} MB/s | x{:.2f} of bare compression\n",
                 codec ? "store" : "store_bytes", dedicated ? "dedicated" : "same-thread", rate(n / t, "docs"),
                 mb / t, t_compress / t);
    }
  }
  fmt::print("  target dedicated store >= 0.8x bare compression: x{:.2f} {}\n", t_compress / t_dedicated_codec,
             verdict(t_compress / t_dedicated_codec >= 0.8));

  // ---- lookups ----
  std::mt19937_64 rng(7);
  // At most 20,000 lookups, which keeps the larger set affordable. The list is drawn before
  // timing, so the miss and its floor go through the same documents in the same order.
  std::vector<std::uint32_t> random_docs(std::min<std::size_t>(n, 20000));
  for (auto& doc : random_docs) doc = static_cast<std::uint32_t>(rng() % n);
  // The block of each random document, for the bare decompression floor.
  std::vector<std::size_t> block_of(random_docs.size());
  for (std::size_t i = 0; i < random_docs.size(); ++i) {
    // Finds the first block whose exclusive end lies beyond the document. With ends at 100 and
    // 200, document 99 is in block 0 and document 100 in block 1. The checkpoints have to be in
    // document order for this search.
    block_of[i] = std::upper_bound(checkpoints.begin(), checkpoints.end(), random_docs[i],
                                   [](std::uint32_t d, const quarnel::Checkpoint& c) { return d < c.doc_range.end; }) -
                  checkpoints.begin();
  }
  // A separate reader without a cache, so a repeated block costs as much as a new one. The total
  // is divided by the number of lookups to give seconds per lookup.
  const StoreReader cold = open(file, 0);
  const double t_miss = median_seconds([&] {
    for (const std::uint32_t doc : random_docs) g_sink += cold.get_document_bytes(doc)->len();
  }) / random_docs.size();
  Bytes out(kBlockSize * 4);
  const double t_decompress = median_seconds([&] {
    for (const std::size_t b : block_of) {
      const Bytes& stored = compressed[b];
      // The length is little-endian: the bytes 0, 64, 0, 0 give 64 << 8 = 16,384. It is the
      // decompressed size, so it sets the room needed in out.
      const std::uint32_t len = stored[0] | stored[1] << 8 | stored[2] << 16 | stored[3] << 24;
      if (out.size() < len) out.resize(len);
      // The prefix is not part of the LZ4 data, so both the pointer and the size move past its
      // four bytes.
      g_sink += LZ4_decompress_safe(reinterpret_cast<const char*>(stored.data() + 4), reinterpret_cast<char*>(out.data()),
                                    static_cast<int>(stored.size() - 4), static_cast<int>(len));
    }
  }) / random_docs.size();
  fmt::print("  get    miss (cache 0, random documents) {:.2f} us | bare LZ4_decompress_safe {:.2f} us | x{:.2f}"
             " (target <= 1.3: {})\n",
             t_miss * 1e6, t_decompress * 1e6, t_miss / t_decompress, verdict(t_miss / t_decompress <= 1.3));

  // Hits: documents of the first 100 blocks through a cache of 100, warmed first.
  const StoreReader warm = open(file, 100);
  // Documents are numbered from 0, so the end of the last chosen block is also the number of
  // documents in all chosen blocks. A store with fewer than 100 blocks uses all of them.
  const std::uint32_t cached_docs = checkpoints[std::min<std::size_t>(100, checkpoints.size()) - 1].doc_range.end;
  std::vector<std::uint32_t> hit_docs(20000);
  for (auto& doc : hit_docs) doc = static_cast<std::uint32_t>(rng() % cached_docs);
  // Reading each eligible document once brings its block into the cache before the clock starts;
  // without this the first timed run would include misses.
  for (std::uint32_t doc = 0; doc < cached_docs; ++doc) g_sink += warm.get_document_bytes(doc)->len();
  const double t_hit = median_seconds([&] {
    for (const std::uint32_t doc : hit_docs) g_sink += warm.get_document_bytes(doc)->len();
  }) / hit_docs.size();
  std::vector<std::string> strings;
  strings.reserve(n);
  for (const Bytes& record : set.records) strings.emplace_back(record.begin(), record.end());
  const double t_vector = median_seconds([&] {
    // Adding the first byte makes the lookup touch the characters as well as the string object, as
    // a real read would.
    for (const std::uint32_t doc : hit_docs) g_sink += strings[doc].size() + strings[doc][0];
  }) / hit_docs.size();
  fmt::print("  get    hit (cache 100, cached blocks) {:.3f} us | x{:.3f} of a miss (target <= 0.2: {}) |"
             " std::vector<std::string> lookup {:.4f} us, x{:.1f}\n",
             t_hit * 1e6, t_hit / t_miss, verdict(t_hit / t_miss <= 0.2), t_vector * 1e6, t_hit / t_vector);

  // ---- iteration and stacking ----
  const StoreReader iter_reader = open(file, 1);
  const double t_iter = median_seconds([&] {
    // An iterator is used up by its loop, so each run starts a new one over the same reader.
    quarnel::RawDocIterator iter = iter_reader.iter_raw(nullptr);
    while (auto item = iter.next()) g_sink += (*item)->len();
  });
  fmt::print("  iter_raw {:.0f} MB/s of records ({})\n", mb / t_iter, rate(n / t_iter, "docs"));

  // Declared before the directory opened in it, so it is destroyed after that directory.
  vorbix::util::TempDir dir;
  auto directory = quarnel::MmapDirectory::open(dir.path());
  check(directory.has_value(), "directory");
  {
    // The inner scope destroys the source writer once the file is terminated, before the file is
    // opened for reading.
    auto source = directory->open_write("source.store");
    check(source.has_value(), "source file");
    check((*source)->write_all(file).has_value() && (*source)->terminate().has_value(), "source written");
  }
  auto source_slice = directory->open_read("source.store");
  check(source_slice.has_value(), "source opened");
  // Only the data area is counted, without the rest of the store file, so that the copy and the
  // stack rate refer to the same number of bytes.
  const std::uint64_t data_len = reader.space_usage().data;
  // Shared by both lambdas, so each run writes to a new file name instead of one that already
  // exists.
  int round = 0;
  const double t_copy = median_seconds([&] {
    auto dest = directory->open_write(fmt::format("copy-{}", round++));
    check(dest.has_value(), "copy file");
    // The read belongs to the timed body, because stacking also has to read its source.
    const auto data = source_slice->slice_to(data_len).read_bytes();
    check(data.has_value() && (*dest)->write_all(data->as_slice()).has_value() && (*dest)->terminate().has_value(),
          "copy");
  });
  const double t_stack = median_seconds([&] {
    auto dest = directory->open_write(fmt::format("stack-{}", round++));
    check(dest.has_value(), "stack file");
    auto writer = StoreWriter::create(std::move(*dest), Compressor::kLz4, kBlockSize, false);
    check(writer.has_value(), "stack writer");
    // Stacking consumes the reader, so each run opens another one over the same slice, and that
    // opening is part of the measured time.
    auto source = StoreReader::open(*source_slice, 1);
    check(source.has_value() && writer->stack(std::move(*source)).has_value(), "stack");
    // Closing completes the stacked file and stays inside the timing, like the terminate call of
    // the plain copy.
    check(std::move(*writer).close().has_value(), "stack close");
  });
  const double data_mb = data_len / 1e6;
  fmt::print("  stack  {:.0f} MB/s of data area | plain file-to-file copy {:.0f} MB/s | x{:.2f} (target >= 0.5: {})\n",
             data_mb / t_stack, data_mb / t_copy, t_copy / t_stack, verdict(t_copy / t_stack >= 0.5));
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // The 7 is the length of "--reps=". Text that is not a number parses as 0 and is raised to one
    // run. Other arguments are ignored.
    if (std::strncmp(argv[i], "--reps=", 7) == 0) g_reps = std::max(1, std::atoi(argv[i] + 7));
  }
  fmt::print("docstore_bench: {} | medians of {} runs | ratios are ours over the floor\n", cpu_model(), g_reps);
  run_set(make_set("record ids of 16-40 bytes", 200000, 16, 40, false, 1));
  run_set(make_set("2 KiB English-like text", 20000, 2048, 2048, true, 2));
  // This reads g_sink so that its value counts as used. A missed target is only printed and does
  // not change the exit status.
  return g_sink == 42 ? 1 : 0;
}
