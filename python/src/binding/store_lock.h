// The store's readers-writer lock and the one guard through which it is
// taken from Python-facing code.
// StoreRwLock is thread-safe, phase-fair, not re-entrant and never poisoned.
// A StoreLockGuard belongs to the thread that made it.
#pragma once

#include <optional>
#include <utility>

#include "python/src/binding/borrow.h"
#include "src/util/phase_fair_rwlock.h"

namespace vorbix::py {

enum class LockMode { kShared, kExclusive };

// Any number of shared holders or one exclusive holder. A waiting writer
// holds off new readers, so a stream of searches cannot starve a write; a
// leaving writer lets the readers that waited in before the next writer, so
// writers taking turns (batch writes) cannot starve reads.
using StoreRwLock = util::PhaseFairRwLock;

// Holds a StoreRwLock until it goes away or unlock() is called.
//
// A thread never blocks on the store lock while holding the interpreter
// lock: the holder may be a thread that released the interpreter lock and
// will need it back, and every other Python thread would stall behind the
// wait. While a store lock is held no Python object is made and no Python
// code runs; arguments are converted before and results built after.
class StoreLockGuard {
 public:
  // The caller holds the interpreter lock: try the lock first; when it is
  // taken, release the interpreter lock, block, and take the interpreter
  // lock back once the store lock is held.
  [[nodiscard]] static StoreLockGuard acquire_with_gil(StoreRwLock& lock, LockMode mode);

  // The caller has already released the interpreter lock.
  [[nodiscard]] static StoreLockGuard acquire_without_gil(StoreRwLock& lock, LockMode mode);

  // As acquire_with_gil, for a caller that holds an exclusive borrow of the
  // object: the borrow is given back while the thread waits (another
  // thread's ordinary call must not meet it then) and taken again once the
  // lock is held. When another borrow got in meanwhile, the store lock is
  // released again, RuntimeError "Already borrowed" is raised and nullopt
  // returned.
  [[nodiscard]] static std::optional<StoreLockGuard> acquire_with_gil_borrowed(StoreRwLock& lock,
                                                                               LockMode mode,
                                                                               BorrowGuard& borrow);

  StoreLockGuard(StoreLockGuard&& other) noexcept
      : lock_(std::exchange(other.lock_, nullptr)), mode_(other.mode_) {}
  StoreLockGuard(const StoreLockGuard&) = delete;
  StoreLockGuard& operator=(const StoreLockGuard&) = delete;
  StoreLockGuard& operator=(StoreLockGuard&&) = delete;
  ~StoreLockGuard() { unlock(); }

  LockMode mode() const { return mode_; }
  void unlock();

 private:
  StoreLockGuard(StoreRwLock& lock, LockMode mode) : lock_(&lock), mode_(mode) {}

  StoreRwLock* lock_;
  LockMode mode_;
};

}  // namespace vorbix::py
