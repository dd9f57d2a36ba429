// Store lock and its guard.
// See store_lock.h for the locking rules.
#include "python/src/binding/store_lock.h"

#include <Python.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "python/src/binding/gil.h"
#include "src/util/error.h"

namespace vorbix::py {

namespace {

void check(int rc, const char* what) {
  VX_INVARIANT(rc == 0, std::string(what) + ": " + std::strerror(rc));
}

}  // namespace

StoreRwLock::StoreRwLock() {
  pthread_rwlockattr_t attr;
  check(pthread_rwlockattr_init(&attr), "pthread_rwlockattr_init");
  check(pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP),
        "pthread_rwlockattr_setkind_np");
  int rc = pthread_rwlock_init(&lock_, &attr);
  pthread_rwlockattr_destroy(&attr);
  check(rc, "pthread_rwlock_init");
}

StoreRwLock::~StoreRwLock() { pthread_rwlock_destroy(&lock_); }

void StoreRwLock::lock(LockMode mode) {
  int rc =
      mode == LockMode::kExclusive ? pthread_rwlock_wrlock(&lock_) : pthread_rwlock_rdlock(&lock_);
  check(rc, "store lock");
}

bool StoreRwLock::try_lock(LockMode mode) {
  int rc = mode == LockMode::kExclusive ? pthread_rwlock_trywrlock(&lock_)
                                        : pthread_rwlock_tryrdlock(&lock_);
  if (rc == EBUSY) return false;
  check(rc, "store try-lock");
  return true;
}

void StoreRwLock::unlock() { pthread_rwlock_unlock(&lock_); }

StoreLockGuard StoreLockGuard::acquire_with_gil(StoreRwLock& lock, LockMode mode) {
  if (!lock.try_lock(mode)) {
    GilRelease release;
    lock.lock(mode);
  }
  return StoreLockGuard(lock, mode);
}

StoreLockGuard StoreLockGuard::acquire_without_gil(StoreRwLock& lock, LockMode mode) {
  lock.lock(mode);
  return StoreLockGuard(lock, mode);
}

std::optional<StoreLockGuard> StoreLockGuard::acquire_with_gil_borrowed(StoreRwLock& lock,
                                                                        LockMode mode,
                                                                        BorrowGuard& borrow) {
  if (lock.try_lock(mode)) return StoreLockGuard(lock, mode);
  borrow.drop();
  {
    GilRelease release;
    lock.lock(mode);
  }
  StoreLockGuard guard(lock, mode);
  if (!borrow.retake()) {
    guard.unlock();
    raise_already_borrowed();
    return std::nullopt;
  }
  return guard;
}

void StoreLockGuard::unlock() {
  if (lock_ != nullptr) std::exchange(lock_, nullptr)->unlock();
}

}  // namespace vorbix::py
