// Column store benchmark, every figure against a peer or floor measured in the same run:
//  1. writing u64 column values (statistics, the codec estimates and the chosen codec) for
//     10,000,000 values of four shapes, in MB/s of input, with the codec chosen and the bytes
//     per value;
//  2. get_val of each codec at widths 8, 20, 32, 56 and 64, random and sequential, against
//     reads of a plain std::vector<uint64_t> of the same rows;
//  3. value-range lookups at widths 8, 16 and 32 through the reader, and the same decode with
//     the portable and the AVX2 filter side by side;
//  4. rank, select and the select cursor of optional indexes of 10,000,000 rows at densities of
//     1%, 8%, 50% and 100%;
//  5. the column writer: values recorded per second and the time to write the file, for
//     1,000,000 documents with 4 columns;
//  6. merge_columnar of 8 column files of 1,000,000 rows, stacked and shuffled with 10% of
//     the documents deleted;
//  7. opening the 52-byte empty column file against opening its 32-byte dictionary alone.
// Single-threaded.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/median_collector.h"
#include "quarnel/bitpacker/bit_unpacker.h"
#include "quarnel/columnar/column_index/optional_index.h"
#include "quarnel/columnar/column_values/u64_based/readers.h"
#include "quarnel/columnar/column_values/u64_based/serialize.h"
#include "quarnel/columnar/columnar/columnar_reader.h"
#include "quarnel/columnar/columnar/columnar_writer.h"
#include "quarnel/columnar/columnar/merge.h"
#include "quarnel/sstable/dictionary.h"

