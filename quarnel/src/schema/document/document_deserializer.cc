// Stored-document reading: type codes, payloads, the legacy JSON object and the rebuild of a
// CompactDoc. Pure apart from the caller's input view.
#include "quarnel/src/schema/document/document_deserializer.h"

#include <cstring>
#include <limits>
#include <memory>
#include <variant>

#include <fmt/format.h>

#include "quarnel/common/binary_serializable.h"
#include "quarnel/common/vint.h"
#include "quarnel/src/schema/document/stored_type_code.h"
#include "src/util/coding.h"

namespace quarnel {

namespace {

std::unexpected<DeserializeError> corrupted(io::Error error) {
  return std::unexpected(DeserializeError::from(std::move(error)));
}

std::unexpected<DeserializeError> nesting_too_deep() {
  return corrupted(io::Error::invalid_data(fmt::format(
      "a stored value nests more than {} levels of arrays and objects", kMaxValueNesting)));
}

bool is_json_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the JSON object at the front of the input ends.
struct JsonObjectSpan {
  enum class Outcome {
    kFound,         // `len` bytes through the closing brace; `depth` the deepest nesting
    kNotAnObject,   // the first byte after white space, at `len`, is no '{'
    kUnterminated,  // the input ends inside the object
  };
  Outcome outcome;
  // For kFound this counts from the front of the input, leading white space included, so it is
  // exactly what the reader has to skip.
  std::size_t len = 0;
  // The object itself counts as one: {"a":[1]} has depth 2.
  std::size_t depth = 0;
};

// A small scanner: brace and bracket depth, strings with their escapes. It finds the end of
// the object only; json_parse then judges the bytes.
JsonObjectSpan scan_json_object(std::span<const std::uint8_t> input) {
  std::size_t pos = 0;
  while (pos < input.size() && is_json_space(input[pos])) ++pos;
  // Empty or blank input counts as cut off, which leaves the wording of the error to json_parse.
  if (pos >= input.size()) return {JsonObjectSpan::Outcome::kUnterminated};
  if (input[pos] != '{') return {JsonObjectSpan::Outcome::kNotAnObject, pos};
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  // Starts on the opening brace, which raises depth to 1 at once. The function returns as soon as
  // depth falls to 0, so the decrement below never goes under it.
  for (; pos < input.size(); ++pos) {
    const std::uint8_t c = input[pos];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if (c == '}' || c == ']') {
      // The kind of bracket is not matched, so {] also ends here; json_parse rejects that text
      // afterwards.
      if (--depth == 0) return {JsonObjectSpan::Outcome::kFound, pos + 1, deepest};
    }
  }
  return {JsonObjectSpan::Outcome::kUnterminated};
}

// "line L column C" of the byte at `pos` (both counted from 1).
std::string position_text(std::span<const std::uint8_t> input, std::size_t pos) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < pos; ++i) {
    if (input[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format("line {}, column {}", line, column);
}

std::string_view bytes_as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Stored texts are mostly ASCII: runs of it are checked a word at a time (four words a step
// while they last), and the full check starts at the first word with a byte above 0x7f.
bool is_utf8(std::string_view text) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080u;
  const auto word = [&](std::size_t at) {
    std::uint64_t w;
    // memcpy reads eight bytes from any alignment. Their order within the word does not matter,
    // since the mask looks at the top bit of each.
    std::memcpy(&w, text.data() + at, 8);
    return w;
  };
  std::size_t i = 0;
  while (i + 32 <= text.size() && ((word(i) | word(i + 8) | word(i + 16) | word(i + 24)) & kHighBits) == 0) {
    i += 32;
  }
  while (i + 8 <= text.size() && (word(i) & kHighBits) == 0) i += 8;
  // Cutting at i cannot split a character: everything before it is ASCII, and the bytes of a
  // multi-byte sequence all have the high bit set. For 70 ASCII bytes, i reaches 64 in two steps
  // and the last 6 come here.
  return vorbix::util::is_valid_utf8(text.substr(i));
}

// Adds each pair's value to the document being rebuilt: a leaf straight from the record's
// bytes, an array or object through an OwnedValue tree.
struct CompactDocFieldVisitor : DefaultValueVisitor<std::monostate> {
  CompactDoc& doc;
  Field field;

  CompactDocFieldVisitor(CompactDoc& d, Field f) : doc(d), field(f) {}

  DeserializeResult<std::monostate> add(const ReferenceValueLeaf& leaf) {
    return checked(doc.add_field_value_leaf(field, leaf));
  }
  // Turns a refusal by the document into a read error, since the values came from the record. The
  // text of an InvalidArgument is taken bare, other errors with their full display.
  static DeserializeResult<std::monostate> checked(const Result<void>& added) {
    if (added) return std::monostate();
    const auto* refused = added.error().get_if<QuarnelError::InvalidArgument>();
    return corrupted(io::Error::invalid_data(refused ? refused->text : added.error().display()));
  }

  DeserializeResult<std::monostate> visit_null() { return add(ReferenceValueLeaf::null()); }
  DeserializeResult<std::monostate> visit_string(std::string_view v) {
    return checked(doc.add_field_value(field, TextValue(v)));
  }
  DeserializeResult<std::monostate> visit_u64(std::uint64_t v) { return add(ReferenceValueLeaf::u64(v)); }
  DeserializeResult<std::monostate> visit_i64(std::int64_t v) { return add(ReferenceValueLeaf::i64(v)); }
  DeserializeResult<std::monostate> visit_f64(double v) { return add(ReferenceValueLeaf::f64(v)); }
  DeserializeResult<std::monostate> visit_bool(bool v) { return add(ReferenceValueLeaf::boolean(v)); }
  DeserializeResult<std::monostate> visit_datetime(DateTime v) { return add(ReferenceValueLeaf::date(v)); }
  DeserializeResult<std::monostate> visit_facet(std::string_view v) { return add(ReferenceValueLeaf::facet(v)); }
  DeserializeResult<std::monostate> visit_bytes(std::span<const std::uint8_t> v) {
    return add(ReferenceValueLeaf::bytes(v));
  }
  DeserializeResult<std::monostate> visit_ip_address(Ipv6Addr v) { return add(ReferenceValueLeaf::ip_addr(v)); }
  DeserializeResult<std::monostate> visit_pre_tokenized_string(PreTokenizedString&& v) {
    // The tokens were parsed out of JSON and exist nowhere in the record as such, so the leaf is
    // given the object instead of a view.
    return add(ReferenceValueLeaf::pre_tok_str(std::make_unique<PreTokenizedString>(std::move(v))));
  }
  template <typename Access>
  DeserializeResult<std::monostate> visit_array(Access& access) {
    return add_tree(OwnedValueVisitor().visit_array(access));
  }
  template <typename Access>
  DeserializeResult<std::monostate> visit_object(Access& access) {
    return add_tree(OwnedValueVisitor().visit_object(access));
  }
  DeserializeResult<std::monostate> add_tree(DeserializeResult<OwnedValue> tree) {
    // The tree is finished before the document is touched, so an array or object with an
    // unreadable element adds nothing.
    if (!tree) return std::unexpected(std::move(tree).error());
    return checked(doc.add_field_value(field, *tree));
  }
};

}  // namespace

DeserializeResult<BinaryValueDeserializer> BinaryValueDeserializer::from_reader(
    std::span<const std::uint8_t>& reader, DocStoreVersion version, std::size_t depth) {
  // Only the type code is consumed here. The payload stays at the front of the caller's view until
  // one of the read methods takes it, and since later values follow it directly, a payload left
  // unread would put the next read in the wrong place.
  auto code = binary_deserialize<std::uint8_t>(reader);
  if (!code) return corrupted(std::move(code).error());
  de::ValueType type = de::ValueType::kNull;
  switch (static_cast<StoredTypeCode>(*code)) {
    case StoredTypeCode::kStr: type = de::ValueType::kString; break;
    case StoredTypeCode::kU64: type = de::ValueType::kU64; break;
    case StoredTypeCode::kI64: type = de::ValueType::kI64; break;
    case StoredTypeCode::kFacet: type = de::ValueType::kFacet; break;
    case StoredTypeCode::kBytes: type = de::ValueType::kBytes; break;
    case StoredTypeCode::kDate: type = de::ValueType::kDateTime; break;
    case StoredTypeCode::kF64: type = de::ValueType::kF64; break;
    // The extended code is followed by a second code byte, and one extension is known, so 0x07
    // 0x01 fails here.
    case StoredTypeCode::kExtended: {
      auto extension = binary_deserialize<std::uint8_t>(reader);
      if (!extension) return corrupted(std::move(extension).error());
      if (*extension != static_cast<std::uint8_t>(ExtendedTypeCode::kPreTokStr)) {
        return corrupted(io::Error::invalid_data(
            fmt::format("No extended field type is associated with code {}", *extension)));
      }
      type = de::ValueType::kPreTokStr;
      break;
    }
    case StoredTypeCode::kJsonObject: type = de::ValueType::kJSONObject; break;
    case StoredTypeCode::kBool: type = de::ValueType::kBool; break;
    case StoredTypeCode::kIpAddr: type = de::ValueType::kIpAddr; break;
    case StoredTypeCode::kNull: type = de::ValueType::kNull; break;
    case StoredTypeCode::kArray: type = de::ValueType::kArray; break;
    case StoredTypeCode::kObject: type = de::ValueType::kObject; break;
    default:
      return corrupted(io::Error::invalid_data(
          fmt::format("No field type is associated with code {}", *code)));
  }
  // depth is the number of containers around this value: the outermost has 0, the 256th level has
  // 255 and passes, the next has 256 and is refused. Other types are not checked here, so a null
  // inside 256 arrays is fine. A legacy JSON object is measured later, once its text has been
  // scanned.
  if ((type == de::ValueType::kArray || type == de::ValueType::kObject) &&
      depth >= kMaxValueNesting) {
    return nesting_too_deep();
  }
  return BinaryValueDeserializer(reader, type, version, depth);
}

DeserializeResult<void> BinaryValueDeserializer::validate_type(de::ValueType expected) const {
  // Checked before a byte of the payload is read, so a mismatch leaves the reader where it was.
  if (value_type_ != expected) {
    return std::unexpected(DeserializeError(DeserializeError::TypeMismatch{expected, value_type_}));
  }
  return {};
}

DeserializeResult<std::span<const std::uint8_t>> BinaryValueDeserializer::read_byte_string() {
  // The view's two words are read apart: it was just stored that way.
  std::span<const std::uint8_t> view(reader_->data(), reader_->size());
  // The length is read through the local view, and reader_ is moved only once length and bytes are
  // known to fit, so a failure consumes nothing.
  auto len = VInt::deserialize(view);
  if (!len) return corrupted(std::move(len).error());
  // A length running past the input is damage, never a shorter text.
  if (*len > view.size()) return corrupted(io::Error::unexpected_eof());
  const auto n = static_cast<std::size_t>(*len);
  const std::uint8_t* start = view.data();
  *reader_ = std::span<const std::uint8_t>(start + n, view.size() - n);
  // The result points into the input and is valid only as long as those bytes are.
  return std::span<const std::uint8_t>(start, n);
}

DeserializeResult<std::string_view> BinaryValueDeserializer::read_text() {
  // Kept because read_byte_string has already moved past the text when invalid UTF-8 is found.
  std::span<const std::uint8_t> before = *reader_;
  auto bytes = read_byte_string();
  if (!bytes) return std::unexpected(std::move(bytes).error());
  const std::string_view text = bytes_as_text(*bytes);
  if (!is_utf8(text)) {
    *reader_ = before;
    return corrupted(io::Error::invalid_data(kInvalidUtf8StreamText));
  }
  return text;
}

// Also serves i64 and f64, which are stored as the same eight bytes.
DeserializeResult<std::uint64_t> BinaryValueDeserializer::read_u64() {
  auto value = binary_deserialize<std::uint64_t>(*reader_);
  if (!value) return corrupted(std::move(value).error());
  return *value;
}

DeserializeResult<DateTime> BinaryValueDeserializer::read_datetime() {
  auto raw = binary_deserialize<std::int64_t>(*reader_);
  if (!raw) return corrupted(std::move(raw).error());
  if (version_ == DocStoreVersion::kV1) {
    std::int64_t nanos = 0;
    // Signed overflow would be undefined, so the builtin reports it instead. 1,000,000
    // microseconds become 1,000,000,000 nanoseconds; the largest i64 cannot be multiplied and is
    // an error.
    if (__builtin_mul_overflow(*raw, std::int64_t{1000}, &nanos)) {
      return corrupted(io::Error::invalid_data(fmt::format(
          "the date of {} microseconds is outside the range of date-times", *raw)));
    }
    return DateTime::from_timestamp_nanos(nanos);
  }
  return DateTime::from_timestamp_nanos(*raw);
}

DeserializeResult<Ipv6Addr> BinaryValueDeserializer::read_ip_address() {
  auto value = binary_deserialize<u128>(*reader_);
  if (!value) return corrupted(std::move(value).error());
  return Ipv6Addr::from_u128(*value);
}

DeserializeResult<bool> BinaryValueDeserializer::read_bool() {
  auto value = binary_deserialize<bool>(*reader_);
  if (!value) return corrupted(std::move(value).error());
  return *value;
}

DeserializeResult<PreTokenizedString> BinaryValueDeserializer::read_pre_tokenized_string() {
  auto text = read_text();
  if (!text) return std::unexpected(std::move(text).error());
  auto parsed = PreTokenizedString::from_json(*text);
  if (!parsed) return corrupted(io::Error::other(kPreTokenizedParseFailedText));
  return std::move(*parsed);
}

// The count is only what the record claims and is not compared with the bytes left, so it is no
// measure for reserving memory: a few bytes can announce billions of elements. Too large a count
// ends when the next value finds no input.
DeserializeResult<std::uint64_t> BinaryValueDeserializer::read_count() {
  auto count = VInt::deserialize(*reader_);
  if (!count) return corrupted(std::move(count).error());
  return *count;
}

DeserializeResult<vorbix::util::Json> BinaryValueDeserializer::read_legacy_json_object() {
  const std::span<const std::uint8_t> input = *reader_;
  const JsonObjectSpan span = scan_json_object(input);
  if (span.outcome == JsonObjectSpan::Outcome::kNotAnObject) {
    return std::unexpected(DeserializeError(DeserializeError::Custom{fmt::format(
        "expected a JSON object at {}", position_text(input, span.len))}));
  }
  if (span.outcome == JsonObjectSpan::Outcome::kUnterminated) {
    // The reader's own description of the cut text, with its position.
    auto parsed = vorbix::util::json_parse(bytes_as_text(input));
    // The scan already found the object cut off, so json_parse is expected to fail; the fixed text
    // covers a parser that accepts it.
    return std::unexpected(DeserializeError(DeserializeError::Custom{
        parsed ? std::string("EOF while parsing a JSON object") : parsed.error().message}));
  }
  // Levels around the object plus its own. At the top level, an object holding 256 nested arrays
  // gives 0 + 257 and is refused before json_parse sees it.
  if (depth_ + span.depth > kMaxValueNesting) return nesting_too_deep();
  // Only the object's bytes are passed, or the pair that follows in the record would count as
  // trailing text.
  auto parsed = vorbix::util::json_parse(bytes_as_text(input.first(span.len)));
  if (!parsed) {
    return std::unexpected(DeserializeError(DeserializeError::Custom{parsed.error().message}));
  }
  *reader_ = input.subspan(span.len);
  return std::move(*parsed);
}

DeserializeResult<std::string> BinaryValueDeserializer::deserialize_string() {
  VX_RETURN_IF_ERROR(validate_type(de::ValueType::kString));
  auto text = read_text();
  if (!text) return std::unexpected(std::move(text).error());
  return std::string(*text);
}

DeserializeResult<std::uint64_t> BinaryValueDeserializer::deserialize_u64() {
  VX_RETURN_IF_ERROR(validate_type(de::ValueType::kU64));
  return read_u64();
}

DeserializeResult<std::int64_t> BinaryValueDeserializer::deserialize_i64() {
  VX_RETURN_IF_ERROR(validate_type(de::ValueType::kI64));
  auto value = read_u64();
  if (!value) return std::unexpected(std::move(value).error());
  // The same bits reread as signed: eight bytes of 0xff give -1.
  return static_cast<std::int64_t>(*value);
}

DeserializeResult<double> BinaryValueDeserializer::deserialize_f64() {
  VX_RETURN_IF_ERROR(validate_type(de::ValueType::kF64));
  auto value = read_u64();
  if (!value) return std::unexpected(std::move(value).error());
  // Undoes the order-keeping mapping of stored doubles: 0xbff0000000000000 is read as 1.0.
  return u64_to_f64(*value);
}

DeserializeResult<DateTime> BinaryValueDeserializer::deserialize_datetime() {
  VX_RETURN_IF_ERROR(validate_type(de::ValueType::kDateTime));
  return read_datetime();
}

DeserializeResult<Facet> BinaryValueDeserializer::deserialize_facet() {
  VX_RETURN_IF_ERROR(validate_type(de::ValueType::kFacet));
  auto text = read_text();
  if (!text) return std::unexpected(std::move(text).error());
  // The stored text is already the encoded form, such as a and b joined by a zero byte, and is not
  // parsed as a path again.
  return Facet::from_encoded(std::string(*text));
}

DeserializeResult<std::vector<std::uint8_t>> BinaryValueDeserializer::deserialize_bytes() {
  VX_RETURN_IF_ERROR(validate_type(de::ValueType::kBytes));
  auto bytes = read_byte_string();
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

DeserializeResult<Ipv6Addr> BinaryValueDeserializer::deserialize_ip_address() {
  VX_RETURN_IF_ERROR(validate_type(de::ValueType::kIpAddr));
  return read_ip_address();
}

DeserializeResult<bool> BinaryValueDeserializer::deserialize_bool() {
  VX_RETURN_IF_ERROR(validate_type(de::ValueType::kBool));
  return read_bool();
}

DeserializeResult<PreTokenizedString> BinaryValueDeserializer::deserialize_pre_tokenized_string() {
  VX_RETURN_IF_ERROR(validate_type(de::ValueType::kPreTokStr));
  return read_pre_tokenized_string();
}

DeserializeResult<BinaryDocumentDeserializer> BinaryDocumentDeserializer::from_reader(
    std::span<const std::uint8_t>& reader, DocStoreVersion version) {
  // Counts pairs, not bytes, so nothing here tells where the record ends.
  auto length = VInt::deserialize(reader);
  if (!length) return corrupted(std::move(length).error());
  return BinaryDocumentDeserializer(reader, *length, version);
}

DeserializeResult<CompactDoc> deserialize_compact_doc(std::span<const std::uint8_t> record,
                                                      DocStoreVersion version) {
  // record is this function's own copy of the view, so reading moves it without affecting the
  // caller. Bytes after the last announced pair are not looked at.
  auto pairs = BinaryDocumentDeserializer::from_reader(record, version);
  if (!pairs) return std::unexpected(std::move(pairs).error());
  // Built in place in the result, which is returned without a move.
  DeserializeResult<CompactDoc> result(std::in_place);
  CompactDoc& doc = *result;
  while (true) {
    // Every pair is added as read: a leaf as a view of the record, which the document copies
    // once, and arrays and objects as OwnedValue trees.
    auto more = pairs->next_field_with(
        [&](Field field, BinaryValueDeserializer& value) -> DeserializeResult<void> {
          // The record has four bytes for the field number but the document accepts at most 65535.
          // Checked before the payload is read, so field 65536 adds nothing.
          if (field.field_id() > std::numeric_limits<std::uint16_t>::max()) {
            return corrupted(io::Error::invalid_data(kFieldIdOverflowText));
          }
          auto added = value.deserialize_any(CompactDocFieldVisitor(doc, field));
          if (!added) return std::unexpected(std::move(added).error());
          return {};
        });
    // One bad pair discards the pairs already added, so a caller gets a whole document or none.
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) break;
  }
  return result;
}

}  // namespace quarnel
