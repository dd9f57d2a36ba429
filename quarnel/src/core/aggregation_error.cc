// Texts of the aggregation errors. Pure; thread-safe.
#include "quarnel/src/core/aggregation_error.h"

#include <fmt/format.h>

#include "quarnel/common/debug_text.h"
#include "src/util/overloaded.h"

namespace quarnel {

namespace {

using vorbix::util::Overloaded;

// Returns string literals, so the pointer stays valid for the whole program. The switch has no
// default, which lets a compiler warn when a new Kind is left without a name.
const char* kind_name(DateHistogramParseError::Kind kind) {
  switch (kind) {
    case DateHistogramParseError::Kind::kUnitNotRecognized: return "UnitNotRecognized";
    case DateHistogramParseError::Kind::kNumberMissing: return "NumberMissing";
    case DateHistogramParseError::Kind::kUnitMissing: return "UnitMissing";
    case DateHistogramParseError::Kind::kInvalidOffset: return "InvalidOffset";
    case DateHistogramParseError::Kind::kOutOfBounds: return "OutOfBounds";
  }
  // Reached when the value matches no enumerator, for instance one cast from an integer; the
  // function then still returns a valid string.
  return "UnitNotRecognized";
}

}  // namespace

// The kind serves as the tuple's name and the text is its one field, passed through debug_str:
// kUnitMissing with the text 5 gives UnitMissing("5").
std::string DateHistogramParseError::debug() const {
  return debug_tuple(kind_name(kind_), {debug_str(text_)});
}

// One lambda for each alternative of Value, picked by overload resolution on the held type. An
// alternative added to the variant without a lambda here stops the build, as std::visit must be
// callable with every one.
std::string AggregationError::display() const {
  return std::visit(
      Overloaded{
          [](const InternalError& e) { return fmt::format("InternalError: {}", debug_str(e.text)); },
          [](const InvalidRequest& e) {
            return fmt::format("InvalidRequest: {}", debug_str(e.text));
          },
          [](const DateHistogramParseError& e) {
            // The parse error has no display text, so its debug form, such as InvalidOffset("x"),
            // is embedded in the sentence.
            return fmt::format("Date histogram parse error: {}", e.debug());
          },
          [](const MemoryExceeded& e) {
            // Both amounts are ByteCount values, rendered by their own debug(), whereas the bucket
            // counts below are plain integers that fmt prints directly.
            return fmt::format(
                "Aborting aggregation because memory limit was exceeded. Limit: {}, Current: {}",
                e.limit.debug(), e.current.debug());
          },
          [](const BucketLimitExceeded& e) {
            return fmt::format(
                "Aborting aggregation because bucket limit was exceeded. Limit: {}, Current: {}",
                e.limit, e.current);
          }},
      value_);
}

std::string AggregationError::debug() const {
  return std::visit(
      Overloaded{
          [](const InternalError& e) { return debug_tuple("InternalError", {debug_str(e.text)}); },
          [](const InvalidRequest& e) {
            return debug_tuple("InvalidRequest", {debug_str(e.text)});
          },
          [](const DateHistogramParseError& e) {
            // The inner debug() result is already finished text, so it is passed on without
            // debug_str; quoting it again would turn the nested tuple into a string.
            return debug_tuple("DateHistogramParseError", {e.debug()});
          },
          [](const MemoryExceeded& e) {
            return debug_struct("MemoryExceeded",
                                {{"limit", e.limit.debug()}, {"current", e.current.debug()}});
          },
          [](const BucketLimitExceeded& e) {
            // debug_struct takes its field values as text, hence the to_string calls; without
            // debug_str the numbers stay unquoted.
            return debug_struct("BucketLimitExceeded", {{"limit", std::to_string(e.limit)},
                                                        {"current", std::to_string(e.current)}});
          }},
      value_);
}

}  // namespace quarnel
