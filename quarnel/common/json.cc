// The engine's JSON reader, writer and record reader. Pure; thread-safe.
#include "quarnel/common/json.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "quarnel/common/debug_text.h"
#include "quarnel/common/utf8.h"
#include "src/util/coding.h"

namespace quarnel {

// Reads JSON text with a recursive-descent parser, writes it back, and picks the fields of a
// record out of a parsed value. The parser moves one cursor over the text: each parse method
// starts at the first byte of its item and, on success, leaves the cursor just after it. Errors
// travel up as values, and their line and column come from where the cursor stood when fail was
// called. Record reading works on the finished tree instead, so its errors describe fields rather
// than text positions.
std::string JsonError::message() const {
  if (line == 0) return reason;
  return fmt::format("{} at line {} column {}", reason, line, column);
}

std::string JsonError::debug() const {
  if (line == 0) return fmt::format("JsonError {{ reason: {} }}", debug_str(reason));
  return fmt::format("JsonError {{ reason: {}, line: {}, column: {} }}", debug_str(reason), line,
                     column);
}

std::expected<std::string, JsonError> json_write(const OrderedJson& value, int indent) {
  try {
    return value.dump(indent);
  } catch (const std::exception& e) {
    // dump throws on content it can't write, such as a string that isn't valid UTF-8; the
    // exception becomes an error value here.
    return std::unexpected(JsonError::data(e.what()));
  }
}

namespace {

// Holds a view of the text, not a copy, so the text must stay alive while parsing. One instance
// parses one document.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<OrderedJson, JsonError> parse_document() {
    skip_ws();
    auto value = parse_value(0);
    if (!value) return value;
    skip_ws();
    // Anything but whitespace after the first value is an error, so "1 2" fails at the 2.
    if (pos_ < text_.size()) return fail(JsonError::Category::kSyntax, "trailing characters");
    return value;
  }

 private:
  using Result = std::expected<OrderedJson, JsonError>;

