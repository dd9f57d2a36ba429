// Test-only name for the store's readers-writer lock, for C++ tests that take it the way the
// Python layer does: the same phase-fair lock, so that neither a stream of overlapping searches
// nor writers taking turns starve the other side.
#pragma once

#include "src/util/phase_fair_rwlock.h"

namespace vorbix::util {

// Meets the Lockable and SharedLockable requirements (std::unique_lock, std::shared_lock).
using TestRwLock = PhaseFairRwLock;

}  // namespace vorbix::util
