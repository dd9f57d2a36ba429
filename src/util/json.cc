// JSON helpers over nlohmann::json: a non-throwing parser with a depth bound,
// normalisation of number kinds, kind-strict equality and the writers.
// Pure functions; safe from any thread on values nobody is changing.
#include "src/util/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "src/util/coding.h"
#include "src/util/json_cursor.h"

namespace vorbix::util {
namespace {

// nlohmann's messages start with "[json.exception.parse_error.101] "; the id
// means nothing to our callers.
std::string strip_exception_id(const char* what) {
  std::string_view text(what);
  if (text.starts_with("[json.exception.")) {
    if (auto close = text.find("] "); close != std::string_view::npos) {
      text.remove_prefix(close + 2);
    }
  }
  return std::string(text);
}

// The nesting depth of the text's arrays and objects, scanned without
// recursion. Returns the offset of the first bracket that goes deeper than
// `limit`, or npos. Malformed text is left for the parser to report.
std::size_t find_excess_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return i;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return std::string_view::npos;
}

struct DuplicateKey {
  std::string key;
};

// Number kinds of the system: a non-negative integer is one kind however it
// is held.
enum class Kind { kNull, kBool, kNonNegative, kNegative, kFloat, kString, kArray, kObject, kOther };

Kind kind_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return Kind::kNull;
    case Json::value_t::boolean:
      return Kind::kBool;
    case Json::value_t::number_unsigned:
      return Kind::kNonNegative;
    case Json::value_t::number_integer:
      return v.get<int64_t>() < 0 ? Kind::kNegative : Kind::kNonNegative;
    case Json::value_t::number_float:
      return Kind::kFloat;
    case Json::value_t::string:
      return Kind::kString;
    case Json::value_t::array:
      return Kind::kArray;
    case Json::value_t::object:
      return Kind::kObject;
    default:
      return Kind::kOther;
  }
}

uint64_t as_unsigned(const Json& v) {
  return v.is_number_unsigned() ? v.get<uint64_t>() : static_cast<uint64_t>(v.get<int64_t>());
}

// The written form of a finite double: the shortest text that reads back to the same double;
// integral values keep ".0" so that they read back as floats; exponents are written without a
// plus sign or leading zeros (1e20, 1e-7).
class FloatText {
 public:
  explicit FloatText(double value) {
    char digits[40];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    const std::string_view text(digits, static_cast<std::size_t>(end - digits));
    const auto e = text.find('e');
    if (e == std::string_view::npos) {
      append(text);
      if (text.find('.') == std::string_view::npos) append(".0");
      return;
    }
    append(text.substr(0, e + 1));
    std::string_view exponent = text.substr(e + 1);
    if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) {
      if (exponent.front() == '-') append("-");
      exponent.remove_prefix(1);
    }
    while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
    append(exponent);
  }
  std::string_view view() const { return {buf_, size_}; }

 private:
  void append(std::string_view part) {
    std::copy(part.begin(), part.end(), buf_ + size_);
    size_ += part.size();
  }
  char buf_[48];
  std::size_t size_ = 0;
};

// The writer. Recursion is bounded by kJsonMaxDepth.
class Writer {
 public:
  explicit Writer(int indent) : indent_(indent) {}

  std::expected<void, JsonError> write(const Json& v, std::size_t depth) {
    switch (v.type()) {
      case Json::value_t::null:
        out_ += "null";
        return {};
      case Json::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        return {};
      case Json::value_t::number_unsigned:
        append_number(v.get<uint64_t>());
        return {};
      case Json::value_t::number_integer:
        append_number(v.get<int64_t>());
        return {};
      case Json::value_t::number_float:
        append_float(v.get<double>());
        return {};
      case Json::value_t::string:
        return append_string(v.get_ref<const std::string&>());
      case Json::value_t::array:
        return write_array(v, depth + 1);
      case Json::value_t::object:
        return write_object(v, depth + 1);
      case Json::value_t::binary:
        return std::unexpected(JsonError{"binary values cannot be written as JSON"});
      case Json::value_t::discarded:
        return std::unexpected(JsonError{"a discarded value cannot be written as JSON"});
    }
    return std::unexpected(JsonError{"unknown JSON value type"});
  }

  std::string take() { return std::move(out_); }

