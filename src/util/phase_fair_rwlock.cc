// The phase-fair readers-writer lock; see phase_fair_rwlock.h.
// Notifications are sent with mu_ held: a thread woken by one may destroy the lock as soon as it
// has taken and left it, and must not find a notify still running on it.
#include "src/util/phase_fair_rwlock.h"

namespace vorbix::util {

void PhaseFairRwLock::lock() {
  std::unique_lock guard(mu_);
  const uint64_t ticket = writer_tickets_++;
  writers_cv_.wait(guard, [&] {
    return next_writer_ == ticket && !writer_inside_ && active_readers_ == 0;
  });
  writer_inside_ = true;
  ++next_writer_;
}

bool PhaseFairRwLock::try_lock() {
  std::lock_guard guard(mu_);
  if (writer_inside_ || active_readers_ != 0 || writer_tickets_ != next_writer_) return false;
  writer_inside_ = true;
  ++writer_tickets_;
  ++next_writer_;
  return true;
}

void PhaseFairRwLock::unlock() {
  std::lock_guard guard(mu_);
  writer_inside_ = false;
  if (waiting_readers_ != 0) {
    // The readers' phase: each is counted in here on its behalf, so no writer can slip in
    // before they wake. The next writer waits for them to leave.
    active_readers_ += waiting_readers_;
    waiting_readers_ = 0;
    ++reader_phase_;
    readers_cv_.notify_all();
  } else if (writer_tickets_ != next_writer_) {
    writers_cv_.notify_all();
  }
}

void PhaseFairRwLock::lock_shared() {
  std::unique_lock guard(mu_);
  if (!writer_inside_ && writer_tickets_ == next_writer_) {
    ++active_readers_;
    return;
  }
  // A writer is inside or queued: wait for the phase that the next leaving writer opens.
  ++waiting_readers_;
  const uint64_t phase = reader_phase_;
  readers_cv_.wait(guard, [&] { return reader_phase_ != phase; });
}

bool PhaseFairRwLock::try_lock_shared() {
  std::lock_guard guard(mu_);
  if (writer_inside_ || writer_tickets_ != next_writer_) return false;
  ++active_readers_;
  return true;
}

void PhaseFairRwLock::unlock_shared() {
  std::lock_guard guard(mu_);
  if (--active_readers_ == 0 && writer_tickets_ != next_writer_) writers_cv_.notify_all();
}

PhaseFairRwLock::Waiting PhaseFairRwLock::waiting() const {
  std::lock_guard guard(mu_);
  return Waiting{waiting_readers_, writer_tickets_ - next_writer_};
}

}  // namespace vorbix::util
