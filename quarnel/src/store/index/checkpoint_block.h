// CheckpointBlock: one group of at most 8 contiguous checkpoints of a skip index layer, and its
// serialized form: VInt n, the first checkpoint's document and byte starts, then n pairs of
// (document count, byte count), all in the engine VInt. Plain value; one thread at a time.
// Byte layout: doc/quarnel-store-skip-index.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quarnel/common/io_error.h"
#include "quarnel/src/store/index/checkpoint.h"

namespace quarnel {

class CheckpointBlock {
 public:
  // The most checkpoints a group holds.
  static constexpr std::size_t kMaxCheckpoints = 8;

  CheckpointBlock() { checkpoints_.reserve(16); }

  // Appends the checkpoint; one that does not follow the group's last checkpoint is refused
  // (invalid data) and the group stays as it was.
  [[nodiscard]] io::Result<void> push(const Checkpoint& checkpoint);
  void clear() { checkpoints_.clear(); }
  std::size_t len() const { return checkpoints_.size(); }
  bool is_empty() const { return checkpoints_.empty(); }
  const Checkpoint& get(std::size_t i) const { return checkpoints_[i]; }
  const Checkpoint& last() const { return checkpoints_.back(); }
  // The group's documents: the first start to the last end. The group must not be empty.
  DocRange doc_interval() const {
    return {checkpoints_.front().doc_range.start, checkpoints_.back().doc_range.end};
  }

  // Appends the serialized group. The group must not be empty.
  void serialize(std::vector<std::uint8_t>& out) const;
  // Replaces the group by the one at the front of `data` and advances past it. False, with
  // `data` unchanged and the group empty, for a group that cannot be decoded: cut short, a
  // 32-bit field longer than 5 bytes or above 2^32 - 1, n of 0 or above 8, or ranges that
  // overflow their width.
  [[nodiscard]] bool deserialize(std::span<const std::uint8_t>& data);

 private:
  std::vector<Checkpoint> checkpoints_;
};

}  // namespace quarnel
