// Store lock and its guard.
// See store_lock.h for the locking rules.
#include "python/src/binding/store_lock.h"

#include <Python.h>

#include "python/src/binding/gil.h"

namespace vorbix::py {

namespace {

void lock_in(StoreRwLock& lock, LockMode mode) {
  mode == LockMode::kExclusive ? lock.lock() : lock.lock_shared();
}

bool try_lock_in(StoreRwLock& lock, LockMode mode) {
  return mode == LockMode::kExclusive ? lock.try_lock() : lock.try_lock_shared();
}

}  // namespace

StoreLockGuard StoreLockGuard::acquire_with_gil(StoreRwLock& lock, LockMode mode) {
  if (!try_lock_in(lock, mode)) {
    // Scoped to this block, so the interpreter lock is back before the guard is returned.
    GilRelease release;
    lock_in(lock, mode);
  }
  return StoreLockGuard(lock, mode);
}

StoreLockGuard StoreLockGuard::acquire_without_gil(StoreRwLock& lock, LockMode mode) {
  lock_in(lock, mode);
  return StoreLockGuard(lock, mode);
}

std::optional<StoreLockGuard> StoreLockGuard::acquire_with_gil_borrowed(StoreRwLock& lock,
                                                                        LockMode mode,
                                                                        BorrowGuard& borrow) {
  // On this path the interpreter lock is never let go, so the borrow can stay in place.
  if (try_lock_in(lock, mode)) return StoreLockGuard(lock, mode);
  // Must come before the release below, which lets other threads run and meet the borrow.
  borrow.drop();
  {
    GilRelease release;
    lock_in(lock, mode);
  }
  StoreLockGuard guard(lock, mode);
  if (!borrow.retake()) {
    // Unlocked before the raise, because raising makes a Python object, which must not happen
    // under the store lock.
    guard.unlock();
    raise_already_borrowed();
    return std::nullopt;
  }
  return guard;
}

void StoreLockGuard::unlock() {
  // Clearing lock_ first makes a repeated call do nothing, so the destructor is harmless after an
  // explicit unlock() or a move.
  StoreRwLock* held = std::exchange(lock_, nullptr);
  if (held == nullptr) return;
  mode_ == LockMode::kExclusive ? held->unlock() : held->unlock_shared();
}

}  // namespace vorbix::py
