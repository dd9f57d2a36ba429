// One FST node decoded in place from the FST's bytes, and checked once when decoded: its state
// address lies in the node area, its pack sizes and transition count are possible, its bytes lie
// inside the node area, and every target is the empty final node or lies strictly below the
// node, so every walk over decoded nodes stays inside the bytes and ends. Damaged nodes do not
// decode. A Node is a small value that borrows the bytes; safe to read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "quarnel/fst/types.h"

namespace quarnel::fst {

class Node {
 public:
  enum class Kind : std::uint8_t { kEmptyFinal, kOneTransNext, kOneTrans, kAnyTrans };

  // The node at `addr` of the FST bytes `data` (header and trailer included) of format
  // `version`, or nothing when those bytes are not a valid node.
  static std::optional<Node> decode(std::span<const std::uint8_t> data, std::uint64_t version,
                                    CompiledAddr addr);

  Kind kind() const { return kind_; }
  CompiledAddr addr() const { return start_; }
  // The address of the node's lowest byte.
  std::size_t end() const { return end_; }
  bool is_final() const { return is_final_; }
  Output final_output() const { return final_output_; }
  // Number of transitions, 0 to 256.
  std::size_t len() const { return ntrans_; }
  bool is_empty() const { return ntrans_ == 0; }
  // Pack sizes: transition (target) size in the high nibble, output size in the low one.
  std::uint8_t sizes() const { return static_cast<std::uint8_t>(tsize_ << 4 | osize_); }
  bool has_transition_index() const { return has_index_; }

  // The number of the transition whose input is `b`. Nodes with an index read it; others compare
  // their inputs, up to 32 of them with SSE2.
  std::optional<std::size_t> find_input(std::uint8_t b) const;
  // The same answer by a plain scan from the lowest input byte; for tests of the fast path.
  std::optional<std::size_t> find_input_scalar(std::uint8_t b) const;

  // Transition i, 0 being the smallest input; i < len().
  Transition transition(std::size_t i) const {
    return {transition_input(i), transition_output(i), transition_addr(i)};
  }
  std::uint8_t transition_input(std::size_t i) const;
  Output transition_output(std::size_t i) const;
  CompiledAddr transition_addr(std::size_t i) const;

 private:
  Node() = default;

  bool decode_one_trans_next(std::uint8_t state);
  bool decode_one_trans(std::uint8_t state);
  bool decode_any_trans(std::uint8_t state, std::uint64_t version);
  // Every stored target is 0 or in [16, end).
  bool targets_in_range() const;
  CompiledAddr target_of_delta(std::uint64_t delta) const {
    return delta == 0 ? kEmptyAddress : end_ - delta;
  }
  // AnyTrans positions: the inputs, target deltas and outputs, transition 0 highest.
  std::size_t inputs_base() const { return sizes_pos_ - index_len() - ntrans_; }
  std::size_t index_len() const { return has_index_ ? 256 : 0; }

  const std::uint8_t* data_ = nullptr;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::size_t sizes_pos_ = 0;  // AnyTrans: the position of the pack sizes byte
  Output final_output_ = 0;
  // One-transition nodes keep their transition.
  Output one_out_ = 0;
  CompiledAddr one_addr_ = kEmptyAddress;
  std::uint16_t ntrans_ = 0;
  std::uint8_t one_inp_ = 0;
  std::uint8_t tsize_ = 0;
  std::uint8_t osize_ = 0;
  Kind kind_ = Kind::kEmptyFinal;
  bool is_final_ = true;
  bool has_index_ = false;
};

}  // namespace quarnel::fst