namespace {

using namespace quarnel;
using namespace quarnel::columnar;

// The sizes below are tied together. The sequential loop in bm_get_val reads rows 0 to kLookups -
// 1 of a column of kReadRows rows, so kLookups must not exceed kReadRows. Rows are held as 32-bit
// numbers, so every row count here must fit in 32 bits.
constexpr std::size_t kCodecValues = 10'000'000;
constexpr std::size_t kReadRows = 4'000'000;
constexpr std::size_t kLookups = 1'000'000;
constexpr std::uint32_t kIndexRows = 10'000'000;
constexpr std::uint32_t kWriterDocs = 1'000'000;
constexpr std::uint32_t kMergeSegments = 8;
constexpr std::uint32_t kMergeRows = 1'000'000;

// Maps the first byte of a serialized column, which bm_serialize keeps as the codec, to a
// printable name. A new codec needs a case here, or the summary shows it as "?".
const char* codec_name(std::uint8_t code) {
  switch (code) {
    case 0: return "Bitpacked";
    case 1: return "Linear";
    case 2: return "BlockwiseLinear";
  }
  return "?";
}

// ---- 1. codec writing ----

std::vector<std::uint64_t> shape(const std::string& name, std::size_t n) {
  // The fixed seed gives every repetition the same values, so the size and codec kept from the
  // last run hold for all of them. A name that matches none of the four shapes leaves the vector
  // all zeros.
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> values(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (name == "sequential") values[i] = i;
    if (name == "random20") values[i] = rng() & ((1u << 20) - 1);
    if (name == "constant") values[i] = 77;
    // A line of slope 37 with noise of 0 to 63: row 2 gets 1,000,074 plus the noise. Neighbours
    // can therefore fall as well as rise, since the noise is wider than the slope.
    if (name == "linear_noise") values[i] = 1'000'000 + 37 * i + (rng() % 64);
  }
  return values;
}

// Filled by bm_serialize under the bare shape name, without the "serialize/" prefix, and read by
// print_summary after all runs. It carries what is not passed through the benchmark's own
// counters.
std::map<std::string, std::pair<std::uint8_t, double>> g_codec_results;  // codec, bytes/value

// The input is built before the timed loop, so only serialization into a new buffer is measured. A
// failure returns before the result is stored, which leaves the shape without an entry, and
// print_summary then skips its row.
void bm_serialize(benchmark::State& state, const std::string& name) {
  const std::vector<std::uint64_t> values = shape(name, kCodecValues);
  std::size_t bytes = 0;
  std::uint8_t codec = 0;
  for (auto _ : state) {
    VecWrite out;
    if (!serialize_u64_based_column_values(SpanIterable<std::uint64_t>(values), kValueCodecs, out)) {
      state.SkipWithError("serialize failed");
      return;
    }
    bytes = out.bytes().size();
    codec = out.bytes()[0];
    benchmark::DoNotOptimize(out.bytes().data());
  }
  g_codec_results[name] = {codec, static_cast<double>(bytes) / kCodecValues};
  // The rate counts input bytes, not output: 10,000,000 values of 8 bytes make 80,000,000 bytes
  // per iteration, however small the chosen codec makes the file. Shapes can so be compared with
  // each other.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCodecValues * 8));
}

// ---- 2. get_val ----

struct ReadData {
  std::vector<std::uint64_t> plain;
  std::shared_ptr<const ColumnValues<std::uint64_t>> column;
  std::vector<std::uint32_t> random_rows;
};

// The benchmark library calls a benchmark function several times, for repetitions and to settle
// the iteration count, so the columns are built once and kept until exit. References handed out
// stay valid because inserting into a std::map doesn't move its other elements.
std::map<std::string, ReadData> g_read_data;

// Returns the cached column for a codec and width, or builds it on first use. Callers fetch it
// before their timed loop, so the build isn't measured. The seed is the width, so all codecs at
// one width start from the same noise.
const ReadData& read_data(CodecType codec, int width) {
  const std::string key = fmt::format("{}/{}", static_cast<int>(codec), width);
  auto it = g_read_data.find(key);
  if (it != g_read_data.end()) return it->second;
  std::mt19937_64 rng(width);
  ReadData data;
  data.plain.resize(kReadRows);
  // Shifting a 64-bit value by 64 is undefined, so width 64 takes the all-ones mask directly.
  // Width 8 gives 256 - 1 = 255.
  const std::uint64_t mask = width == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
  for (std::size_t i = 0; i < kReadRows; ++i) {
    const std::uint64_t noise = rng() & mask;
    // The line codecs see a trend plus noise of the width; bitpacked the noise itself.
    data.plain[i] = codec == CodecType::kBitpacked || width == 64 ? noise : 5'000 * i + noise;
  }
  VecWrite out;
  const CodecType codecs[] = {codec};
  (void)serialize_u64_based_column_values(SpanIterable<std::uint64_t>(data.plain), codecs, out);
  data.column = *load_u64_based_column_values<std::uint64_t>(OwnedBytes::from_vec(std::move(out).into_bytes()));
  data.random_rows.resize(kLookups);
  // Drawn from the same generator after the values, so the access pattern is also the same from
  // run to run. Rows may repeat.
  for (auto& row : data.random_rows) row = static_cast<std::uint32_t>(rng() % kReadRows);
  return g_read_data.emplace(key, std::move(data)).first->second;
}

// Measures kLookups reads per iteration, either from the column or, with `plain`, from the vector
// the column was built from. Both go through the same loop and the same test of `plain`, so the
// loop overhead is in both figures. The sum is kept alive after the loop so the reads can't be
// dropped.
void bm_get_val(benchmark::State& state, CodecType codec, int width, bool random, bool plain) {
  const ReadData& data = read_data(codec, width);
  const ColumnValues<std::uint64_t>& column = *data.column;
  std::uint64_t sum = 0;
  for (auto _ : state) {
    if (random) {
      for (std::uint32_t row : data.random_rows) sum += plain ? data.plain[row] : column.get_val(row);
    } else {
      for (std::uint32_t row = 0; row < kLookups; ++row) sum += plain ? data.plain[row] : column.get_val(row);
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kLookups));
}

// ---- 3. value-range lookups ----

void bm_range(benchmark::State& state, int width, int path) {
  // Paths are 0 for the reader's own range lookup, 1 for decoding plus the portable filter, and 2
  // for decoding plus the AVX2 filter. Decoding goes to 32-bit values, so the width must be at
  // most 32.
  const ReadData& data = read_data(CodecType::kBitpacked, width);
  const std::uint64_t top = (std::uint64_t{1} << width) - 1;
  // The bounds select about a quarter of uniformly spread values: at width 8, top is 255, lo is 63
  // and hi is 127. Both filter outcomes are thus frequent and irregular.
  const std::uint64_t lo = top / 4, hi = top / 2;
  // The cast is unchecked and relies on read_data having been asked for the bitpacked codec just
  // above.
  const auto& bitpacked = static_cast<const BitpackedReader&>(*data.column);
  // The same bytes through a bare unpacker: decode, then filter on a fixed path.
  VecWrite out;
  const CodecType codecs[] = {CodecType::kBitpacked};
  (void)serialize_u64_based_column_values(SpanIterable<std::uint64_t>(data.plain), codecs, out);
  // Byte 0 is the codec, so the statistics start at byte 1. The deserialize call is there to move
  // the span past them to the packed values; its result is dropped.
  std::span<const std::uint8_t> packed = std::span<const std::uint8_t>(out.bytes()).subspan(1);
  (void)ColumnStats::deserialize(packed);
  const bitpacker::BitUnpacker unpacker(bitpacked.bit_width());
  // The packed values are offsets from the column's minimum, so the bounds given to the bare
  // filters have to be lowered by it too. The reader path takes the bounds as plain values.
  const auto min = bitpacked.stats().min_value;
  std::vector<std::uint32_t> hits;
  for (auto _ : state) {
    if (path == 0) {
      bitpacked.get_row_ids_for_value_range({lo, hi}, {0, kReadRows}, hits);
    } else {
      // The filter works in place and the vector is cut to the kept rows afterwards, so each pass
      // has to restore the full length before decoding. The capacity survives the cut, so later
      // passes don't allocate.
      hits.resize(kReadRows);
      unpacker.get_batch_u32s(0, packed, hits);
      const std::size_t kept =
          path == 1 ? bitpacker::filter_vec_in_place_portable(static_cast<std::uint32_t>(lo - min),
                                                              static_cast<std::uint32_t>(hi - min), 0, hits)
                    : bitpacker::filter_vec_in_place_avx2(static_cast<std::uint32_t>(lo - min),
                                                          static_cast<std::uint32_t>(hi - min), 0, hits);
      hits.resize(kept);
    }
    benchmark::DoNotOptimize(hits.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kReadRows));
}

// ---- 4. optional index ----

struct IndexData {
  OptionalIndex index;
  std::vector<std::uint32_t> rows;
  std::vector<std::uint32_t> ranks;
};

std::map<int, IndexData> g_index_data;

// Builds an index in which each row is present with the given chance, once per density. The
// percentage must leave at least one row present, because the ranks are drawn modulo the number of
// present rows. At 100 every row is present, as a remainder below 100 always passes the test.
const IndexData& index_data(int percent) {
  auto it = g_index_data.find(percent);
  if (it != g_index_data.end()) return it->second;
  std::mt19937_64 rng(percent);
  std::vector<std::uint32_t> present;
  for (std::uint32_t row = 0; row < kIndexRows; ++row) {
    if (static_cast<int>(rng() % 100) < percent) present.push_back(row);
  }
  IndexData data{OptionalIndex::for_test(kIndexRows, present), {}, {}};
  for (std::size_t i = 0; i < kLookups; ++i) {
    // Ranks are asked for any row, present or not, while select needs the rank of a row that
    // exists; hence the two different limits.
    data.rows.push_back(static_cast<std::uint32_t>(rng() % kIndexRows));
    data.ranks.push_back(static_cast<std::uint32_t>(rng() % present.size()));
  }
  return g_index_data.emplace(percent, std::move(data)).first->second;
}

// Operation 0 is rank, 1 is select at random ranks, and 2 is the select cursor. The numbers must
// match the registrations in main.
void bm_index(benchmark::State& state, int percent, int op) {
  const IndexData& data = index_data(percent);
  std::uint64_t sum = 0;
  for (auto _ : state) {
    if (op == 0) {
      for (std::uint32_t row : data.rows) sum += data.index.rank(row);
    } else if (op == 1) {
      for (std::uint32_t rank : data.ranks) sum += data.index.select(rank);
    } else {
      // Each pass starts a new cursor, since the ranks begin again at 0 and only increase within a
      // pass.
      OptionalIndexSelectCursor cursor = data.index.select_cursor();
      const std::uint32_t n = data.index.num_non_nulls();
      const std::uint32_t step = std::max<std::uint32_t>(1, n / static_cast<std::uint32_t>(kLookups));
      for (std::uint32_t rank = 0; rank < n; rank += step) sum += cursor.select(rank);
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kLookups));
}

// ---- 5. writer ----

void fill_writer(ColumnarWriter& writer, std::uint32_t docs, std::uint64_t seed) {
  // The seed decides the whole content: the same seed gives the same documents, and the merge
  // input uses a different one per segment. The draws are made in a fixed order for each document,
  // so adding or moving one changes all values after it.
  std::mt19937_64 rng(seed);
  for (std::uint32_t doc = 0; doc < docs; ++doc) {
    (void)writer.record_numerical(doc, "price", NumericalValue::u64(rng() % 100'000));
    (void)writer.record_numerical(doc, "delta", NumericalValue::i64(static_cast<std::int64_t>(rng() % 2000) - 1000));
    writer.record_datetime(doc, "date", DateTime::from_timestamp_secs(1'700'000'000 + doc));
    static const char* kWords[] = {"red", "green", "blue", "cyan", "magenta", "yellow", "black", "white"};
    writer.record_str(doc, "color", kWords[rng() % 8]);
  }
}

void bm_writer_record(benchmark::State& state) {
  for (auto _ : state) {
    ColumnarWriter writer;
    fill_writer(writer, kWriterDocs, 1);
    benchmark::DoNotOptimize(writer.mem_usage());
  }
  // Four values are recorded for each document, one per column, so an iteration counts 4,000,000
  // items. Change the factor together with fill_writer.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kWriterDocs * 4));
}

void bm_writer_serialize(benchmark::State& state) {
  for (auto _ : state) {
    // Filling the writer is kept out of the timing, so recording, which bm_writer_record measures,
    // doesn't count towards the time to write the file.
    state.PauseTiming();
    ColumnarWriter writer;
    fill_writer(writer, kWriterDocs, 1);
    VecWrite out;
    state.ResumeTiming();
    (void)writer.serialize(kWriterDocs, out);
    benchmark::DoNotOptimize(out.bytes().data());
  }
}

// ---- 6. merge ----

struct MergeData {
  std::vector<ColumnarReader> readers;
  ShuffleMergeOrder shuffle;
};

const MergeData& merge_data() {
  // Built on first use and shared by both merge benchmarks; the static keeps the eight files out
  // of later runs.
  static const MergeData data = [] {
    MergeData d;
    std::mt19937_64 rng(9);
    for (std::uint32_t s = 0; s < kMergeSegments; ++s) {
      ColumnarWriter writer;
      fill_writer(writer, kMergeRows, s + 100);
      VecWrite out;
      (void)writer.serialize(kMergeRows, out);
      d.readers.push_back(*ColumnarReader::open(OwnedBytes::from_vec(std::move(out).into_bytes())));
      // The bitset is laid out by hand: a 4-byte little-endian row count, then whole 64-bit words.
      // For 1,000,000 rows that is 15,625 words, or 125,004 bytes with the header.
      std::vector<std::uint8_t> bytes(4 + 8 * ((kMergeRows + 63) / 64), 0);
      for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(kMergeRows >> (8 * i));
      for (std::uint32_t doc = 0; doc < kMergeRows; ++doc) {
        // A deleted document gets neither an alive bit nor a new row, so the bitset and the row
        // mapping must be filled in the same step. Surviving rows are appended by segment and then
        // by document: document 10 sets bit 2 of byte 5.
        if (rng() % 10 == 0) continue;
        bytes[4 + doc / 8] |= static_cast<std::uint8_t>(1 << (doc % 8));
        d.shuffle.new_row_id_to_old_row_id.push_back({s, doc});
      }
      d.shuffle.alive_bitsets.push_back(*ReadOnlyBitSet::open(OwnedBytes::from_vec(std::move(bytes))));
    }
    return d;
  }();
  return data;
}

void bm_merge(benchmark::State& state, bool shuffled) {
  const MergeData& data = merge_data();
  // The order is prepared before the loop, so its construction isn't part of the merge time.
  const MergeRowOrder order = shuffled ? MergeRowOrder(data.shuffle) : MergeRowOrder(StackMergeOrder::stack(data.readers));
  for (auto _ : state) {
    VecWrite out;
    if (!merge_columnar(data.readers, {}, order, out)) {
      state.SkipWithError("merge failed");
      return;
    }
    benchmark::DoNotOptimize(out.bytes().data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * order.num_rows()));
}

// ---- 7. opening the empty file ----

void bm_open_empty(benchmark::State& state, bool floor) {
  // Nothing is recorded, so the file has rows but no columns. Its first 32 bytes are the
  // dictionary, which the floor case opens alone to show the part of the cost that comes from it.
  ColumnarWriter writer;
  VecWrite out;
  (void)writer.serialize(1000, out);
  const FileSlice file = FileSlice::from(out.bytes());
  const FileSlice table = file.slice_to(32);
  for (auto _ : state) {
    if (floor) {
      auto dictionary = sstable::Dictionary::open<sstable::RangeSSTable>(table);
      benchmark::DoNotOptimize(dictionary);
    } else {
      auto reader = ColumnarReader::open(file);
      benchmark::DoNotOptimize(reader);
    }
  }
}

// Looks results up by the names main registers, so both sets of strings must change together. Rows
// without a positive median are left out, which keeps the table usable when only some benchmarks
// were selected.
void print_summary(const vorbix::bench::MedianCollector& m) {
  std::printf("\n== column store summary (medians) ==\n");
  std::printf("1. writing u64 values, %zu values:\n", kCodecValues);
  for (const char* name : {"sequential", "random20", "constant", "linear_noise"}) {
    const std::string bm = std::string("serialize/") + name;
    const auto it = g_codec_results.find(name);
    if (m.ns(bm) <= 0 || it == g_codec_results.end()) continue;
    std::printf("   %-13s %8.1f MB/s  codec %-15s %6.3f bytes/value\n", name,
                m.counter(bm, "bytes_per_second") / 1e6, codec_name(it->second.first), it->second.second);
  }
  std::printf("2. get_val, %zu reads over %zu rows (ns per read; ratio to the plain array):\n", kLookups, kReadRows);
  for (const char* codec : {"bitpacked", "linear", "blockwise"}) {
    for (int width : {8, 20, 32, 56, 64}) {
      for (const char* order : {"random", "sequential"}) {
        const std::string bm = fmt::format("get_val/{}/w{}/{}", codec, width, order);
        const std::string plain = fmt::format("get_val/plain/w{}/{}", width, order);
        // A median covers one iteration of kLookups reads, so it is divided to get the time per
        // read: 2,000,000 ns becomes 2 ns.
        const double ns = m.ns(bm) / kLookups, plain_ns = m.ns(plain) / kLookups;
        if (ns <= 0 || plain_ns <= 0) continue;
        std::printf("   %-9s w%-2d %-10s %6.2f ns  plain %6.2f ns  ratio %5.2f\n", codec, width, order, ns,
                    plain_ns, ns / plain_ns);
      }
    }
  }
  std::printf("3. value-range lookups over %zu rows (M rows/s):\n", kReadRows);
  for (int width : {8, 16, 32}) {
    const auto rate = [&](const char* path) {
      return m.counter(fmt::format("range/w{}/{}", width, path), "items_per_second") / 1e6;
    };
    const double portable = rate("portable"), avx2 = rate("avx2");
    if (rate("reader") <= 0) continue;
    std::printf("   w%-2d reader %8.1f  portable %8.1f  avx2 %8.1f  avx2/portable %5.2f\n", width,
                rate("reader"), portable, avx2, portable > 0 ? avx2 / portable : 0.0);
  }
  std::printf("4. optional index of %u rows (ns per operation):\n", kIndexRows);
  for (int percent : {1, 8, 50, 100}) {
    const auto per_op = [&](const char* op) { return m.ns(fmt::format("index/{}pct/{}", percent, op)) / kLookups; };
    if (per_op("rank") <= 0) continue;
    std::printf("   %3d%%  rank %6.2f  select %6.2f  cursor %6.2f\n", percent, per_op("rank"),
                per_op("select"), per_op("cursor"));
  }
  if (m.ns("writer/record") > 0) {
    std::printf("5. writer, %u documents x 4 columns: %.1f M values/s recorded, file written in %.1f ms\n",
                kWriterDocs, m.counter("writer/record", "items_per_second") / 1e6, m.ns("writer/serialize") / 1e6);
  }
  if (m.ns("merge/stack") > 0) std::printf("6. merge of %u x %u rows: stacked %.1f M rows/s, shuffled with 10%% deleted %.1f M rows/s\n",
              kMergeSegments, kMergeRows, m.counter("merge/stack", "items_per_second") / 1e6,
              m.counter("merge/shuffled", "items_per_second") / 1e6);
  const double open = m.ns("open/empty_file"), floor = m.ns("open/dictionary_floor");
  if (open > 0 && floor > 0) {
    std::printf("7. opening the empty column file %.0f ns, its dictionary alone %.0f ns: %.2fx the floor\n",
                open, floor, open / floor);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // For benchmarks whose single pass is already long: one iteration, repeated three times for the
  // median. The light ones below instead run for at least 0.1 s in each of five repetitions.
  const auto heavy = [](const std::string& name, auto fn) {
    benchmark::RegisterBenchmark(name.c_str(), fn)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMillisecond);
  };
  const auto light = [](const std::string& name, auto fn) {
    benchmark::RegisterBenchmark(name.c_str(), fn)->MinTime(0.1)->Repetitions(5)->ReportAggregatesOnly(true);
  };
  for (const char* name : {"sequential", "random20", "constant", "linear_noise"}) {
    // The name is captured by value because the lambda runs only later, in RunSpecifiedBenchmarks,
    // when the loop variable is gone. The literal it points to lives for the whole program.
    heavy(std::string("serialize/") + name, [name](benchmark::State& s) { bm_serialize(s, name); });
  }
  const std::pair<const char*, CodecType> codecs[] = {{"bitpacked", CodecType::kBitpacked},
                                                      {"linear", CodecType::kLinear},
                                                      {"blockwise", CodecType::kBlockwiseLinear}};
  for (int width : {8, 20, 32, 56, 64}) {
    for (bool random : {true, false}) {
      const char* order = random ? "random" : "sequential";
      // The plain array is registered once per width and order and serves as the peer of all three
      // codecs.
      light(fmt::format("get_val/plain/w{}/{}", width, order),
            [width, random](benchmark::State& s) { bm_get_val(s, CodecType::kBitpacked, width, random, true); });
      for (const auto& [name, codec] : codecs) {
        light(fmt::format("get_val/{}/w{}/{}", name, width, order), [codec = codec, width, random](benchmark::State& s) {
          bm_get_val(s, codec, width, random, false);
        });
      }
    }
  }
  for (int width : {8, 16, 32}) {
    light(fmt::format("range/w{}/reader", width), [width](benchmark::State& s) { bm_range(s, width, 0); });
    light(fmt::format("range/w{}/portable", width), [width](benchmark::State& s) { bm_range(s, width, 1); });
    // Path 2 calls the AVX2 filter directly, so it is registered only where the check finds
    // support; running it elsewhere would execute instructions the processor lacks.
    if (bitpacker::filter_has_avx2()) {
      light(fmt::format("range/w{}/avx2", width), [width](benchmark::State& s) { bm_range(s, width, 2); });
    }
  }
  for (int percent : {1, 8, 50, 100}) {
    light(fmt::format("index/{}pct/rank", percent), [percent](benchmark::State& s) { bm_index(s, percent, 0); });
    light(fmt::format("index/{}pct/select", percent), [percent](benchmark::State& s) { bm_index(s, percent, 1); });
    light(fmt::format("index/{}pct/cursor", percent), [percent](benchmark::State& s) { bm_index(s, percent, 2); });
  }
  heavy("writer/record", bm_writer_record);
  heavy("writer/serialize", bm_writer_serialize);
  heavy("merge/stack", [](benchmark::State& s) { bm_merge(s, false); });
  heavy("merge/shuffled", [](benchmark::State& s) { bm_merge(s, true); });
  light("open/empty_file", [](benchmark::State& s) { bm_open_empty(s, false); });
  light("open/dictionary_floor", [](benchmark::State& s) { bm_open_empty(s, true); });
  vorbix::bench::MedianCollector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Has to follow the run, which fills both the reporter and g_codec_results.
  print_summary(reporter);
  return 0;
}
