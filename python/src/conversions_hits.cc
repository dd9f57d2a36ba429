// Copied search hits and their dicts; see conversions_hits.h.
// The dicts match results_to_py value for value, key order included.
#include "python/src/conversions_hits.h"

#include <limits>

#include "python/src/binding/errors.h"
#include "python/src/binding/ref.h"

namespace vorbix::py {

using util::Json;

uint64_t HitCopy::add_text(std::string_view text) {
  const uint64_t at = text_.size();
  text_.append(text);
  return at;
}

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
      token.kind = Kind::kOther;
      break;
  }
  tokens_.push_back(token);
}

void HitCopy::add(std::string_view id, float distance, const Json* metadata) {
  const uint64_t id_at = add_text(id);
  hits_.push_back({id_at, id.size(), distance, tokens_.size()});
  if (metadata != nullptr) {
    add_value(*metadata);
  } else {
    Token empty{};
    empty.kind = Kind::kObject;
    tokens_.push_back(empty);
  }
}

void HitCopy::prefetch(const Json* metadata, int stage) {
  if (metadata == nullptr) return;
  switch (metadata->type()) {
    case Json::value_t::object: {
      const auto& members = metadata->get_ref<const Json::object_t&>();
      if (stage == 1) {
        __builtin_prefetch(&members);
      } else if (!members.empty()) {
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
    case Kind::kOther:
      break;
  }
  return raise(internal_error_type(), "JSON value of an unexpected kind");
}

PyObject* HitCopy::to_py(Metric metric, KeyCache* keys) const {
  Ref list = Ref::steal(PyList_New(Py_ssize_t(hits_.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < hits_.size(); ++i) {
    const Hit& hit = hits_[i];
    std::size_t next = hit.metadata;
    PyObject* dict =
        hit_dict(text(hit.id_at, hit.id_size), hit.distance, value_to_py(next, keys), metric);
    if (dict == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), dict);
  }
  return list.release();
}

}  // namespace vorbix::py
