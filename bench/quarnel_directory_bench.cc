// Text engine directory benchmark, medians of 5 repetitions, each measure beside its peer or
// floor from the same run:
//  1. map reuse: open_read of a 64 MiB file while an earlier slice lives (a cache hit) against
//     the same call with no live slice (map and unmap each time);
//  2. footer check: open_read of managed files of 4 KiB and 1 GiB with no live slice (only the
//     last 8 + J bytes are read, so the sizes should cost alike);
//  3. commit write: save_metas of a 20-segment meta.json against the same bytes written by hand
//     (write, fdatasync, rename, two folder fsyncs);
//  4. VInt: encode and decode of 10 million values, 80 % below 128, against the foundation's
//     LEB128 writer and reader on the same values.
// Usage: quarnel_directory_bench [--dir D] [benchmark flags]. D defaults to a fresh folder under
// $TMPDIR; the 1 GiB file is sparse.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/median_collector.h"
#include "quarnel/common/binary_serializable.h"
#include "quarnel/common/vint.h"
#include "quarnel/src/directory/footer.h"
#include "quarnel/src/directory/managed_directory.h"
#include "quarnel/src/directory/mmap_directory.h"
#include "quarnel/src/index/index_meta.h"
#include "src/util/coding.h"
#include "src/util/temp_dir.h"

namespace {

using namespace quarnel;

// Folder that holds the test files. main sets it before it makes the files and runs the
// benchmarks, and the helpers below open it or build their paths from it.
std::string g_dir;

// Being noreturn, it lets a caller dereference a result straight after `if (!x) die(...)`: the
// code past the check is reached only with a value present.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "quarnel_directory_bench: %s\n", what.c_str());
  std::exit(1);
}

MmapDirectory open_folder() {
  auto directory = MmapDirectory::open(g_dir);
  if (!directory) die(directory.error().display());
  // `*directory` is an lvalue inside the result wrapper, so a plain return would ask for a copy;
  // std::move hands the object itself to the caller.
  return std::move(*directory);
}

// The folder object made here is a temporary that dies at the end of the statement; what wrap
// receives is its box_clone.
ManagedDirectory open_managed() {
  auto managed = ManagedDirectory::wrap(open_folder().box_clone());
  if (!managed) die(managed.error().display());
  return std::move(*managed);
}

// A file of `size` bytes whose body is sparse, ending in a valid footer.
void make_footered_file(const std::string& name, std::uint64_t size) {
  // The trailer is the JSON, then its length as a 32-bit number, then the magic. That order lets a
  // reader work backwards from the end of the file: the last 8 bytes tell it how many JSON bytes
  // stand before them.
  const std::string json = Footer{kEngineVersion, 0}.to_json();
  VecWrite trailer;
  (void)trailer.write_all(json);
  (void)binary_serialize(static_cast<std::uint32_t>(json.size()), trailer);
  (void)binary_serialize(kFooterMagic, trailer);
  const std::string path = g_dir + "/" + name;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("cannot create " + path);
  // `size` must be at least the trailer's length, because the unsigned subtraction would wrap
  // below zero. With a 100-byte trailer, for example, a 4,096-byte file gets a 3,996-byte body.
  const std::uint64_t body = size - trailer.bytes().size();
  // Growing the empty file leaves the body as a hole that reads as zeros, so the 1 GiB file needs
  // neither the disk space nor the time of a real write.
  if (::ftruncate(fd, static_cast<off_t>(body)) != 0) die("ftruncate");
  // Writing at offset `body` extends the file by exactly the trailer, which brings it to `size`
  // bytes. A short write counts as a failure.
  if (::pwrite(fd, trailer.bytes().data(), trailer.bytes().size(), static_cast<off_t>(body)) !=
      static_cast<ssize_t>(trailer.bytes().size())) {
    die("pwrite");
  }
  ::close(fd);
}

