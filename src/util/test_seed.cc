// The seed is drawn and printed here so that no test draws its own: a seed that is not printed
// before the test runs is lost with a crash, and one that no variable sets cannot be replayed.
#include "src/util/test_seed.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vorbix::util {

namespace {

constexpr const char* kSeedVariable = "VORBIX_SEED";
// The kill loops' older name for it, still read when the first is unset.
constexpr const char* kOlderSeedVariable = "VORBIX_KILL_SEED";

std::string current_test_name() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return "seed";
  return std::string(info->test_suite_name()) + "." + info->name();
}

std::uint64_t parse_seed(std::string_view text) {
  std::uint64_t seed = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seed);
  if (error != std::errc() || end != text.data() + text.size()) {
    throw std::invalid_argument(std::string(kSeedVariable) + "=" + std::string(text) +
                                " is not a seed (a decimal number)");
  }
  return seed;
}

}  // namespace

std::uint64_t test_seed() {
  const char* given = std::getenv(kSeedVariable);
  if (given == nullptr || *given == '\0') given = std::getenv(kOlderSeedVariable);
  const std::uint64_t seed = given != nullptr && *given != '\0'
                                 ? parse_seed(given)
                                 : static_cast<std::uint64_t>(std::random_device{}());
  std::printf("%s: %s=%llu\n", current_test_name().c_str(), kSeedVariable,
              static_cast<unsigned long long>(seed));
  // Before the test runs: a crash would lose a buffered line.
  std::fflush(stdout);
  return seed;
}

}  // namespace vorbix::util
