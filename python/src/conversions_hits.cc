// Copied search hits and their dicts; see conversions_hits.h.
// The dicts match results_to_py value for value, key order included.
#include "python/src/conversions_hits.h"

#include <charconv>
#include <limits>
#include <optional>

#include "python/src/binding/errors.h"
#include "python/src/binding/ref.h"
#include "src/util/json_cursor.h"

namespace vorbix::py {

using util::Json;

namespace {

// Builds Python objects straight from a compact JSON text as json_dump writes it, with
// json_to_pyobject's rules (an unsigned integer above the signed range becomes a float). Text in
// any other form, or numbers out of range, make it give up without an exception set, so that
// the caller takes the parsing road instead.
class TextToPy : public util::JsonTextCursor {
 public:
  // With keys null, each dict key gets a fresh str.
  TextToPy(std::string_view text, KeyCache* keys) : JsonTextCursor(text), keys_(keys) {}

  // nullptr: with an exception set, or given up (gave_up()).
  PyObject* value() {
    // The first character selects the reader, and each reader leaves at_ just after what it
    // consumed, so nested values continue from there.
    if (at_ >= text_.size()) return give_up();
    switch (text_[at_]) {
      case 'n':
        // Borrowing and then releasing yields a new reference to the singleton, which the caller
        // owns like any other result.
        return literal("null") ? Ref::borrow(Py_None).release() : give_up();
      case 't':
        return literal("true") ? Ref::borrow(Py_True).release() : give_up();
      case 'f':
        return literal("false") ? Ref::borrow(Py_False).release() : give_up();
      case '"': {
        std::string_view s;
        if (!string(s)) return give_up();
        return PyUnicode_FromStringAndSize(s.data(), Py_ssize_t(s.size()));
      }
      case '[':
        return array();
      case '{':
        return object();
      default:
        return number();
    }
  }
  bool gave_up() const { return gave_up_; }

 private:
  // Sets the flag but no Python exception. json_text_to_py needs that difference to choose between
  // parsing again and reporting an error.
  PyObject* give_up() {
    gave_up_ = true;
    return nullptr;
  }
  // The string at at_, unescaped (into scratch_ when it has escapes).
  bool string(std::string_view& out) {
    ++at_;  // the opening quote
    // Without escapes, the result is a view into the input and nothing is copied.
    const std::size_t begin = at_;
    while (at_ < text_.size() && text_[at_] != '"' && text_[at_] != '\\') ++at_;
    if (at_ >= text_.size()) return false;
    if (text_[at_] == '"') {
      out = text_.substr(begin, at_ - begin);
      ++at_;
      return true;
    }
    // At the first backslash the plain part read so far moves to scratch_, and the rest is decoded
    // behind it.
    scratch_.assign(text_.substr(begin, at_ - begin));
    while (at_ < text_.size() && text_[at_] != '"') {
      const char c = text_[at_++];
      if (c != '\\') {
        scratch_.push_back(c);
        continue;
      }
      // The text ends right after a backslash, so there is no escape character to read.
      if (at_ >= text_.size()) return false;
      switch (text_[at_++]) {
        case '"': scratch_.push_back('"'); break;
        case '\\': scratch_.push_back('\\'); break;
        case '/': scratch_.push_back('/'); break;
        case 'b': scratch_.push_back('\b'); break;
        case 'f': scratch_.push_back('\f'); break;
        case 'n': scratch_.push_back('\n'); break;
        case 'r': scratch_.push_back('\r'); break;
        case 't': scratch_.push_back('\t'); break;
        case 'u':
          if (!code_point()) return false;
          break;
        default:
          return false;
      }
    }
    // Fails when the text ended before a closing quote.
    if (!consume('"')) return false;
    // This view is good only until the next escaped string overwrites scratch_, so callers must
    // turn it into a Python object before reading on.
    out = scratch_;
    return true;
  }
  // Reads exactly four hex digits and moves at_ only on success. The end test rejects a shorter
  // run such as "00g1", where from_chars succeeds after two digits.
  bool hex4(uint32_t& out) {
    if (text_.size() - at_ < 4) return false;
    const auto [end, ec] = std::from_chars(text_.data() + at_, text_.data() + at_ + 4, out, 16);
    if (ec != std::errc() || end != text_.data() + at_ + 4) return false;
    at_ += 4;
    return true;
  }
  bool code_point() {
    uint32_t cp = 0;
    if (!hex4(cp)) return false;
    // A low surrogate with no high one before it is not a character.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t low = 0;
      if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    // The lead byte marks the length and each further byte holds six bits: U+00E9 gives C3 A9,
    // U+20AC gives E2 82 AC, and U+1F600 gives F0 9F 98 80.
    if (cp < 0x80) {
      scratch_.push_back(char(cp));
    } else if (cp < 0x800) {
      scratch_.push_back(char(0xC0 | (cp >> 6)));
      scratch_.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      scratch_.push_back(char(0xE0 | (cp >> 12)));
      scratch_.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      scratch_.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      scratch_.push_back(char(0xF0 | (cp >> 18)));
      scratch_.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      scratch_.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      scratch_.push_back(char(0x80 | (cp & 0x3F)));
    }
    return true;
  }