 private:
  std::expected<void, JsonError> check_depth(std::size_t depth) {
    if (depth > kJsonMaxDepth) [[unlikely]] {
      return std::unexpected(
          JsonError{fmt::format("JSON nesting is deeper than {} levels", kJsonMaxDepth)});
    }
    return {};
  }

  void newline(std::size_t depth) {
    if (indent_ < 0) return;
    out_ += '\n';
    out_.append(depth * static_cast<std::size_t>(indent_), ' ');
  }

  std::expected<void, JsonError> write_array(const Json& v, std::size_t depth) {
    if (auto ok = check_depth(depth); !ok) return ok;
    if (v.empty()) {
      out_ += "[]";
      return {};
    }
    out_ += '[';
    bool first = true;
    for (const auto& element : v) {
      if (!first) out_ += ',';
      first = false;
      newline(depth);
      if (auto ok = write(element, depth); !ok) return ok;
    }
    newline(depth - 1);
    out_ += ']';
    return {};
  }

  std::expected<void, JsonError> write_object(const Json& v, std::size_t depth) {
    if (auto ok = check_depth(depth); !ok) return ok;
    if (v.empty()) {
      out_ += "{}";
      return {};
    }
    out_ += '{';
    bool first = true;
    for (const auto& [key, value] : v.items()) {
      if (!first) out_ += ',';
      first = false;
      newline(depth);
      if (auto ok = append_string(key); !ok) return ok;
      out_ += indent_ < 0 ? ":" : ": ";
      if (auto ok = write(value, depth); !ok) return ok;
    }
    newline(depth - 1);
    out_ += '}';
    return {};
  }

  template <typename T>
  void append_number(T value) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, end);
  }

  void append_float(double value) {
    if (!std::isfinite(value)) {
      out_ += "null";
      return;
    }
    FloatText text(value);
    out_ += text.view();
  }

  std::expected<void, JsonError> append_string(const std::string& s) {
    if (!is_valid_utf8(s)) [[unlikely]] {
      return std::unexpected(JsonError{"invalid UTF-8 in a JSON string"});
    }
    out_ += '"';
    for (char c : s) {
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            out_ += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
          } else {
            out_ += c;
          }
      }
    }
    out_ += '"';
    return {};
  }

  int indent_;
  std::string out_;
};

}  // namespace

std::expected<Json, JsonError> json_parse(std::string_view text, JsonParseOptions options) {
  if (auto at = find_excess_depth(text, kJsonMaxDepth); at != std::string_view::npos) {
    return std::unexpected(JsonError{
        fmt::format("JSON nesting is deeper than {} levels at byte {}", kJsonMaxDepth, at), at});
  }
  Json value;
  try {
    if (options.reject_duplicate_keys) {
      std::vector<std::set<std::string, std::less<>>> open_objects;
      auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
          case Json::parse_event_t::object_start:
            open_objects.emplace_back();
            break;
          case Json::parse_event_t::object_end:
            open_objects.pop_back();
            break;
          case Json::parse_event_t::key:
            if (!open_objects.back().insert(parsed.get<std::string>()).second) {
              throw DuplicateKey{parsed.get<std::string>()};
            }
            break;
          default:
            break;
        }
        return true;
      };
      value = Json::parse(text.begin(), text.end(), callback);
    } else {
      value = Json::parse(text.begin(), text.end());
    }
  } catch (const Json::parse_error& e) {
    // nlohmann counts the bytes read, the faulty one included.
    return std::unexpected(JsonError{strip_exception_id(e.what()), e.byte > 0 ? e.byte - 1 : 0});
  } catch (const Json::exception& e) {
    // A number out of range, for example.
    return std::unexpected(JsonError{strip_exception_id(e.what()), 0});
  } catch (const DuplicateKey& d) {
    return std::unexpected(JsonError{fmt::format("duplicate key \"{}\" in a JSON object", d.key)});
  }
  json_normalize(value);
  return value;
}

void json_normalize(Json& value) {
  // An explicit stack: values built by code have no depth bound.
  std::vector<Json*> pending{&value};
  while (!pending.empty()) {
    Json* v = pending.back();
    pending.pop_back();
    switch (v->type()) {
      case Json::value_t::number_integer:
        if (const int64_t i = v->get<int64_t>(); i >= 0) *v = static_cast<uint64_t>(i);
        break;
      case Json::value_t::number_float:
        if (!std::isfinite(v->get<double>())) *v = nullptr;
        break;
      case Json::value_t::array:
      case Json::value_t::object:
        for (auto& child : *v) pending.push_back(&child);
        break;
      default:
        break;
    }
  }
}

