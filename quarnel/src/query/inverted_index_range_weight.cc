// The term dictionary strategy of ranges. Thread-safe (immutable).
#include "quarnel/src/query/inverted_index_range_weight.h"

#include "quarnel/src/query/postings_bit_set.h"
#include "src/util/error.h"

namespace quarnel {
namespace {

fst::KeyBytes key_of(const std::vector<std::uint8_t>& bytes) { return fst::KeyBytes(bytes); }

}  // namespace

std::optional<std::vector<std::uint8_t>> prefix_end(std::span<const std::uint8_t> prefix) {
  std::vector<std::uint8_t> end(prefix.begin(), prefix.end());
  while (!end.empty() && end.back() == 0xFF) end.pop_back();
  if (end.empty()) return std::nullopt;
  // Cannot wrap, since the loop above removed each trailing 0xFF. {0x61, 0xFF} becomes {0x62},
  // while {0xFF, 0xFF} has already returned none.
  ++end.back();
  return end;
}

Result<ConstScorer<BitSetDocSet>> InvertedIndexRangeWeight::specialized_scorer(
    const SegmentReader& reader, float boost) const {
  BitSet docs = BitSet::with_max_value(reader.max_doc());
  VX_ASSIGN_OR_RETURN(std::shared_ptr<const InvertedIndexReader> inverted,
                      reader.inverted_index(field_));
  TermStreamerBuilder builder = inverted->terms().range();
  // A null value means that this side is unbounded, and the builder is then left open there.
  if (const auto* lower = lower_bound_.value()) {
    if (lower_bound_.kind() == BoundKind::kIncluded) {
      builder.ge(key_of(*lower));
    } else {
      builder.gt(key_of(*lower));
    }
  }
  if (const auto* upper = upper_bound_.value()) {
    if (upper_bound_.kind() == BoundKind::kIncluded) {
      builder.le(key_of(*upper));
    } else {
      builder.lt(key_of(*upper));
    }
  }
  VX_ASSIGN_OR_RETURN(TermStreamer stream, std::move(builder).into_stream());
  const std::string& field_name = reader.schema().get_field_name(field_);
  std::uint64_t visited = 0;
  // The limit is tested before the stream moves, so a limit of 0 visits no term and a limit of 3
  // does not read a fourth.
  while (!(limit_ && visited >= *limit_) && stream.advance()) {
    ++visited;
    VX_RETURN_IF_ERROR(insert_term_docs(*inverted, stream.term_info(), field_name, docs));
  }
  // The loop also ends when advance fails, so the status has to be read before the set can count
  // as complete.
  VX_RETURN_IF_ERROR(stream.status());
  return ConstScorer<BitSetDocSet>(BitSetDocSet(std::move(docs)), boost);
}

Result<std::unique_ptr<Scorer>> InvertedIndexRangeWeight::scorer(const SegmentReader& reader,
                                                                 float boost) const {
  VX_ASSIGN_OR_RETURN(ConstScorer<BitSetDocSet> scorer, specialized_scorer(reader, boost));
  return std::make_unique<ConstScorer<BitSetDocSet>>(std::move(scorer));
}

Result<Explanation> InvertedIndexRangeWeight::explain(const SegmentReader& reader,
                                                      DocId doc) const {
  VX_ASSIGN_OR_RETURN(ConstScorer<BitSetDocSet> scorer, specialized_scorer(reader, 1.0f));
  // The position is compared first because a scorer only moves forward. With documents {5, 9},
  // asking for 3 stops at 5 without a seek, and asking for 7 seeks to 9; neither matches.
  if (scorer.doc() > doc || scorer.seek(doc) != doc) return std::unexpected(does_not_match(doc));
  return Explanation("RangeQuery", 1.0f);
}

}  // namespace quarnel
