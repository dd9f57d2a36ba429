// Borrow flag guards.
// Called with the interpreter lock held.
#include "python/src/binding/borrow.h"

#include <Python.h>

#include "python/src/binding/errors.h"

namespace vorbix::py {

void raise_already_borrowed() { raise(PyExc_RuntimeError, "Already borrowed"); }

// Leaves the flag untouched and sets no exception on failure, which retake() relies on; acquire()
// raises instead.
bool BorrowGuard::try_take(BorrowFlag& flag, Borrow mode) {
  if (mode == Borrow::kExclusive) {
    if (flag.state != 0) return false;
    flag.state = -1;
    return true;
  }
  if (flag.state < 0) return false;
  ++flag.state;
  return true;
}

std::optional<BorrowGuard> BorrowGuard::acquire(BorrowFlag& flag, Borrow mode) {
  if (!try_take(flag, mode)) {
    raise_already_borrowed();
    return std::nullopt;
  }
  return BorrowGuard(flag, mode);
}

void BorrowGuard::drop() {
  // A moved-from guard has no flag and a dropped one is not held, so the destructor cannot return
  // a borrow twice.
  if (flag_ == nullptr || !held_) return;
  if (mode_ == Borrow::kExclusive) {
    flag_->state = 0;
  } else {
    --flag_->state;
  }
  held_ = false;
}

bool BorrowGuard::retake() {
  if (flag_ == nullptr) return false;
  if (held_) return true;
  // Asks for the original mode again, so a shared guard fails only against an exclusive borrow.
  held_ = try_take(*flag_, mode_);
  return held_;
}

}  // namespace vorbix::py
