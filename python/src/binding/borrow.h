// The borrow flag of a Python object: shared borrows for ordinary methods,
// an exclusive borrow for the few entries that must not overlap a running
// method of the same object.
// The flag is touched only with the interpreter lock held, so it needs no
// atomics; a method that releases the interpreter lock keeps its borrow.
#pragma once

#include <optional>
#include <utility>

namespace vorbix::py {

enum class Borrow { kShared, kExclusive };

// > 0: that many shared borrows; -1: one exclusive borrow; 0: free.
struct BorrowFlag {
  int state = 0;
};

// One borrow of a flag, returned when the guard goes away.
class BorrowGuard {
 public:
  // Takes the borrow, or raises RuntimeError "Already borrowed" (an
  // exclusive borrow meets any other borrow; a shared one meets an exclusive
  // one) and returns nullopt.
  static std::optional<BorrowGuard> acquire(BorrowFlag& flag, Borrow mode);

  BorrowGuard(BorrowGuard&& other) noexcept
      : flag_(std::exchange(other.flag_, nullptr)), mode_(other.mode_) {}
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;
  BorrowGuard& operator=(BorrowGuard&&) = delete;
  ~BorrowGuard() { drop(); }

  Borrow mode() const { return mode_; }
  bool held() const { return flag_ != nullptr && held_; }

  // Gives the borrow back early (before waiting with the interpreter lock
  // released) and takes it again afterwards. retake() returns false, with no
  // exception set, when another borrow got in between.
  void drop();
  [[nodiscard]] bool retake();

 private:
  BorrowGuard(BorrowFlag& flag, Borrow mode) : flag_(&flag), mode_(mode) {}
  static bool try_take(BorrowFlag& flag, Borrow mode);

  BorrowFlag* flag_;
  Borrow mode_;
  bool held_ = true;
};

// Raises RuntimeError "Already borrowed".
void raise_already_borrowed();

}  // namespace vorbix::py
