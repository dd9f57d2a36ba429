// Diagnostic forms of engine values. Pure; thread-safe.
#include "quarnel/common/debug_text.h"

namespace quarnel {

// Builds the texts by plain concatenation; names and values go in verbatim, so callers must quote
// or format them beforehand.
std::string debug_some(std::string_view inner) {
  std::string out = "Some(";
  out += inner;
  out += ')';
  return out;
}

std::string debug_tuple(std::string_view name, std::initializer_list<std::string_view> values) {
  std::string out(name);
  // An empty list returns before the parentheses, giving "Name" rather than "Name()".
  if (values.size() == 0) return out;
  out += '(';
  bool first = true;
  for (std::string_view v : values) {
    if (!first) out += ", ";
    first = false;
    out += v;
  }
  out += ')';
  return out;
}

std::string debug_struct(
    std::string_view name,
    std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out(name);
  out += " {";
  bool first = true;
  for (const auto& [key, value] : fields) {
    // The space belongs to the first field, so an empty list gives "Name { }" with a single space.
    out += first ? " " : ", ";
    first = false;
    out += key;
    out += ": ";
    out += value;
  }
  out += " }";
  return out;
}

}  // namespace quarnel
