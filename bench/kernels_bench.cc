// Distance kernel benchmark: dot_product and l2_distance_squared on every tier
// this processor has and on a plain scalar loop built with the project's flags,
//  1. ns per call with both vectors in L1,
//  2. GB/s for one query scanned against a block several times the last-level
//     cache (a brute-force scan),
//  3. the machine's streaming read bandwidth over the same block,
// then a summary of medians: each tier against the plain loop, and the scan
// against the read bandwidth. Single-threaded.
#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/median_collector.h"
#include "bench/side_bench_common.h"
#include "src/distance/ops.h"
#include "src/distance/tiers.h"
#include "src/util/cpu.h"

namespace {

using vorbix::distance::PairKernel;
using vorbix::distance::Tier;
using vorbix::side_bench::cpu_model;

constexpr int kDims[] = {128, 384, 768, 1536};

// The loop a compiler makes of the obvious code under the project's flags: no
// contraction and no reassociation, so it stays scalar and serial.
__attribute__((noinline)) float plain_dot(const float* a, const float* b, std::size_t n) {
  float s = 0.0f;
  for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

__attribute__((noinline)) float plain_l2(const float* a, const float* b, std::size_t n) {
  float s = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float d = a[i] - b[i];
    s += d * d;
  }
  return s;
}

// A plain streaming read: integer adds reassociate freely, so this loop is
// vectorised and limited by memory, not by arithmetic.
__attribute__((noinline)) uint64_t stream_read_plain(const uint64_t* p, std::size_t n) {
  uint64_t s = 0;
  for (std::size_t i = 0; i < n; ++i) s += p[i];
  return s;
}

// The same read with 32-byte loads and four independent sums, so that the
// read is never limited by the core on a processor that has AVX2.
__attribute__((noinline, target("avx2"))) uint64_t stream_read_avx2(const uint64_t* p,
                                                                    std::size_t n) {
  __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    s0 = _mm256_add_epi64(s0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
    s1 = _mm256_add_epi64(s1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 4)));
    s2 = _mm256_add_epi64(s2, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 8)));
    s3 = _mm256_add_epi64(s3, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 12)));
  }
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes),
                     _mm256_add_epi64(_mm256_add_epi64(s0, s1), _mm256_add_epi64(s2, s3)));
  uint64_t s = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  for (; i < n; ++i) s += p[i];
  return s;
}

uint64_t stream_read(const uint64_t* p, std::size_t n) {
  return vorbix::util::cpu_features().avx2 ? stream_read_avx2(p, n) : stream_read_plain(p, n);
}

struct Variant {
  std::string name;  // "plain", a tier name, or "dispatch" (the public kernel)
  PairKernel dot;
  PairKernel l2;
};

std::vector<Variant> variants(bool with_dispatch) {
  std::vector<Variant> out{{"plain", &plain_dot, &plain_l2}};
  for (auto it = std::rbegin(vorbix::distance::kAllTiers);
       it != std::rend(vorbix::distance::kAllTiers); ++it) {
    if (!vorbix::distance::tier_available(*it, vorbix::util::cpu_features())) continue;
    const auto& k = vorbix::distance::tier_kernels(*it);
    out.push_back(
        {std::string(vorbix::distance::tier_name(*it)), k.dot_product, k.l2_distance_squared});
  }
  if (with_dispatch) {
    out.push_back({"dispatch",
                   [](const float* a, const float* b, std::size_t n) {
                     return vorbix::distance::dot_product(a, b, n);
                   },
                   [](const float* a, const float* b, std::size_t n) {
                     return vorbix::distance::l2_distance_squared(a, b, n);
                   }});
  }
  return out;
}

std::size_t llc_bytes() {
  const long l3 = sysconf(_SC_LEVEL3_CACHE_SIZE);
  if (l3 > 0) return static_cast<std::size_t>(l3);
  const long l2 = sysconf(_SC_LEVEL2_CACHE_SIZE);
  if (l2 > 0) return static_cast<std::size_t>(l2);
  return std::size_t{32} << 20;
}

// Four times the last-level cache, at least 256 MiB and at most 2 GiB.
std::size_t block_bytes() {
  return std::clamp<std::size_t>(4 * llc_bytes(), std::size_t{256} << 20, std::size_t{2} << 30);
}

// Vectors and the scan block start on a cache line, as the index's records
// do, so that no wide load straddles two lines by accident of the allocator.
struct AlignedFree {
  void operator()(float* p) const { ::operator delete[](p, std::align_val_t{64}); }
};
using AlignedFloats = std::unique_ptr<float[], AlignedFree>;

AlignedFloats aligned_floats(std::size_t n) {
  return AlignedFloats(new (std::align_val_t{64}) float[n]);
}