  // Each branch demands that from_chars uses the whole token and stays in range. Otherwise the
  // reader gives up and the full parser decides what the number becomes.
  PyObject* number() {
    bool integral = true;
    const std::string_view token = number_token(integral);
    const char* first = token.data();
    const char* last = token.data() + token.size();
    if (first == last) return give_up();
    if (!integral) {
      double d = 0;
      const auto [end, ec] = std::from_chars(first, last, d);
      if (ec != std::errc() || end != last) return give_up();
      return PyFloat_FromDouble(d);
    }
    // Negative integers need the signed type; one below -2^63 is out of range and gives up.
    if (*first == '-') {
      int64_t i = 0;
      const auto [end, ec] = std::from_chars(first, last, i);
      if (ec != std::errc() || end != last) return give_up();
      return PyLong_FromLongLong(i);
    }
    uint64_t u = 0;
    const auto [end, ec] = std::from_chars(first, last, u);
    if (ec != std::errc() || end != last) return give_up();
    // Same limit as in json_to_pyobject, so that both roads give the same Python type:
    // 9223372036854775808 becomes a float.
    if (u > uint64_t(std::numeric_limits<int64_t>::max())) {
      return PyFloat_FromDouble(static_cast<double>(u));
    }
    return PyLong_FromUnsignedLongLong(u);
  }

  PyObject* array() {
    ++at_;
    // The length is not known in advance, so the list starts empty and grows by appending.
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    // The empty array is handled first because the loop below expects at least one value.
    if (consume(']')) return list.release();
    do {
      Ref item = Ref::steal(value());
      // On failure the cause is already recorded, as a pending exception or in gave_up_, so
      // nullptr is simply passed up. PyList_Append takes its own reference and item drops the one
      // it holds.
      if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    } while (consume(','));
    return consume(']') ? list.release() : give_up();
  }

  PyObject* object() {
    ++at_;
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    if (consume('}')) return dict.release();
    do {
      std::string_view key;
      if (at_ >= text_.size() || text_[at_] != '"' || !string(key)) return give_up();
      // The key object must be made before value() runs, since key may point into scratch_, which
      // a nested escaped string would overwrite.
      Ref name = Ref::steal(keys_ != nullptr ? keys_->get(key)
                                             : PyUnicode_FromStringAndSize(
                                                   key.data(), Py_ssize_t(key.size())));
      if (!name) return nullptr;
      if (!consume(':')) return give_up();
      Ref item = Ref::steal(value());
      // A repeated key overwrites the earlier entry, so the last one wins.
      if (!item || PyDict_SetItem(dict.get(), name.get(), item.get()) < 0) return nullptr;
    } while (consume(','));
    return consume('}') ? dict.release() : give_up();
  }

