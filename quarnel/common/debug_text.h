// Diagnostic ("debug") forms of engine values: quoted texts and paths, Some(...) / None,
// and variant names with (values) or { name: value }. Pure functions; thread-safe.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "src/util/debug_text.h"

namespace quarnel {

// A text (or a path) double-quoted with escapes.
inline std::string debug_str(std::string_view text) { return vorbix::util::debug_quoted(text); }
inline std::string debug_path(std::string_view path) { return vorbix::util::debug_quoted(path); }

// "Some(<inner>)" for an already formatted present value, "None" otherwise.
std::string debug_some(std::string_view inner);
inline std::string debug_none() { return "None"; }

template <typename T, typename F>
std::string debug_option(const std::optional<T>& value, F&& format) {
  return value ? debug_some(format(*value)) : debug_none();
}
inline std::string debug_option_str(const std::optional<std::string>& value) {
  return value ? debug_some(debug_str(*value)) : debug_none();
}

// "Name(a, b)": a variant with values already in their debug form; "Name" alone when empty.
std::string debug_tuple(std::string_view name, std::initializer_list<std::string_view> values);
// "Name { a: 1, b: 2 }": a variant or record with named fields.
std::string debug_struct(std::string_view name,
                         std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

}  // namespace quarnel
