// DocStoreVersion: the format version of a document store, which the stored-document reader
// needs because version 1 kept dates in microseconds. Plain value; thread-safe.
#pragma once

#include <cstdint>

namespace quarnel {

enum class DocStoreVersion : std::uint32_t {
  kV1 = 1,
  kV2 = 2,
};

// What every writer produces.
inline constexpr DocStoreVersion kCurrentDocStoreVersion = DocStoreVersion::kV2;

}  // namespace quarnel
