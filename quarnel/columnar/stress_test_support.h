// Test support for the column store's randomized tests: the run's seed (VORBIX_TEXT_SEED, or a
// fresh one, printed either way so that a failure can be replayed) and whether the full sweeps
// run (VORBIX_TEXT_STRESS=1) or a sample of them. Read by tests only.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>

namespace quarnel::columnar::testing_support {

inline bool full_stress() {
  const char* value = std::getenv("VORBIX_TEXT_STRESS");
  return value != nullptr && std::string(value) == "1";
}

// The sample size of a sweep: `sample` in the default run, `full` under VORBIX_TEXT_STRESS=1.
inline std::size_t sweep_size(std::size_t sample, std::size_t full) {
  return full_stress() ? full : sample;
}

inline std::uint64_t test_seed(const char* test_name) {
  std::uint64_t seed;
  if (const char* value = std::getenv("VORBIX_TEXT_SEED")) {
    seed = std::strtoull(value, nullptr, 10);
  } else {
    seed = std::random_device()();
  }
  std::cout << test_name << ": seed " << seed << " (VORBIX_TEXT_SEED=" << seed
            << " replays it)" << (full_stress() ? ", full sweep" : ", sampled sweep") << "\n";
  return seed;
}

}  // namespace quarnel::columnar::testing_support
