// Test support for the column store's randomized tests: the run's seed (VORBIX_SEED, or a fresh
// one, printed either way so that a failure can be replayed) and whether the full sweeps run
// (VORBIX_TEXT_STRESS=1) or a sample of them. Read by tests only.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

#include "src/util/test_seed.h"

namespace quarnel::columnar::testing_support {

inline bool full_stress() {
  const char* value = std::getenv("VORBIX_TEXT_STRESS");
  return value != nullptr && std::string(value) == "1";
}

// The sample size of a sweep: `sample` in the default run, `full` under VORBIX_TEXT_STRESS=1.
inline std::size_t sweep_size(std::size_t sample, std::size_t full) {
  return full_stress() ? full : sample;
}

// The test's seed (printed by vorbix::util::test_seed) and the sweep it runs.
inline std::uint64_t test_seed() {
  const std::uint64_t seed = vorbix::util::test_seed();
  std::cout << (full_stress() ? "full sweep" : "sampled sweep") << "\n";
  return seed;
}

}  // namespace quarnel::columnar::testing_support
