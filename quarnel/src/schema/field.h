// Field: a field's number in its schema (dense from 0, in the order fields were added), with
// its binary form (4 bytes little-endian) and debug text Field(3). Plain value; thread-safe.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "quarnel/common/binary_serializable.h"

namespace quarnel {

class Field {
 public:
  constexpr Field() = default;
  constexpr explicit Field(std::uint32_t field_id) : field_id_(field_id) {}
  static constexpr Field from_field_id(std::uint32_t field_id) { return Field(field_id); }

  constexpr std::uint32_t field_id() const { return field_id_; }
  // "Field(3)".
  std::string debug() const { return "Field(" + std::to_string(field_id_) + ")"; }

  friend constexpr auto operator<=>(Field, Field) = default;

 private:
  std::uint32_t field_id_ = 0;
};

template <>
struct BinarySerializable<Field> {
  static constexpr std::size_t kNumBytes = 4;
  static io::Result<void> serialize(const Field& field, Write& writer) {
    return binary_serialize(field.field_id(), writer);
  }
  static io::Result<Field> deserialize(std::span<const std::uint8_t>& input) {
    auto id = binary_deserialize<std::uint32_t>(input);
    if (!id) return std::unexpected(std::move(id).error());
    return Field(*id);
  }
};

}  // namespace quarnel

template <>
struct std::hash<quarnel::Field> {
  std::size_t operator()(quarnel::Field field) const noexcept {
    return std::hash<std::uint32_t>()(field.field_id());
  }
};
