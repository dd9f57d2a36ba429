// The kill loop: a child process runs random store writes and reports them over a pipe; the
// parent kills it with SIGKILL (after a random delay, or the child kills itself at a random
// file-system call), reopens the store and checks it against a model of what was acknowledged.
// Environment: VORBIX_SEED (default: a fresh seed, printed), VORBIX_KILL_ITERATIONS
// (default 100). The page cache survives a kill, so this proves that the files of the family
// always agree with each other; power loss is the fault sweep's business.
#include "src/vorb/store/kill_loop.h"

#include <gtest/gtest.h>

#ifndef VORBIX_KILL_CHILD
#error "VORBIX_KILL_CHILD must name the child executable"
#endif

namespace vorbix {
namespace {

TEST(KillLoop, EveryAcknowledgedChangeSurvivesAKill) {
  kill_loop::LoopOptions options;
  options.child = VORBIX_KILL_CHILD;
  kill_loop::run_kill_loop(options);
}

}  // namespace
}  // namespace vorbix
