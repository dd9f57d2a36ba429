// Debug forms of values shown inside diagnostic texts: a text double-quoted,
// with quotes, backslashes and control characters escaped. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace vorbix::util {

// "a\"b" for a"b; control characters as \u{1f}.
std::string debug_quoted(std::string_view text);

}  // namespace vorbix::util
