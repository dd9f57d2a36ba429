// BP128 benchmark: for every width 0 to 32, pack 128-value blocks and unpack them with the fused
// strict-delta prefix sum (what a postings doc block costs), beside two peers measured in the
// same run over the same blocks: a plain scalar loop over the same lane layout, bit by bit
// (pack; unpack then a separate +1 and prefix-sum loop), and a plain u32 copy loop (the memory
// ceiling). Each measure processes --ints integers (default 10^8; the bit-by-bit peer a tenth
// of that, its rate being per integer) over a working set of 2^20 values, as the median of
// --reps runs (default 3). Targets: unpack+delta at least 4x the plain loop for widths <= 16,
// pack at least 3x the plain loop. Options: --ints=N, --reps=N.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "bench/side_bench_common.h"
#include "quarnel/bitpacker/bp128.h"

namespace {

using quarnel::bitpacker::BlockDecoder;
using quarnel::bitpacker::BlockEncoder;
using quarnel::bitpacker::kBlockLen;

constexpr std::size_t kWorkingSet = 1 << 16;  // values: 256 KiB, and at most as much packed
constexpr std::size_t kBlocks = kWorkingSet / kBlockLen;
int g_reps = 3;
std::uint64_t g_sink = 0;

// The peer: the strict deltas and their width in a plain loop, then the lane layout written
// one bit at a time; reading is the same bits one at a time, then the prefix sum.
unsigned plain_pack(const std::uint32_t* docs, std::uint32_t previous, std::uint32_t* in,
                    std::uint8_t* out) {
  std::uint32_t acc = 0;
  for (unsigned i = 0; i < kBlockLen; ++i) {
    in[i] = docs[i] - previous - 1;
    previous = docs[i];
    acc |= in[i];
  }
  const unsigned w = acc == 0 ? 0 : 32 - __builtin_clz(acc);
  std::memset(out, 0, 16 * w);
  for (unsigned i = 0; i < kBlockLen; ++i) {
    const unsigned lane = i % 4;
    for (unsigned b = 0; b < w; ++b) {
      if (((in[i] >> b) & 1) == 0) continue;
      const unsigned stream_bit = (i / 4) * w + b;
      const unsigned bit = stream_bit % 32;
      out[16 * (stream_bit / 32) + 4 * lane + bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
    }
  }
  return w;
}

void plain_unpack_strict(unsigned w, const std::uint8_t* in, std::uint32_t previous, std::uint32_t* out) {
  for (unsigned i = 0; i < kBlockLen; ++i) {
    const unsigned lane = i % 4;
    std::uint32_t v = 0;
    for (unsigned b = 0; b < w; ++b) {
      const unsigned stream_bit = (i / 4) * w + b;
      const unsigned bit = stream_bit % 32;
      v |= static_cast<std::uint32_t>((in[16 * (stream_bit / 32) + 4 * lane + bit / 8] >> (bit % 8)) & 1) << b;
    }
    out[i] = v;
  }
  for (unsigned i = 0; i < kBlockLen; ++i) out[i] = previous += out[i] + 1;
}

struct Row {
  unsigned width;
  double pack, plain_pack, unpack, plain_unpack, copy;
};

// Integers per second of `passes` passes over the working set.
template <typename F>
double rate(std::uint64_t ints, F&& pass) {
  const std::uint64_t passes = std::max<std::uint64_t>(1, ints / kWorkingSet);
  const double seconds = vorbix::side_bench::median_seconds(g_reps, [&] {
    for (std::uint64_t p = 0; p < passes; ++p) pass();
  });
  return static_cast<double>(passes * kWorkingSet) / seconds;
}

Row measure(unsigned w, std::uint64_t ints) {
  std::mt19937 rng(w);
  // Strictly increasing documents whose strict deltas take exactly w bits.
  std::vector<std::uint32_t> docs(kWorkingSet);
  const std::uint32_t mask = w == 32 ? ~0u : (w == 0 ? 0 : (1u << w) - 1);
  std::uint32_t d = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < kWorkingSet; ++i) {
    const std::uint32_t gap = (i % kBlockLen == 7) ? mask : (rng() & mask);
    docs[i] = d += gap + 1;  // wraps for wide gaps; the deltas still take w bits
  }
  // The blocks back to back, as a term's postings hold them.
  std::vector<std::uint8_t> packed(kBlocks * 16 * 32 + 16);
  std::vector<std::size_t> offsets(kBlocks);
  std::vector<std::uint32_t> previous(kBlocks);
  std::vector<std::uint8_t> widths(kBlocks);
  std::size_t end = 0;
  BlockEncoder encoder;
  for (std::size_t b = 0; b < kBlocks; ++b) {
    previous[b] = b == 0 ? 0xFFFFFFFFu : docs[b * kBlockLen - 1];
    const auto block = encoder.compress_block_strictly_sorted(
        std::span<const std::uint32_t, kBlockLen>(docs.data() + b * kBlockLen, kBlockLen), previous[b]);
    widths[b] = block.num_bits;
    offsets[b] = end;
    std::copy(block.bytes.begin(), block.bytes.end(), packed.begin() + end);
    end += block.bytes.size();
  }
  Row row{w, 0, 0, 0, 0, 0};
  row.pack = rate(ints, [&] {
    for (std::size_t b = 0; b < kBlocks; ++b) {
      const auto block = encoder.compress_block_strictly_sorted(
          std::span<const std::uint32_t, kBlockLen>(docs.data() + b * kBlockLen, kBlockLen), previous[b]);
      g_sink += block.bytes.empty() ? 0 : block.bytes[0];
    }
  });
  std::vector<std::uint32_t> deltas(kBlockLen);
  std::vector<std::uint8_t> plain_out(512);
  row.plain_pack = rate(ints / 10, [&] {
    for (std::size_t b = 0; b < kBlocks; ++b) {
      g_sink += plain_pack(docs.data() + b * kBlockLen, previous[b], deltas.data(), plain_out.data());
      g_sink += plain_out[0];
    }
  });
  for (std::size_t b = 0; b < kBlocks; b += 97) {
    const unsigned plain_w = plain_pack(docs.data() + b * kBlockLen, previous[b], deltas.data(), plain_out.data());
    if (plain_w != widths[b] || !std::equal(plain_out.begin(), plain_out.begin() + 16 * plain_w,
                                            packed.begin() + offsets[b])) {
      std::fprintf(stderr, "width %u: packed bytes differ from the plain loop's\n", w);
      std::exit(1);
    }
  }
  BlockDecoder decoder;
  row.unpack = rate(ints, [&] {
    for (std::size_t b = 0; b < kBlocks; ++b) {
      decoder.uncompress_block_strictly_sorted(
          std::span<const std::uint8_t>(packed.data() + offsets[b], 512), previous[b], widths[b]);
      g_sink += decoder.output(127);
    }
  });
  std::vector<std::uint32_t> out(kBlockLen);
  row.plain_unpack = rate(ints / 10, [&] {
    for (std::size_t b = 0; b < kBlocks; ++b) {
      plain_unpack_strict(w, packed.data() + offsets[b], previous[b], out.data());
      g_sink += out[127];
    }
  });
  // Correctness of the measured decoder against the documents.
  for (std::size_t b = 0; b < kBlocks; b += 97) {
    decoder.uncompress_block_strictly_sorted(
        std::span<const std::uint8_t>(packed.data() + offsets[b], 512), previous[b], widths[b]);
    plain_unpack_strict(w, packed.data() + offsets[b], previous[b], out.data());
    if (!std::equal(out.begin(), out.end(), decoder.full_output()) ||
        !std::equal(out.begin(), out.end(), docs.begin() + b * kBlockLen)) {
      std::fprintf(stderr, "width %u: decoded documents differ\n", w);
      std::exit(1);
    }
  }
  std::vector<std::uint32_t> copy(kWorkingSet);
  row.copy = rate(ints, [&] {
    for (std::size_t i = 0; i < kWorkingSet; ++i) copy[i] = docs[i];
    g_sink += copy[kWorkingSet - 1];
  });
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t ints = 100000000;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--ints=", 7) == 0) ints = std::strtoull(argv[i] + 7, nullptr, 10);
    if (std::strncmp(argv[i], "--reps=", 7) == 0) g_reps = std::atoi(argv[i] + 7);
  }
  std::printf("bp128_bench: %llu integers per measure (the bit-by-bit peer %llu), working set %zu values, median of %d\n",
              static_cast<unsigned long long>(ints), static_cast<unsigned long long>(ints / 10),
              kWorkingSet, g_reps);
  std::printf("CPU: %s\nbuild: %s\n", vorbix::side_bench::cpu_model().c_str(), VORBIX_BUILD_FLAGS);
  std::printf("%5s | %12s %12s %7s | %12s %12s %7s | %12s %9s\n", "width", "pack Mint/s",
              "plain Mint/s", "ratio", "unpack+delta", "plain Mint/s", "ratio", "copy Mint/s",
              "unp/copy");
  double worst_unpack = 1e30, worst_pack = 1e30;
  for (unsigned w = 0; w <= 32; ++w) {
    const Row r = measure(w, ints);
    const double pack_ratio = r.pack / r.plain_pack;
    const double unpack_ratio = r.unpack / r.plain_unpack;
    if (w <= 16) worst_unpack = std::min(worst_unpack, unpack_ratio);
    worst_pack = std::min(worst_pack, pack_ratio);
    std::printf("%5u | %12.1f %12.1f %6.1fx | %12.1f %12.1f %6.1fx | %12.1f %8.2fx\n", w,
                r.pack / 1e6, r.plain_pack / 1e6, pack_ratio, r.unpack / 1e6, r.plain_unpack / 1e6,
                unpack_ratio, r.copy / 1e6, r.unpack / r.copy);
    std::fflush(stdout);
  }
  std::printf("unpack+delta vs plain loop, widths 0-16: worst %.1fx (target >= 4x): %s\n",
              worst_unpack, worst_unpack >= 4 ? "met" : "NOT met");
  std::printf("pack vs plain loop, widths 0-32: worst %.1fx (target >= 3x): %s\n", worst_pack,
              worst_pack >= 3 ? "met" : "NOT met");
  return g_sink == 42 ? 1 : 0;
}
