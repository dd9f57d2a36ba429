// The aggregation error kinds that QuarnelError carries. Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

#include "quarnel/common/byte_count.h"

namespace quarnel {

class DateHistogramParseError {
 public:
  // A new enumerator also needs a case in kind_name, which otherwise falls back to
  // UnitNotRecognized.
  enum class Kind { kUnitNotRecognized, kNumberMissing, kUnitMissing, kInvalidOffset, kOutOfBounds };

  // The text is stored as given; debug() does the escaping when it renders.
  DateHistogramParseError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // UnitNotRecognized("x")
  std::string debug() const;

 private:
  Kind kind_;
  std::string text_;
};

class AggregationError {
 public:
  struct InternalError {
    std::string text;
  };
  struct InvalidRequest {
    std::string text;
  };
  struct MemoryExceeded {
    ByteCount limit;
    ByteCount current;
  };
  struct BucketLimitExceeded {
    std::uint32_t limit = 0;
    std::uint32_t current = 0;
  };
  using Value = std::variant<InternalError, InvalidRequest, DateHistogramParseError,
                             MemoryExceeded, BucketLimitExceeded>;

  // Implicit on purpose of use: a function returning AggregationError can return one of the
  // alternatives directly. The constraint rejects a type the variant cannot take, so
  // is_constructible and overload resolution see the refusal instead of an error in the body.
  template <typename T>
    requires std::is_constructible_v<Value, T>
  AggregationError(T v) : value_(std::move(v)) {}

  // Refers into this object, so it must not outlive the error.
  const Value& value() const { return value_; }
  std::string display() const;
  std::string debug() const;

 private:
  Value value_;
};

}  // namespace quarnel
