// Shared pieces of the benchmarks: a clock, timed medians, medians and percentiles of
// samples, hashed row vectors, the machine description, and the one-line measure format of the side-index
// benchmarks (sparse, multi-vector, edges, compaction) "name value unit | peer value |
// ratio". Single-threaded use.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/util/pool.h"

#ifndef VORBIX_BUILD_FLAGS
#define VORBIX_BUILD_FLAGS "unknown"
#endif

namespace vorbix::side_bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `body` `runs` times and returns the median time in seconds.
template <typename Body>
double median_seconds(int runs, Body&& body) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const Clock::time_point start = Clock::now();
    body();
    times.push_back(seconds_since(start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The sample at fraction `p` of the sorted samples (the nearest rank); 0 when there is none.
// Row i's vector of `dims` components in [-1, 1], from a hash of i (no generator state), so
// that every benchmark and every run writes the same rows.
inline std::vector<float> hashed_vector(uint64_t i, uint32_t dims) {
  std::vector<float> v(dims);
  uint64_t x = i * 0x9E3779B97F4A7C15ull + 7;
  for (uint32_t d = 0; d < dims; ++d) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    v[d] = static_cast<float>(x % 20001) / 10000.0f - 1.0f;
  }
  return v;
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The middle sample (the upper of the two middle ones for an even count); 0 when there is none.
inline double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

inline std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      const auto colon = line.find(':');
      return colon == std::string::npos ? line : line.substr(colon + 2);
    }
  }
  return "unknown";
}

inline void print_header(const char* bench, const std::string& data) {
  std::printf("%s: %s\n", bench, data.c_str());
  std::printf("CPU: %s; hardware threads %u, pool threads %d\nbuild: %s\n", cpu_model().c_str(),
              std::thread::hardware_concurrency(), util::pool_concurrency(), VORBIX_BUILD_FLAGS);
  std::printf("%-52s %14s %-10s | %-34s %14s | %8s\n", "measure", "value", "unit", "peer",
              "peer value", "ratio");
}

// One measure; a negative peer value prints "-" for the peer and the ratio.
inline void print_measure(const std::string& name, double value, const char* unit,
                          const std::string& peer = "-", double peer_value = -1.0,
                          double ratio = -1.0) {
  if (peer_value < 0) {
    std::printf("%-52s %14.3f %-10s | %-34s %14s | %8s\n", name.c_str(), value, unit, "-", "-",
                "-");
  } else {
    std::printf("%-52s %14.3f %-10s | %-34s %14.3f | %8.3f\n", name.c_str(), value, unit,
                peer.c_str(), peer_value, ratio);
  }
  std::fflush(stdout);
}

}  // namespace vorbix::side_bench
