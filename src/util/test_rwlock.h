// Test-only stand-in for the store's readers-writer lock, for C++ tests that take it the way the
// Python layer does. Thread-safe; writer-preferring like the real one, so that a stream of
// overlapping searches cannot starve the writers (glibc's default prefers readers).
#pragma once

#include <pthread.h>

#include "src/util/error.h"

namespace vorbix::util {

// Meets the Lockable and SharedLockable requirements (std::unique_lock, std::shared_lock).
class TestRwLock {
 public:
  TestRwLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    const int rc = pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
    VX_INVARIANT(rc == 0, "pthread_rwlock_init failed");
  }
  ~TestRwLock() { pthread_rwlock_destroy(&lock_); }
  TestRwLock(const TestRwLock&) = delete;
  TestRwLock& operator=(const TestRwLock&) = delete;

  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

}  // namespace vorbix::util