  // Finds the position by scanning from the start of the text, a cost paid only on failure.
  // Columns count bytes, not characters.
  std::unexpected<JsonError> fail(JsonError::Category category, std::string reason) const {
    // The position of the offending byte (or of the last byte at the end of the text).
    const std::size_t at = pos_ < text_.size() ? pos_ : text_.size();
    std::size_t line = 1;
    std::size_t column = 0;
    for (std::size_t i = 0; i < at; ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    if (pos_ < text_.size()) ++column;
    return std::unexpected(JsonError{category, std::move(reason), line, column});
  }
  std::unexpected<JsonError> fail_eof(const char* what) const {
    return fail(JsonError::Category::kEof, fmt::format("EOF while parsing {}", what));
  }

  // Accepts only the four whitespace bytes JSON allows; std::isspace would also take form feed and
  // vertical tab.
  void skip_ws() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
      ++pos_;
    }
  }

  bool at_end() const { return pos_ >= text_.size(); }

  // depth counts the containers around this value. Only arrays and objects check it, as scalars
  // don't recurse.
  Result parse_value(std::size_t depth) {
    if (at_end()) return fail_eof("a value");
    const char c = text_[pos_];
    switch (c) {
      case '{': return parse_object(depth);
      case '[': return parse_array(depth);
      case '"': {
        auto text = parse_string();
        if (!text) return std::unexpected(std::move(text).error());
        return OrderedJson(std::move(*text));
      }
      case 't': return parse_literal("true", OrderedJson(true));
      case 'f': return parse_literal("false", OrderedJson(false));
      case 'n': return parse_literal("null", OrderedJson(nullptr));
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
        return fail(JsonError::Category::kSyntax, "expected value");
    }
  }

  // Stops at the first wrong byte, so "nulx" points at the x, while "nul" is reported as an early
  // end. Letters after a complete word are left for the caller to reject.
  Result parse_literal(std::string_view word, OrderedJson value) {
    for (char expected : word) {
      if (at_end()) return fail_eof("a value");
      if (text_[pos_] != expected) return fail(JsonError::Category::kSyntax, "expected ident");
      ++pos_;
    }
    return value;
  }

  // Checks the JSON grammar by hand first, since from_chars accepts forms JSON forbids, such as
  // leading zeros. Conversion then runs over exactly the bytes scanned.
  Result parse_number() {
    const std::size_t start = pos_;
    bool is_float = false;
    if (text_[pos_] == '-') ++pos_;
    if (at_end()) return fail_eof("a value");
    if (text_[pos_] == '0') {
      // A leading zero ends the integer part, so in "01" the 1 is left over and the caller rejects
      // it.
      ++pos_;
    } else if (text_[pos_] >= '1' && text_[pos_] <= '9') {
      while (!at_end() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    } else {
      return fail(JsonError::Category::kSyntax, "invalid number");
    }
    if (!at_end() && text_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (at_end()) return fail_eof("a value");
      if (!std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
        return fail(JsonError::Category::kSyntax, "invalid number");
      }
      while (!at_end() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    }
    if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (at_end()) return fail_eof("a value");
      if (!std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
        return fail(JsonError::Category::kSyntax, "invalid number");
      }
      while (!at_end() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (!is_float) {
      // Negative integers are stored signed and others unsigned, which keeps the full 64-bit range
      // of both.
      if (*first == '-') {
        std::int64_t value = 0;
        auto [ptr, ec] = std::from_chars(first, last, value);
        if (ec == std::errc() && ptr == last) return OrderedJson(value);
      } else {
        std::uint64_t value = 0;
        auto [ptr, ec] = std::from_chars(first, last, value);
        if (ec == std::errc() && ptr == last) return OrderedJson(value);
      }
    }
    // Also reached by integers too large for 64 bits: 18446744073709551616 becomes a double and
    // may lose digits.
    double value = 0;
    auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || ptr != last || !std::isfinite(value)) {
      const std::size_t saved = pos_;
      // Moves the cursor back so that the error for a number such as 1e400 points at its first
      // byte, not past its last.
      pos_ = start;
      auto error = fail(JsonError::Category::kSyntax, "number out of range");
      pos_ = saved;
      return error;
    }
    return OrderedJson(value);
  }

  // Reads exactly four hex digits, shifting by 16 each time: 00e9 gives 14 * 16 + 9 = 233. On a
  // bad digit the cursor stays on it.
  std::expected<std::uint32_t, JsonError> parse_hex4() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail_eof("a string");
      const char c = text_[pos_];
      std::uint32_t digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return fail(JsonError::Category::kSyntax, "invalid escape");
      }
      value = value * 16 + digit;
      ++pos_;
    }
    return value;
  }

  // At an opening quote.
  std::expected<std::string, JsonError> parse_string() {
    ++pos_;
    std::string out;
    // Start of the stretch of plain bytes not yet copied. Each stretch is appended in one go when
    // an escape or the closing quote ends it.
    std::size_t run_start = pos_;
    while (true) {
      if (at_end()) return fail_eof("a string");
      const char c = text_[pos_];
      if (c == '"') {
        out.append(text_.substr(run_start, pos_ - run_start));
        ++pos_;
        break;
      }
      // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
      // text would be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) {
        return fail(JsonError::Category::kSyntax,
                    "control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c != '\\') {
        ++pos_;
        continue;
      }
      out.append(text_.substr(run_start, pos_ - run_start));
      ++pos_;
      if (at_end()) return fail_eof("a string");
      const char e = text_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto cp = parse_hex4();
          if (!cp) return std::unexpected(std::move(cp).error());
          std::uint32_t code = *cp;
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
              return fail(JsonError::Category::kSyntax, "unexpected end of hex escape");
            }
            pos_ += 2;
            auto low = parse_hex4();
            if (!low) return std::unexpected(std::move(low).error());
            if (*low < 0xDC00 || *low > 0xDFFF) {
              return fail(JsonError::Category::kSyntax, "lone leading surrogate in hex escape");
            }
            // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
          } else if (code >= 0xDC00 && code <= 0xDFFF) {
            return fail(JsonError::Category::kSyntax, "lone leading surrogate in hex escape");
          }
          append_utf8(static_cast<char32_t>(code), out);
          break;
        }
        default:
          // The escape letter was already consumed; stepping back makes the error point at it.
          --pos_;
          return fail(JsonError::Category::kSyntax, "invalid escape");
      }
      // The next plain stretch starts after the escape, so the escape's own bytes are never
      // copied.
      run_start = pos_;
    }
    // Raw bytes were copied unchecked, so the finished string is validated as a whole. The cursor
    // is past the closing quote by now, and the error reports that place.
    if (!vorbix::util::is_valid_utf8(out)) {
      return fail(JsonError::Category::kSyntax, "invalid unicode code point");
    }
    return out;
  }

  Result parse_array(std::size_t depth) {
    // Bounds the recursion, and with it stack use, on deeply nested input. The outermost container
    // has depth 0, so exactly kEngineJsonMaxDepth levels are accepted.
    if (depth + 1 > kEngineJsonMaxDepth) {
      return fail(JsonError::Category::kSyntax, "recursion limit exceeded");
    }
    ++pos_;
    OrderedJson array = OrderedJson::array();
    skip_ws();
    if (at_end()) return fail_eof("a list");
    if (text_[pos_] == ']') {
      ++pos_;
      return array;
    }
    while (true) {
      skip_ws();
      auto value = parse_value(depth + 1);
      if (!value) return value;
      array.push_back(std::move(*value));
      skip_ws();
      if (at_end()) return fail_eof("a list");
      const char c = text_[pos_];
      if (c == ',') {
        ++pos_;
        skip_ws();
        // Gives "[1,]" its own message; otherwise parse_value would meet the bracket and say
        // "expected value". If the text ends after the comma, the next round reports the early
        // end.
        if (!at_end() && text_[pos_] == ']') {
          return fail(JsonError::Category::kSyntax, "trailing comma");
        }
        continue;
      }
      if (c == ']') {
        ++pos_;
        return array;
      }
      return fail(JsonError::Category::kSyntax, "expected `,` or `]`");
    }
  }

  Result parse_object(std::size_t depth) {
    if (depth + 1 > kEngineJsonMaxDepth) {
      return fail(JsonError::Category::kSyntax, "recursion limit exceeded");
    }
    ++pos_;
    OrderedJson object = OrderedJson::object();
    skip_ws();
    if (at_end()) return fail_eof("an object");
    if (text_[pos_] == '}') {
      ++pos_;
      return object;
    }
    while (true) {
      skip_ws();
      if (at_end()) return fail_eof("an object");
      if (text_[pos_] != '"') return fail(JsonError::Category::kSyntax, "key must be a string");
      // Remembered so that a duplicate is reported at its opening quote instead of after the key.
      const std::size_t key_pos = pos_;
      auto key = parse_string();
      if (!key) return std::unexpected(std::move(key).error());
      if (object.contains(*key)) {
        pos_ = key_pos;
        return fail(JsonError::Category::kSyntax, fmt::format("duplicate key `{}`", *key));
      }
      skip_ws();
      if (at_end()) return fail_eof("an object");
      if (text_[pos_] != ':') return fail(JsonError::Category::kSyntax, "expected `:`");
      ++pos_;
      skip_ws();
      auto value = parse_value(depth + 1);
      if (!value) return value;
      object.emplace(std::move(*key), std::move(*value));
      skip_ws();
      if (at_end()) return fail_eof("an object");
      const char c = text_[pos_];
      if (c == ',') {
        ++pos_;
        skip_ws();
        if (!at_end() && text_[pos_] == '}') {
          return fail(JsonError::Category::kSyntax, "trailing comma");
        }
        continue;
      }
      if (c == '}') {
        ++pos_;
        return object;
      }
      return fail(JsonError::Category::kSyntax, "expected `,` or `}`");
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// The result owns its strings, so the text need only live until this returns.
std::expected<OrderedJson, JsonError> json_read_strict(std::string_view text) {
  return Parser(text).parse_document();
}

// Names a value's type for error messages. Scalars include their content; containers give only
// their kind, which keeps the message short.
std::string json_kind_text(const OrderedJson& value) {
  switch (value.type()) {
    case OrderedJson::value_t::null: return "null";
    case OrderedJson::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    // Kept apart from the signed case, because values above INT64_MAX would not survive a signed
    // read.
    case OrderedJson::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case OrderedJson::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case OrderedJson::value_t::number_float:
      return fmt::format("floating point `{}`", value.get<double>());
    case OrderedJson::value_t::string:
      return fmt::format("string {}", debug_str(value.get_ref<const std::string&>()));
    case OrderedJson::value_t::array: return "sequence";
    case OrderedJson::value_t::object: return "map";
    default: return "value";
  }
}

// Returns one pointer per entry of keys, in the same order. The pointers refer into value, which
// must outlive them and stay unmodified.
std::expected<std::vector<const OrderedJson*>, JsonError> json_read_record(
    const OrderedJson& value, std::span<const RecordKey> keys, std::string_view record_name,
    bool accept_array) {
  std::vector<const OrderedJson*> found(keys.size(), nullptr);
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t k = 0; k < keys.size(); ++k) {
        // A key that matches no entry is skipped without an error, so records may carry extra
        // fields.
        if (it.key() != keys[k].name) continue;
        if (found[k] != nullptr) {
          return std::unexpected(JsonError::data(fmt::format("duplicate field `{}`", keys[k].name)));
        }
        found[k] = &it.value();
      }
    }
    for (std::size_t k = 0; k < keys.size(); ++k) {
      // A missing optional field stays nullptr. A field present as JSON null has a non-null
      // pointer, so callers can tell the two apart.
      if (found[k] == nullptr && keys[k].required) {
        return std::unexpected(JsonError::data(fmt::format("missing field `{}`", keys[k].name)));
      }
    }
    return found;
  }
  if (accept_array && value.is_array()) {
    // In array form the position alone identifies a field, so the length must match exactly and
    // even optional fields need an element.
    if (value.size() != keys.size()) {
      return std::unexpected(JsonError::data(fmt::format(
          "invalid length {}, expected struct {} with {} elements", value.size(), record_name,
          keys.size())));
    }
    for (std::size_t k = 0; k < keys.size(); ++k) found[k] = &value[k];
    return found;
  }
  // Arrays land here too when accept_array is false, and are described as "sequence".
  return std::unexpected(JsonError::data(
      fmt::format("invalid type: {}, expected struct {}", json_kind_text(value), record_name)));
}

}  // namespace quarnel
