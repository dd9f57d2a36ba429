// The store error classifier behind every Python exception of the store.
#include "src/vector/store/error_class.h"

namespace vorbix::py {

PyErrorClass classify_store_error(std::string_view message) {
  // Query validation, dimension mismatches on insert, missing records and values too large for
  // the files to read back are the caller's values; everything else (I/O, locks, restrictions)
  // is not.
  static constexpr std::string_view kValueErrorMarkers[] = {
      "dimension", "not found", "does not exist", "k=0", "Requirement: k > 0",
      "zero vector", "NaN or Infinity", "exceeds the limit of",
  };
  for (std::string_view marker : kValueErrorMarkers) {
    if (message.find(marker) != std::string_view::npos) return PyErrorClass::kValueError;
  }
  return PyErrorClass::kRuntimeError;
}

}  // namespace vorbix::py