void bench_map_hit(benchmark::State& state) {
  MmapDirectory directory = open_folder();
  // Held until the function returns, so each open in the loop finds a live slice of the same file
  // on the same directory object.
  auto alive = directory.open_read("big.bin");
  if (!alive) die(alive.error().display());
  for (auto _ : state) {
    auto slice = directory.open_read("big.bin");
    benchmark::DoNotOptimize(slice->len());
  }
}

void bench_map_miss(benchmark::State& state) {
  MmapDirectory directory = open_folder();
  for (auto _ : state) {
    // The slice dies at the end of each iteration, inside the timed region, so the next open finds
    // none alive and the unmapping is part of the measure.
    auto slice = directory.open_read("big.bin");
    benchmark::DoNotOptimize(slice->len());
  }
}

// One body serves both file sizes, which keeps the two measures comparable; only `name` differs.
// As in the miss case, the result is dropped on each pass.
void bench_footer(benchmark::State& state, const char* name) {
  ManagedDirectory directory = open_managed();
  for (auto _ : state) {
    auto body = directory.open_read(name);
    if (!body) die(body.error().display());
    benchmark::DoNotOptimize(body->len());
  }
}

IndexMeta twenty_segment_meta(const SegmentMetaInventory& inventory) {
  IndexMeta meta;
  for (int i = 0; i < 20; ++i) {
    SegmentMeta segment = inventory.new_segment_meta(SegmentId::generate_random(), 1000u + i);
    // Seven of the twenty segments (i = 0, 3, 6, 9, 12, 15, 18) carry a delete meta, so the saved
    // text covers segments with and without one.
    meta.segments.push_back(i % 3 == 0 ? segment.with_delete_meta(7, 100u + i) : segment);
  }
  meta.opstamp = 123456;
  return meta;
}

void bench_save_metas(benchmark::State& state) {
  ManagedDirectory directory = open_managed();
  SegmentMetaInventory inventory;
  // Built once outside the loop, so the timing covers save_metas alone and not the making of the
  // segments.
  const IndexMeta meta = twenty_segment_meta(inventory);
  for (auto _ : state) {
    auto saved = save_metas(meta, directory);
    if (!saved) die(saved.error().display());
  }
}

// Syncing the folder itself is what makes a changed entry, such as a rename, durable; syncing a
// file's data does not cover its name.
void fsync_dir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) die("fsync of the folder");
  ::close(fd);
}

// The same bytes by hand: folder fsync, write a temporary, fdatasync, rename, folder fsync.
void bench_save_floor(benchmark::State& state) {
  SegmentMetaInventory inventory;
  // The text is ready before the loop, so the floor times file work only. The segment ids are
  // random, so it matches the text of bench_save_metas in shape, not byte for byte.
  std::string text = *twenty_segment_meta(inventory).to_json_text() + "\n";
  const std::string temp = g_dir + "/.tmpfloor";
  const std::string target = g_dir + "/floor.json";
  for (auto _ : state) {
    fsync_dir(g_dir);
    // O_EXCL demands that the temporary does not exist yet. That holds from one iteration to the
    // next because the rename below moves it away; a leftover in a folder given with --dir would
    // end the run here.
    const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) die("open of the floor's temporary");
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) die("write");
    // The data must reach the disk before the rename, or a crash could leave the final name
    // pointing at incomplete contents.
    if (::fdatasync(fd) != 0) die("fdatasync");
    ::close(fd);
    if (::rename(temp.c_str(), target.c_str()) != 0) die("rename");
    fsync_dir(g_dir);
  }
}

constexpr std::size_t kNumValues = 10'000'000;

