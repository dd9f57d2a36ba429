// QueryParserError: why a query string could not become a query, one of 17 variants in a fixed
// order (the order is the variant number), with the display texts that users see. Plain value;
// safe to copy between threads.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <variant>

#include "quarnel/common/base64.h"
#include "quarnel/common/text_values.h"
#include "quarnel/src/schema/facet.h"

namespace quarnel {

// A date value that is not an RFC 3339 date-time with offset, or names an instant outside
// what the engine holds.
struct DateParseError {
  std::string text;
  friend bool operator==(const DateParseError&, const DateParseError&) = default;
};

// An IP address value that is neither an IPv4 nor an IPv6 address.
struct AddrParseError {
  std::string text;
  friend bool operator==(const AddrParseError&, const AddrParseError&) = default;
};

class QueryParserError {
 public:
  struct SyntaxError {
    std::string query;
  };
  struct UnsupportedQuery {
    std::string text;
  };
  struct FieldDoesNotExist {
    std::string field;
  };
  struct ExpectedInt {
    ParseIntError error;
  };
  struct ExpectedBase64 {
    Base64DecodeError error;
  };
  struct ExpectedFloat {
    ParseFloatError error;
  };
  struct ExpectedBool {
    ParseBoolError error;
  };
  struct AllButQueryForbidden {};
  struct NoDefaultFieldDeclared {};
  struct FieldNotIndexed {
    std::string field;
  };
  struct FieldDoesNotHavePositionsIndexed {
    std::string field;
  };
  struct PhrasePrefixRequiresAtLeastTwoTerms {
    std::string phrase;
    std::string tokenizer;
  };
  struct UnknownTokenizer {
    std::string tokenizer;
    std::string field;
  };
  // Kept for callers that reject phrases in range bounds; the parser itself never raises it.
  struct RangeMustNotHavePhrase {};
  struct DateFormatError {
    DateParseError error;
  };
  struct FacetFormatError {
    FacetParseError error;
  };
  struct IpFormatError {
    AddrParseError error;
  };

  // In variant-number order; `kind()` is the index.
  using Value =
      std::variant<SyntaxError, UnsupportedQuery, FieldDoesNotExist, ExpectedInt, ExpectedBase64,
                   ExpectedFloat, ExpectedBool, AllButQueryForbidden, NoDefaultFieldDeclared,
                   FieldNotIndexed, FieldDoesNotHavePositionsIndexed,
                   PhrasePrefixRequiresAtLeastTwoTerms, UnknownTokenizer, RangeMustNotHavePhrase,
                   DateFormatError, FacetFormatError, IpFormatError>;

  enum class Kind : std::size_t {
    kSyntaxError = 0,
    kUnsupportedQuery,
    kFieldDoesNotExist,
    kExpectedInt,
    kExpectedBase64,
    kExpectedFloat,
    kExpectedBool,
    kAllButQueryForbidden,
    kNoDefaultFieldDeclared,
    kFieldNotIndexed,
    kFieldDoesNotHavePositionsIndexed,
    kPhrasePrefixRequiresAtLeastTwoTerms,
    kUnknownTokenizer,
    kRangeMustNotHavePhrase,
    kDateFormatError,
    kFacetFormatError,
    kIpFormatError,
  };

  template <typename T>
    requires std::is_constructible_v<Value, T>
  QueryParserError(T value) : value_(std::move(value)) {}  // NOLINT: each payload is an error

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Value& value() const { return value_; }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }

  // The user-visible text, e.g. "Syntax Error: (" or "Field does not exist: 'title'".
  std::string display() const;

 private:
  Value value_;
};

}  // namespace quarnel
