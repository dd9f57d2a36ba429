// The seed of a randomized test: VORBIX_TEST_SEED when set, otherwise one taken from the clock;
// printed either way, so that a failing run can be replayed. Test-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vorbix::util {

inline uint64_t test_seed() {
  uint64_t seed = static_cast<uint64_t>(
      std::chrono::system_clock::now().time_since_epoch().count() % 1'000'000'000);
  if (const char* s = std::getenv("VORBIX_TEST_SEED"); s != nullptr && *s != '\0') {
    seed = std::stoull(s);
  }
  std::printf("VORBIX_TEST_SEED=%llu\n", static_cast<unsigned long long>(seed));
  return seed;
}

}  // namespace vorbix::util
