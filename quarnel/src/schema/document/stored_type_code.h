// The type codes of stored document values on disk (doc/quarnel-stored-document.md), and the
// extension codes after code 7. These are the disk numbering; the reader's kinds
// (de::ValueType) and the in-memory node types (default_document::ValueType) are numbered
// differently and never converted by a cast. Plain values; thread-safe.
#pragma once

#include <cstdint>

namespace quarnel {

enum class StoredTypeCode : std::uint8_t {
  kStr = 0,
  kU64 = 1,
  kI64 = 2,
  kFacet = 3,
  kBytes = 4,
  kDate = 5,
  kF64 = 6,
  kExtended = 7,
  // Read only: a JSON object in text form, written by earlier stores.
  kJsonObject = 8,
  kBool = 9,
  kIpAddr = 10,
  kNull = 11,
  kArray = 12,
  kObject = 13,
};

enum class ExtendedTypeCode : std::uint8_t {
  kPreTokStr = 0,
};

}  // namespace quarnel
