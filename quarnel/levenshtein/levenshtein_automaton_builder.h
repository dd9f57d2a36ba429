// LevenshteinAutomatonBuilder: builds, for one text, the DFA over UTF-8 bytes that accepts the
// keys within `max_distance` edits of the text (insertions, deletions and substitutions of code
// points, and, when asked, adjacent transpositions at cost one: the optimal string alignment
// distance), in whole-word or prefix form. A builder is immutable and safe to share between
// threads. Building one computes the steps common to every text (costly); `shared_builder`
// hands out one per (distance, transposition) for the whole process.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "quarnel/levenshtein/dfa.h"

namespace quarnel::levenshtein {

class ParametricTable;

inline constexpr std::uint8_t kMaxDistance = 2;

class LevenshteinAutomatonBuilder {
 public:
  // `max_distance` at most kMaxDistance (an invariant).
  LevenshteinAutomatonBuilder(std::uint8_t max_distance, bool transposition_cost_one);

  std::uint8_t max_distance() const { return max_distance_; }
  bool transposition_cost_one() const { return transposition_cost_one_; }

  // Keys within the distance of `text`. Bytes that cannot continue valid UTF-8 lead to the dead
  // state. `text` must be valid UTF-8 (an invariant).
  Dfa build_dfa(std::string_view text) const;
  // Keys that begin with a string within the distance of `text`: once a prefix matches, every
  // further byte is accepted.
  Dfa build_prefix_dfa(std::string_view text) const;

  // How many builders this process has constructed (watched by the tests of the shared cells).
  static std::uint64_t builders_constructed();

 private:
  std::uint8_t max_distance_;
  bool transposition_cost_one_;
  // The steps of rows that hold for every text: the costly part, built with the builder.
  std::shared_ptr<const ParametricTable> table_;
};

// The process-wide builder of one (distance, transposition) cell, built by its first user; the
// concurrent first users wait for that one build. `max_distance` at most kMaxDistance.
const LevenshteinAutomatonBuilder& shared_builder(std::uint8_t max_distance,
                                                  bool transposition_cost_one);

}  // namespace quarnel::levenshtein
