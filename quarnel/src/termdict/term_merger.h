// TermMerger: walks the terms of several segments' dictionaries of one field as one ordered
// union, each distinct term once with the (segment ordinal, term ordinal) of every segment that
// holds it, in segment order. A source whose FST turned out damaged ends early; status() then
// reports it instead of a clean end. Belongs to one merge thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "quarnel/common/io_error.h"
#include "quarnel/fst/op_builder.h"
#include "quarnel/src/termdict/fst_termdict/term_dictionary.h"
#include "quarnel/src/termdict/term_info.h"

namespace quarnel {

class TermMerger {
 public:
  // Stream i belongs to segment ordinal i; each is taken from its first term.
  explicit TermMerger(std::vector<TermStreamer> streams);

  // Moves to the next distinct term; false once every stream is exhausted (or has failed:
  // check status()).
  bool advance();
  // The current term's bytes.
  std::span<const std::uint8_t> key() const { return current_key_; }
  // (segment ordinal, term ordinal) of each segment holding the current term, by segment.
  std::span<const std::pair<std::size_t, std::uint64_t>> matching_segments() const {
    return current_segment_and_term_ordinals_;
  }
  // (segment ordinal, TermInfo) pairs of the current term, or a damaged term info's error.
  [[nodiscard]] io::Result<std::vector<std::pair<std::size_t, TermInfo>>>
  current_segment_ords_and_term_infos() const;
  // Success, or the error that ended a source stream early.
  [[nodiscard]] io::Result<void> status() const { return union_.status(); }

 private:
  static fst::Union make_union(std::vector<TermStreamer>& streams);

  std::vector<TermDictionary> dictionaries_;
  fst::Union union_;
  std::vector<std::uint8_t> current_key_;
  std::vector<std::pair<std::size_t, std::uint64_t>> current_segment_and_term_ordinals_;
};

}  // namespace quarnel