Json json_normalized(Json value) {
  json_normalize(value);
  return value;
}

namespace {

// Equality of two values of one kind; containers compare only their sizes here,
// their members are queued by the caller.
bool same_kind_shallow_equal(Kind kind, const Json& x, const Json& y) {
  switch (kind) {
    case Kind::kNull: return true;
    case Kind::kBool: return x.get<bool>() == y.get<bool>();
    case Kind::kNonNegative: return as_unsigned(x) == as_unsigned(y);
    case Kind::kNegative: return x.get<int64_t>() == y.get<int64_t>();
    case Kind::kFloat: return x.get<double>() == y.get<double>();
    case Kind::kString:
      return x.get_ref<const std::string&>() == y.get_ref<const std::string&>();
    case Kind::kArray:
    case Kind::kObject: return x.size() == y.size();
    case Kind::kOther: return x == y;
  }
  return false;
}

}  // namespace

bool json_equal(const Json& a, const Json& b) {
  const Kind top = kind_of(a);
  if (top != kind_of(b)) return false;
  // Scalars are by far the common case (filters compare one field value): no work list.
  if (top != Kind::kArray && top != Kind::kObject) return same_kind_shallow_equal(top, a, b);

  std::vector<std::pair<const Json*, const Json*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    const Kind kind = kind_of(*x);
    if (kind != kind_of(*y) || !same_kind_shallow_equal(kind, *x, *y)) return false;
    if (kind == Kind::kArray) {
      for (std::size_t i = 0; i < x->size(); ++i) pending.emplace_back(&(*x)[i], &(*y)[i]);
    } else if (kind == Kind::kObject) {
      // Both maps are ordered by key, so equal objects walk in step.
      for (auto xi = x->begin(), yi = y->begin(); xi != x->end(); ++xi, ++yi) {
        if (xi.key() != yi.key()) return false;
        pending.emplace_back(&xi.value(), &yi.value());
      }
    }
  }
  return true;
}

std::optional<double> json_number_as_f64(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_unsigned:
      return static_cast<double>(value.get<uint64_t>());
    case Json::value_t::number_integer:
      return static_cast<double>(value.get<int64_t>());
    case Json::value_t::number_float:
      return value.get<double>();
    default:
      return std::nullopt;
  }
}

bool json_is_integer(const Json& value) { return value.is_number_integer(); }
bool json_is_float(const Json& value) { return value.is_number_float(); }

namespace {

// Reads a text along the grammar of json_dump's compact output. Every check errs towards "no":
// a text it accepts reads back to a value that json_dump writes as the same bytes.
class CompactCheck : public JsonTextCursor {
 public:
  explicit CompactCheck(std::string_view text) : JsonTextCursor(text) {}

  bool whole() { return value(0) && at_end(); }

 private:
  // Deeper texts are rare; they take the parsing road.
  static constexpr std::size_t kMaxDepth = 64;

  bool value(std::size_t depth) {
    if (at_ >= text_.size()) return false;
    switch (text_[at_]) {
      case 'n': return literal("null");
      case 't': return literal("true");
      case 'f': return literal("false");
      case '"': {
        bool escaped = false;
        return string(escaped);
      }
      case '[': return array(depth + 1);
      case '{': return object(depth + 1);
      default: return number();
    }
  }

