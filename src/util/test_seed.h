// The seed of a randomized test: one environment variable for every test, so that a run
// replays. Linked into the test programs only (the library and the module read no variable of
// their own). Call it once per test, on the test's thread.
#pragma once

#include <cstdint>

namespace vorbix::util {

// VORBIX_SEED when it is set (a decimal number), otherwise a fresh 32-bit seed; printed on
// stdout at once as "<Suite.Test>: VORBIX_SEED=<seed>", so that a failing run can be replayed
// by setting it. Throws std::invalid_argument when VORBIX_SEED is set to something else, which
// fails the test instead of replaying another run.
std::uint64_t test_seed();

}  // namespace vorbix::util