  KeyCache* keys_;
  bool gave_up_ = false;
  // Kept as a member so that its capacity is reused from one escaped string to the next.
  std::string scratch_;
};

}  // namespace

// Tries the direct reader first and parses into a Json tree only when that reader gives up. A real
// Python error, such as running out of memory, is returned at once without a second attempt.
PyObject* json_text_to_py(std::string_view text, KeyCache* keys) {
  TextToPy reader(text, keys);
  if (PyObject* value = reader.value()) {
    // A complete value followed by more text does not count as success: it is dropped and the
    // parser judges the whole text.
    if (reader.at_end()) return value;
    Py_DECREF(value);
  } else if (!reader.gave_up()) {
    return nullptr;
  }
  auto parsed = util::json_parse(text);
  if (!parsed) return raise(internal_error_type(), "stored metadata text does not parse");
  return json_to_pyobject(*parsed, keys);
}

// Returns an offset and not a pointer, because text_ may move when later text is appended.
uint64_t HitCopy::add_text(std::string_view text) {
  const uint64_t at = text_.size();
  text_.append(text);
  return at;
}

// Flattens the value into tokens_ in preorder, with string bytes in text_. {"a": [1, 2]} gives
// five tokens: object of size 1, string "a", array of size 2, then 1 and 2. value_to_py depends on
// exactly this order.
void HitCopy::add_value(const Json& value) {
  Token token{};
  switch (value.type()) {
    case Json::value_t::null:
      token.kind = Kind::kNull;
      break;
    case Json::value_t::boolean:
      token.kind = value.get<bool>() ? Kind::kTrue : Kind::kFalse;
      break;
    case Json::value_t::number_integer:
      token.kind = Kind::kSigned;
      token.integer = value.get<int64_t>();
      break;
    case Json::value_t::number_unsigned:
      token.kind = Kind::kUnsigned;
      token.unsigned_integer = value.get<uint64_t>();
      break;
    case Json::value_t::number_float:
      token.kind = Kind::kFloat;
      token.number = value.get<double>();
      break;
    case Json::value_t::string: {
      const std::string& s = value.get_ref<const std::string&>();
      token.kind = Kind::kString;
      token.size = s.size();
      token.at = add_text(s);
      break;
    }
    case Json::value_t::array: {
      const auto& elements = value.get_ref<const Json::array_t&>();
      token.kind = Kind::kArray;
      token.size = elements.size();
      // The container's token goes in before its elements, and the branch returns early so that
      // the push at the end does not add it twice.
      tokens_.push_back(token);
      for (const Json& element : elements) add_value(element);
      return;
    }
    case Json::value_t::object: {
      const auto& members = value.get_ref<const Json::object_t&>();
      token.kind = Kind::kObject;
      token.size = members.size();
      tokens_.push_back(token);
      for (const auto& [key, member] : members) {
        // Each member takes a string token for the key, directly followed by the tokens of its
        // value.
        Token name{};
        name.kind = Kind::kString;
        name.size = key.size();
        name.at = add_text(key);
        tokens_.push_back(name);
        add_value(member);
      }
      return;
    }
    default:
      // Recorded without an error here; the exception is raised when value_to_py reaches this
      // token.
      token.kind = Kind::kOther;
      break;
  }
  tokens_.push_back(token);
}

void HitCopy::add(std::string_view id, float distance, const Json* metadata) {
  const uint64_t id_at = add_text(id);
  // tokens_.size() is read before any metadata token is pushed, so it is the index of this hit's
  // first token.
  hits_.push_back({id_at, id.size(), distance, tokens_.size()});
  if (metadata != nullptr) {
    add_value(*metadata);
  } else {
    // Absent metadata is stored as an object without members, so the hit dict gets an empty dict
    // and not None.
    Token empty{};
    empty.kind = Kind::kObject;
    tokens_.push_back(empty);
  }
}

// Metadata held as text is copied whole as one kText token, and its decoding waits until
// value_to_py. Metadata held as a tree goes through the other overload.
void HitCopy::add(std::string_view id, float distance, const StoredMetadata& metadata) {
  if (const std::optional<std::string_view> text = metadata.text()) {
    const uint64_t id_at = add_text(id);
    hits_.push_back({id_at, id.size(), distance, tokens_.size()});
    Token token{};
    token.kind = Kind::kText;
    token.size = text->size();
    token.at = add_text(*text);
    tokens_.push_back(token);
    return;
  }
  add(id, distance, metadata.tree());
}

// Only a hint to the processor, with no effect on results. Text needs one step, so later stages do
// nothing for it.
void HitCopy::prefetch(const StoredMetadata& metadata, int stage) {
  if (const std::optional<std::string_view> text = metadata.text()) {
    if (stage == 1 && !text->empty()) __builtin_prefetch(text->data());
  } else {
    prefetch(metadata.tree(), stage);
  }
}

// Works in two steps because the container must be read to find its contents: stage 1 requests the
// container itself, and a later stage reads it and requests what it points to.
void HitCopy::prefetch(const Json* metadata, int stage) {
  if (metadata == nullptr) return;
  switch (metadata->type()) {
    case Json::value_t::object: {
      const auto& members = metadata->get_ref<const Json::object_t&>();
      if (stage == 1) {
        __builtin_prefetch(&members);
      } else if (!members.empty()) {
        // Only the first and last members are requested, key and value separately since they may
        // lie on different cache lines.
        __builtin_prefetch(&members.begin()->first);
        __builtin_prefetch(&members.begin()->second);
        __builtin_prefetch(&members.rbegin()->first);
        __builtin_prefetch(&members.rbegin()->second);
      }
      break;
    }
    case Json::value_t::array: {
      const auto& elements = metadata->get_ref<const Json::array_t&>();
      if (stage == 1) {
        __builtin_prefetch(&elements);
      } else if (!elements.empty()) {
        __builtin_prefetch(elements.data());
      }
      break;
    }
    case Json::value_t::string: {
      const std::string& text = metadata->get_ref<const std::string&>();
      __builtin_prefetch(stage == 1 ? static_cast<const void*>(&text) : text.data());
      break;
    }
    default:
      break;
  }
}

// next is a cursor shared by the whole recursion. On success it stands just past the value and
// everything nested in it, which is where the following sibling starts.
PyObject* HitCopy::value_to_py(std::size_t& next, KeyCache* keys) const {
  const Token& token = tokens_[next++];
  switch (token.kind) {
    case Kind::kNull:
      Py_RETURN_NONE;
    case Kind::kFalse:
      Py_RETURN_FALSE;
    case Kind::kTrue:
      Py_RETURN_TRUE;
    case Kind::kSigned:
      return PyLong_FromLongLong(token.integer);
    case Kind::kUnsigned:
      // Applies json_to_pyobject's limit again, so copied hits show the same numbers as directly
      // converted ones.
      if (token.unsigned_integer > uint64_t(std::numeric_limits<int64_t>::max())) {
        return PyFloat_FromDouble(static_cast<double>(token.unsigned_integer));
      }
      return PyLong_FromUnsignedLongLong(token.unsigned_integer);
    case Kind::kFloat:
      return PyFloat_FromDouble(token.number);
    case Kind::kString:
      return PyUnicode_FromStringAndSize(text_.data() + token.at, Py_ssize_t(token.size));
    case Kind::kArray: {
      Ref list = Ref::steal(PyList_New(Py_ssize_t(token.size)));
      if (!list) return nullptr;
      // token.size counts direct elements, not tokens; a nested element moves next forward by as
      // many tokens as it needs.
      for (uint64_t i = 0; i < token.size; ++i) {
        PyObject* item = value_to_py(next, keys);
        if (item == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), Py_ssize_t(i), item);
      }
      return list.release();
    }
    case Kind::kObject: {
      Ref dict = Ref::steal(PyDict_New());
      if (!dict) return nullptr;
      for (uint64_t i = 0; i < token.size; ++i) {
        // Steps over the key token first, so that next points at the member's value for the
        // recursive call.
        const Token& name_token = tokens_[next++];
        const std::string_view key = text(name_token.at, name_token.size);
        Ref item = Ref::steal(value_to_py(next, keys));
        if (!item) return nullptr;
        Ref name = Ref::steal(
            keys != nullptr ? keys->get(key)
                            : PyUnicode_FromStringAndSize(key.data(), Py_ssize_t(key.size())));
        if (!name || PyDict_SetItem(dict.get(), name.get(), item.get()) < 0) return nullptr;
      }
      return dict.release();
    }
    case Kind::kText:
      return json_text_to_py(text(token.at, token.size), keys);
    case Kind::kOther:
      break;
  }
  return raise(internal_error_type(), "JSON value of an unexpected kind");
}

// Reads the copy without changing it, so it can be called again. Hits keep the order in which they
// were added.
PyObject* HitCopy::to_py(Metric metric, KeyCache* keys) const {
  Ref list = Ref::steal(PyList_New(Py_ssize_t(hits_.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < hits_.size(); ++i) {
    const Hit& hit = hits_[i];
    // A local copy of the start index, since value_to_py advances it and the stored hit must stay
    // as it is.
    std::size_t next = hit.metadata;
    PyObject* dict =
        hit_dict(text(hit.id_at, hit.id_size), hit.distance, value_to_py(next, keys), metric);
    if (dict == nullptr) return nullptr;
    // Hands the dict's reference to the list, so it must not be released here.
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), dict);
  }
  return list.release();
}

}  // namespace vorbix::py
