// A readers-writer lock that lets neither side starve the other: readers and writers take turns
// in phases. Thread-safe; not re-entrant; never poisoned (an exception thrown while it is held
// leaves it free once the holder's guard unlocks it).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vorbix::util {

// Any number of shared holders or one exclusive holder, admitted in phases:
// - a waiting writer holds off readers that arrive after it, so a stream of overlapping readers
//   cannot starve a writer;
// - a writer that leaves admits every reader already waiting, all at once, before the next
//   writer, so writers taking turns cannot starve readers: a reader waits for at most the writer
//   inside and the one that enters next;
// - writers enter in the order they asked.
// Waiting threads block on condition variables; nothing spins. Meets the Lockable and
// SharedLockable requirements (std::unique_lock, std::shared_lock).
class PhaseFairRwLock {
 public:
  PhaseFairRwLock() = default;
  PhaseFairRwLock(const PhaseFairRwLock&) = delete;
  PhaseFairRwLock& operator=(const PhaseFairRwLock&) = delete;

  void lock();
  [[nodiscard]] bool try_lock();
  void unlock();

  void lock_shared();
  [[nodiscard]] bool try_lock_shared();
  void unlock_shared();

  // How many threads wait in each mode now. A snapshot, stale as soon as it returns: for tests
  // that need to know a thread is queued before they go on.
  struct Waiting {
    uint64_t readers = 0;
    uint64_t writers = 0;
  };
  Waiting waiting() const;

 private:
  // Everything below is guarded by mu_.
  mutable std::mutex mu_;
  std::condition_variable readers_cv_;
  std::condition_variable writers_cv_;
  uint64_t active_readers_ = 0;
  bool writer_inside_ = false;
  // Readers queued behind a writer, admitted together when it leaves; the phase counts those
  // admissions, and a waiting reader is in once it has moved on.
  uint64_t waiting_readers_ = 0;
  uint64_t reader_phase_ = 0;
  // Writers queue by ticket: the one holding next_writer_ may enter once no reader is inside.
  uint64_t writer_tickets_ = 0;
  uint64_t next_writer_ = 0;
};

}  // namespace vorbix::util