// Built on the first call and then shared, so the encoders and decoders on both sides work on
// identical values. The calls stand before the timed loops.
const std::vector<std::uint64_t>& vint_values() {
  static const std::vector<std::uint64_t> values = [] {
    std::mt19937_64 rng(42);
    std::vector<std::uint64_t> v(kNumValues);
    // Eight draws in ten give a value below 128, which fits one byte. The others shift a 64-bit
    // number right by 0 to 49, leaving widths from about 15 to 64 bits and so a spread of longer
    // encodings.
    for (auto& x : v) x = rng() % 10 < 8 ? rng() % 128 : rng() >> (rng() % 50);
    return v;
  }();
  return values;
}

void bench_vint_encode(benchmark::State& state) {
  const auto& values = vint_values();
  std::vector<std::uint8_t> out;
  // Room for three bytes a value. At seven bits a byte the mix averages about two (0.8 x 1 plus
  // 0.2 x roughly 6), so the buffer need not grow in the loop, and clear() keeps its capacity.
  out.reserve(values.size() * 3);
  for (auto _ : state) {
    out.clear();
    for (std::uint64_t v : values) VInt::serialize_into_vec(v, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Yields the items_per_second counter that print_summary reads for the encode and decode pairs.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}

void bench_leb128_encode(benchmark::State& state) {
  const auto& values = vint_values();
  std::vector<std::uint8_t> out;
  out.reserve(values.size() * 3);
  for (auto _ : state) {
    out.clear();
    for (std::uint64_t v : values) vorbix::util::write_varint_u64(out, v);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}

void bench_vint_decode(benchmark::State& state) {
  std::vector<std::uint8_t> encoded;
  for (std::uint64_t v : vint_values()) VInt::serialize_into_vec(v, encoded);
  for (auto _ : state) {
    // A fresh span per iteration restarts at the first byte, since deserialize shortens the span
    // it is given and the loop ends when it is empty.
    std::span<const std::uint8_t> in(encoded);
    // Summing makes each decoded value count, so the compiler cannot drop the work; wrapping past
    // 64 bits does no harm.
    std::uint64_t sum = 0;
    while (!in.empty()) sum += *VInt::deserialize(in);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kNumValues));
}

void bench_leb128_decode(benchmark::State& state) {
  std::vector<std::uint8_t> encoded;
  for (std::uint64_t v : vint_values()) vorbix::util::write_varint_u64(encoded, v);
  for (auto _ : state) {
    vorbix::util::ByteReader reader(encoded);
    std::uint64_t sum = 0;
    while (!reader.at_end()) sum += *reader.read_varint_u64();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kNumValues));
}

// The zero guard is needed here because the arguments of print_pair are computed before print_pair
// can turn a missing figure away.
double ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

// One summary line: both medians and the ratio that the target is about.
void print_pair(const char* measure, const char* unit, double a, double b, const char* verdict,
                double ratio_value, const char* target) {
  // A figure that is not positive marks a benchmark without a result, for instance one left out by
  // a filter flag.
  if (a <= 0 || b <= 0) {
    std::printf("%s: not run\n", measure);
    return;
  }
  std::printf("%s: %.2f %s against %.2f %s: %s %.2fx (target %s)\n", measure, a, unit, b, unit,
              verdict, ratio_value, target);
}

void print_summary(const vorbix::bench::MedianCollector& m) {
  std::printf("\n== quarnel directory summary (medians, folder %s) ==\n", g_dir.c_str());
  // The names must match those registered in main letter for letter. The ratio is turned to suit
  // each sentence: a hit of 2 us against a miss of 50 us prints ratio(50, 2) = 25x.
  const double hit = m.ns("map_reuse/hit_64MiB"), miss = m.ns("map_reuse/miss_64MiB");
  print_pair("map reuse, hit against miss", "us", hit / 1e3, miss / 1e3, "the hit is faster by",
             ratio(miss, hit), ">= 10x");
  const double small = m.ns("footer/open_4KiB"), large = m.ns("footer/open_1GiB");
  print_pair("footer check, 1 GiB against 4 KiB", "us", large / 1e3, small / 1e3,
             "the 1 GiB open takes", ratio(large, small), "<= 1.5x");
  const double save = m.ns("commit/save_metas_20_segments"), floor = m.ns("commit/floor_by_hand");
  print_pair("commit write, save_metas against the floor", "us", save / 1e3, floor / 1e3,
             "save_metas takes", ratio(save, floor), "<= 1.2x");
  // These are rates, where more is better, so the engine's figure goes on top; 400e6 against 200e6
  // values per second prints 2x.
  const double dec = m.counter("vint/decode", "items_per_second");
  const double peer_dec = m.counter("leb128/decode", "items_per_second");
  print_pair("VInt decode against the LEB128 peer", "M values/s", dec / 1e6, peer_dec / 1e6,
             "VInt runs at", ratio(dec, peer_dec), ">= 1x");
  const double enc = m.counter("vint/encode", "items_per_second");
  const double peer_enc = m.counter("leb128/encode", "items_per_second");
  print_pair("VInt encode against the LEB128 peer", "M values/s", enc / 1e6, peer_enc / 1e6,
             "VInt runs at", ratio(enc, peer_enc), "none");
}

}  // namespace