  // A string as the writer escapes it: only \" \\ \b \f \n \r \t and \u00xx (lowercase)
  // for the other control characters; every other byte raw, valid UTF-8.
  bool string(bool& escaped) {
    ++at_;
    const std::size_t begin = at_;
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        const bool valid = is_valid_utf8(text_.substr(begin, at_ - begin));
        ++at_;
        return valid;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        ++at_;
        continue;
      }
      escaped = true;
      if (at_ + 1 >= text_.size()) return false;
      switch (text_[at_ + 1]) {
        case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
          at_ += 2;
          break;
        case 'u':
          if (!control_escape()) return false;
          at_ += 6;
          break;
        default:
          return false;
      }
    }
    return false;
  }
  // \u00xx at at_, naming a control character without a short escape.
  bool control_escape() const {
    if (text_.size() - at_ < 6 || text_.substr(at_ + 2, 2) != "00") return false;
    const char high = text_[at_ + 4];
    const char low = text_[at_ + 5];
    if (high != '0' && high != '1') return false;
    int v = 0;
    if (low >= '0' && low <= '9') {
      v = low - '0';
    } else if (low >= 'a' && low <= 'f') {
      v = low - 'a' + 10;
    } else {
      return false;
    }
    v += (high - '0') * 16;
    return v != '\b' && v != '\f' && v != '\n' && v != '\r' && v != '\t';
  }

  bool number() {
    bool integral = true;
    const std::string_view token = number_token(integral);
    if (token.empty()) return false;
    if (!integral) return float_token(token);
    // -?(0|[1-9][0-9]*), and "-0" reads as 0.
    const bool negative = token.front() == '-';
    const std::string_view digits = negative ? token.substr(1) : token;
    if (digits.empty() || digits.find('-') != std::string_view::npos) return false;
    if (digits.front() == '0' && (digits.size() > 1 || negative)) return false;
    // Out of its kind's range, the parser reads a float.
    if (negative) {
      int64_t v = 0;
      const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
      return ec == std::errc() && end == token.data() + token.size();
    }
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    return ec == std::errc() && end == digits.data() + digits.size();
  }
  // Compact when the writer gives this very text for the double it reads as.
  static bool float_token(std::string_view token) {
    double v = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
    if (ec != std::errc() || end != token.data() + token.size() || !std::isfinite(v)) return false;
    return FloatText(v).view() == token;
  }

  bool array(std::size_t depth) {
    if (depth > kMaxDepth) return false;
    ++at_;
    if (consume(']')) return true;
    do {
      if (!value(depth)) return false;
    } while (consume(','));
    return consume(']');
  }

  // Keys strictly ascending in byte order, as the object map writes them (which also rules out
  // a repeated key); a key with an escape is not compared and gives up.
  bool object(std::size_t depth) {
    if (depth > kMaxDepth) return false;
    ++at_;
    if (consume('}')) return true;
    std::string_view previous;
    bool first = true;
    do {
      if (at_ >= text_.size() || text_[at_] != '"') return false;
      const std::size_t key_begin = at_ + 1;
      bool escaped = false;
      if (!string(escaped) || escaped) return false;
      const std::string_view key = text_.substr(key_begin, at_ - 1 - key_begin);
      if (!first && !(previous < key)) return false;
      previous = key;
      first = false;
      if (!consume(':') || !value(depth)) return false;
    } while (consume(','));
    return consume('}');
  }

};

}  // namespace

bool json_is_compact(std::string_view text) { return CompactCheck(text).whole(); }

namespace {

// An escape takes at most six bytes ("\\u001f"); a number's shortest text at most 24.
constexpr std::size_t kEscapedByteBound = 6;
constexpr std::size_t kNumberBound = 25;

std::size_t length_bound(const Json& v, std::size_t depth) {
  constexpr std::size_t kTooDeep = SIZE_MAX;
  const auto add = [](std::size_t a, std::size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; };
  const auto string_bound = [&](const std::string& s) {
    if (s.size() > (SIZE_MAX - 2) / kEscapedByteBound) return SIZE_MAX;
    return 2 + kEscapedByteBound * s.size();
  };
  switch (v.type()) {
    case Json::value_t::string:
      return string_bound(v.get_ref<const std::string&>());
    case Json::value_t::array:
    case Json::value_t::object: {
      if (depth + 1 > kJsonMaxDepth) return kTooDeep;
      std::size_t total = 2;
      if (v.is_array()) {
        for (const auto& element : v) total = add(add(total, 1), length_bound(element, depth + 1));
      } else {
        for (const auto& [key, value] : v.items()) {
          total = add(add(total, 2 + string_bound(key)), length_bound(value, depth + 1));
        }
      }
      return total;
    }
    default:
      return kNumberBound;  // null, booleans and numbers
  }
}

}  // namespace

std::size_t json_compact_length_bound(const Json& value) { return length_bound(value, 0); }

std::expected<std::string, JsonError> json_dump(const Json& value, int indent) {
  Writer writer(indent);
  if (auto ok = writer.write(value, 0); !ok) return std::unexpected(std::move(ok).error());
  return writer.take();
}

}  // namespace vorbix::util
