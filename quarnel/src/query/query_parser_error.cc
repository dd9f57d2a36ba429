// The display texts of the query parser's errors.
#include "quarnel/src/query/query_parser_error.h"

#include <fmt/format.h>

#include "quarnel/common/debug_text.h"

namespace quarnel {

namespace {

// Turns the payload held by a QueryParserError into the sentence a user sees. display() visits the
// variant with this functor, and overload resolution picks the text by payload type. An
// alternative added to the variant needs an operator here, or std::visit doesn't compile.
struct Display {
  std::string operator()(const QueryParserError::SyntaxError& e) const {
    return "Syntax Error: " + e.query;
  }
  std::string operator()(const QueryParserError::UnsupportedQuery& e) const {
    return "Unsupported query: " + e.text;
  }
  std::string operator()(const QueryParserError::FieldDoesNotExist& e) const {
    return fmt::format("Field does not exist: '{}'", e.field);
  }
  // The nested error appears in its debug form, e.g. 'ParseIntError { kind: InvalidDigit }'; the
  // rejected value itself isn't part of the message.
  std::string operator()(const QueryParserError::ExpectedInt& e) const {
    return fmt::format("Expected a valid integer: '{}'", e.error.debug());
  }
  std::string operator()(const QueryParserError::ExpectedBase64& e) const {
    return fmt::format("Expected base64: '{}'", e.error.debug());
  }
  std::string operator()(const QueryParserError::ExpectedFloat& e) const {
    return fmt::format("Expected a float value: '{}'", e.error.debug());
  }
  std::string operator()(const QueryParserError::ExpectedBool& e) const {
    return fmt::format("Expected a bool value: '{}'", e.error.debug());
  }
  std::string operator()(const QueryParserError::AllButQueryForbidden&) const {
    return "Invalid query: Only excluding terms given";
  }
  std::string operator()(const QueryParserError::NoDefaultFieldDeclared&) const {
    return "No default field declared and no field specified in query";
  }
  // The field name goes in unescaped between single quotes, unlike the names passed through
  // debug_str below.
  std::string operator()(const QueryParserError::FieldNotIndexed& e) const {
    return fmt::format("The field '{}' is not declared as indexed", e.field);
  }
  std::string operator()(const QueryParserError::FieldDoesNotHavePositionsIndexed& e) const {
    return fmt::format("The field '{}' does not have positions indexed", e.field);
  }
  // debug_str adds its own double quotes and escapes, so the phrase hello prints as '"hello"' with
  // both kinds of quotes.
  std::string operator()(const QueryParserError::PhrasePrefixRequiresAtLeastTwoTerms& e) const {
    return fmt::format(
        "The phrase '{}' does not produce at least two terms using the tokenizer '{}'",
        debug_str(e.phrase), debug_str(e.tokenizer));
  }
  std::string operator()(const QueryParserError::UnknownTokenizer& e) const {
    return fmt::format("The tokenizer '{}' for the field '{}' is unknown", debug_str(e.tokenizer),
                       debug_str(e.field));
  }
  std::string operator()(const QueryParserError::RangeMustNotHavePhrase&) const {
    return "A range query cannot have a phrase as one of the bounds";
  }
  // The payload keeps the rejected text, but the message leaves it out; a caller that wants it
  // reads it through get_if.
  std::string operator()(const QueryParserError::DateFormatError&) const {
    return "The date field has an invalid format";
  }
  // The facet error writes a whole sentence of its own, which is appended after the prefix.
  std::string operator()(const QueryParserError::FacetFormatError& e) const {
    return "The facet field is malformed: " + e.error.display();
  }
  std::string operator()(const QueryParserError::IpFormatError&) const {
    return "The ip field is malformed: invalid IP address syntax";
  }
};

}  // namespace

std::string QueryParserError::display() const { return std::visit(Display{}, value_); }

}  // namespace quarnel
