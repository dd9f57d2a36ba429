// Which Python exception a store error becomes, decided from its message
// text alone, so that every Python method maps failures the same way.
// Pure function; safe from any thread, needs no interpreter lock.
#pragma once

#include <cstdint>
#include <string_view>

namespace vorbix::py {

enum class PyErrorClass : uint8_t { kValueError, kRuntimeError };

// kValueError when the text contains, tested in this order and
// case-sensitively, "dimension", "not found", "does not exist", "k=0",
// "Requirement: k > 0", "zero vector", "NaN or Infinity" or "exceeds the limit
// of" (a value too large for the store's files); otherwise
// kRuntimeError. The exception carries the whole text unchanged.
PyErrorClass classify_store_error(std::string_view message);

}  // namespace vorbix::py