AlignedFloats random_vector(std::size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  AlignedFloats v = aligned_floats(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = normal(rng);
  return v;
}

// The scan block, touched once before any timing so that page faults stay out.
struct Block {
  AlignedFloats data;
  std::size_t floats = 0;
};

Block& block() {
  static Block b = [] {
    Block out;
    out.floats = block_bytes() / sizeof(float);
    out.data = aligned_floats(out.floats);
    const AlignedFloats pattern = random_vector(4096, 7);
    for (std::size_t i = 0; i < out.floats; ++i) out.data[i] = pattern[i % 4096];
    return out;
  }();
  return b;
}

void bench_in_cache(benchmark::State& state, PairKernel kernel, int dims) {
  const AlignedFloats a = random_vector(dims, 1), b = random_vector(dims, 2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(kernel(a.get(), b.get(), dims));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 2 * dims * int64_t(sizeof(float)));
}

void bench_scan(benchmark::State& state, PairKernel kernel, int dims) {
  const Block& blk = block();
  const AlignedFloats q = random_vector(dims, 3);
  const std::size_t rows = blk.floats / dims;
  for (auto _ : state) {
    float acc = 0.0f;
    const float* row = blk.data.get();
    for (std::size_t r = 0; r < rows; ++r, row += dims) acc += kernel(q.get(), row, dims);
    benchmark::DoNotOptimize(acc);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(rows * dims * sizeof(float)));
}

void bench_read(benchmark::State& state) {
  const Block& blk = block();
  const auto* words = reinterpret_cast<const uint64_t*>(blk.data.get());
  const std::size_t n = blk.floats * sizeof(float) / sizeof(uint64_t);
  for (auto _ : state) benchmark::DoNotOptimize(stream_read(words, n));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n * sizeof(uint64_t)));
}

// Median time and bandwidth of one benchmark.
struct Medians {
  const vorbix::bench::MedianCollector& collector;
  double ns(const std::string& name) const { return collector.ns(name); }
  double gbps(const std::string& name) const {
    return collector.counter(name, "bytes_per_second") / 1e9;
  }
};

std::string in_cache_name(const char* kernel, const std::string& variant, int dims) {
  return "l1/" + std::string(kernel) + "/" + variant + "/" + std::to_string(dims);
}
std::string scan_name(const char* kernel, const std::string& variant, int dims) {
  return "scan/" + std::string(kernel) + "/" + variant + "/" + std::to_string(dims);
}

void print_summary(const vorbix::bench::MedianCollector& collector) {
  const Medians m{collector};
  const std::vector<Variant> cached = variants(true);
  const std::vector<Variant> scanned = variants(false);
  const double read = m.gbps("read/stream");
  const Tier chosen = vorbix::distance::active_tier();

  std::printf("\n== Kernel summary (medians) ==\n");
  std::printf("CPU: %s\n", cpu_model().c_str());
  std::printf("features: %s\n", vorbix::util::describe(vorbix::util::cpu_features()).c_str());
  std::printf("chosen tier: %s\n", std::string(vorbix::distance::tier_name(chosen)).c_str());
  std::printf("last-level cache: %zu MiB, scan block: %zu MiB\n", llc_bytes() >> 20,
              block_bytes() >> 20);

  std::printf("\nIn L1: ns per call (speed-up over the plain loop)\n");
  std::printf("%-6s %5s", "kernel", "d");
  for (const Variant& v : cached) std::printf(" %17s", v.name.c_str());
  std::printf("\n");
  for (const char* kernel : {"dot", "l2"}) {
    for (int d : kDims) {
      const double plain = m.ns(in_cache_name(kernel, "plain", d));
      std::printf("%-6s %5d", kernel, d);
      for (const Variant& v : cached) {
        const double ns = m.ns(in_cache_name(kernel, v.name, d));
        if (ns <= 0) {
          std::printf(" %17s", "-");  // filtered out
        } else if (plain <= 0) {
          std::printf(" %9.1f         ", ns);
        } else {
          std::printf(" %9.1f (%5.1fx)", ns, plain / ns);
        }
      }
      std::printf("\n");
    }
  }

  std::printf("\nScan of the block: GB/s (share of the %.1f GB/s streaming read)\n", read);
  std::printf("%-6s %5s", "kernel", "d");
  for (const Variant& v : scanned) std::printf(" %16s", v.name.c_str());
  std::printf("\n");
  for (const char* kernel : {"dot", "l2"}) {
    for (int d : kDims) {
      std::printf("%-6s %5d", kernel, d);
      for (const Variant& v : scanned) {
        const double g = m.gbps(scan_name(kernel, v.name, d));
        if (g <= 0) {
          std::printf(" %16s", "-");
        } else if (read <= 0) {
          std::printf(" %8.2f        ", g);
        } else {
          std::printf(" %8.2f (%4.0f%%)", g, 100.0 * g / read);
        }
      }
      std::printf("\n");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (const Variant& v : variants(true)) {
    for (int d : kDims) {
      benchmark::RegisterBenchmark(in_cache_name("dot", v.name, d).c_str(), bench_in_cache, v.dot,
                                   d)
          ->MinTime(0.1)
          ->Repetitions(5)
          ->ReportAggregatesOnly(true);
      benchmark::RegisterBenchmark(in_cache_name("l2", v.name, d).c_str(), bench_in_cache, v.l2, d)
          ->MinTime(0.1)
          ->Repetitions(5)
          ->ReportAggregatesOnly(true);
    }
  }
  benchmark::RegisterBenchmark("read/stream", bench_read)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(2)
      ->Repetitions(5)
      ->ReportAggregatesOnly(true);
  for (const Variant& v : variants(false)) {
    for (int d : kDims) {
      for (const auto& [kernel, fn] : {std::pair{"dot", v.dot}, std::pair{"l2", v.l2}}) {
        benchmark::RegisterBenchmark(scan_name(kernel, v.name, d).c_str(), bench_scan, fn, d)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->Repetitions(3)
            ->ReportAggregatesOnly(true);
      }
    }
  }
  vorbix::bench::MedianCollector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  print_summary(reporter);
  return 0;
}