int main(int argc, char** argv) {
  // Declared at the top of main so that a scratch folder object outlives the benchmarks that use
  // its path.
  std::optional<vorbix::util::TempDir> scratch;
  // The bound i + 1 < argc makes sure a value follows; a trailing --dir without one is not matched
  // here.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--dir") == 0) {
      g_dir = argv[i + 1];
      // Closes the gap of two, including the null pointer that ends argv. With argc = 4 and --dir
      // at 1, argv[3] moves to 1 and the null at 4 moves to 2, leaving argc = 2 for the benchmark
      // library.
      for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
      argc -= 2;
      break;
    }
  }
  if (g_dir.empty()) {
    scratch.emplace();
    g_dir = scratch->path();
  }
  benchmark::Initialize(&argc, argv);
  {
    const std::string big = g_dir + "/big.bin";
    const int fd = ::open(big.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<std::uint8_t> block(1 << 20, 0xAB);
    // 64 writes of 1 MiB make the 64 MiB file. Unlike the footered files it has real data
    // throughout.
    for (int i = 0; i < 64; ++i) {
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) die("write");
    }
    ::close(fd);
  }
  make_footered_file("small.idx", 4096);
  make_footered_file("large.idx", std::uint64_t{1} << 30);

  // Returns the registered benchmark so that each line below can still choose its display unit.
  auto add = [](const char* name, auto fn) {
    return benchmark::RegisterBenchmark(name, fn)->Repetitions(5)->ReportAggregatesOnly(true);
  };
  add("map_reuse/hit_64MiB", bench_map_hit)->Unit(benchmark::kMicrosecond);
  add("map_reuse/miss_64MiB", bench_map_miss)->Unit(benchmark::kMicrosecond);
  // The lambda fixes the file name, since a registered function gets only the state.
  add("footer/open_4KiB", [](benchmark::State& s) { bench_footer(s, "small.idx"); })
      ->Unit(benchmark::kMicrosecond);
  add("footer/open_1GiB", [](benchmark::State& s) { bench_footer(s, "large.idx"); })
      ->Unit(benchmark::kMicrosecond);
  add("commit/save_metas_20_segments", bench_save_metas)->Unit(benchmark::kMicrosecond);
  add("commit/floor_by_hand", bench_save_floor)->Unit(benchmark::kMicrosecond);
  add("vint/encode", bench_vint_encode)->Unit(benchmark::kMillisecond);
  add("leb128/encode", bench_leb128_encode)->Unit(benchmark::kMillisecond);
  add("vint/decode", bench_vint_decode)->Unit(benchmark::kMillisecond);
  add("leb128/decode", bench_leb128_decode)->Unit(benchmark::kMillisecond);

  vorbix::bench::MedianCollector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  print_summary(reporter);
  return 0;
}
