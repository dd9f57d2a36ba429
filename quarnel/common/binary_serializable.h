// BinarySerializable: the fixed byte forms of plain items in engine files. Fixed-width numbers
// are little-endian; bool is one byte 0 or 1; vectors are a VInt count then the items; strings
// a VInt byte length then UTF-8. Readers take a byte view and advance it past what they read;
// reading from too few bytes fails with "failed to fill whole buffer" (unexpected end).
// Pure functions; thread-safe.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "quarnel/common/io_error.h"
#include "quarnel/common/owned_bytes.h"
#include "quarnel/common/vint.h"
#include "quarnel/common/write.h"
#include "src/util/error.h"

namespace quarnel {

template <typename T>
struct BinarySerializable;

template <typename T>
[[nodiscard]] io::Result<void> binary_serialize(const T& value, Write& writer) {
  return BinarySerializable<T>::serialize(value, writer);
}

template <typename T>
[[nodiscard]] io::Result<T> binary_deserialize(std::span<const std::uint8_t>& input) {
  return BinarySerializable<T>::deserialize(input);
}

// Reads from the front of shared bytes, advancing them past the item on success.
template <typename T>
[[nodiscard]] io::Result<T> binary_deserialize(OwnedBytes& input) {
  std::span<const std::uint8_t> view = input.as_slice();
  auto value = BinarySerializable<T>::deserialize(view);
  if (value) input.advance(input.len() - view.size());
  return value;
}

namespace detail {

// Little-endian fixed-width integers (and u128) of N bytes.
template <typename T>
struct FixedWidth {
  static constexpr std::size_t kNumBytes = sizeof(T);

  static io::Result<void> serialize(const T& value, Write& writer) {
    std::uint8_t buffer[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      buffer[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return writer.write_all(std::span<const std::uint8_t>(buffer, sizeof(T)));
  }
  static io::Result<T> deserialize(std::span<const std::uint8_t>& input) {
    if (input.size() < sizeof(T)) return std::unexpected(io::Error::unexpected_eof());
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(input[i]) << (8 * i);
    input = input.subspan(sizeof(T));
    return value;
  }
};

}  // namespace detail

template <> struct BinarySerializable<std::uint8_t> : detail::FixedWidth<std::uint8_t> {};
template <> struct BinarySerializable<std::uint32_t> : detail::FixedWidth<std::uint32_t> {};
template <> struct BinarySerializable<std::uint64_t> : detail::FixedWidth<std::uint64_t> {};
template <> struct BinarySerializable<u128> : detail::FixedWidth<u128> {};

template <>
struct BinarySerializable<std::int64_t> {
  static constexpr std::size_t kNumBytes = 8;
  static io::Result<void> serialize(const std::int64_t& value, Write& writer) {
    return binary_serialize(static_cast<std::uint64_t>(value), writer);
  }
  static io::Result<std::int64_t> deserialize(std::span<const std::uint8_t>& input) {
    auto raw = binary_deserialize<std::uint64_t>(input);
    if (!raw) return std::unexpected(std::move(raw).error());
    return static_cast<std::int64_t>(*raw);
  }
};

// The IEEE-754 bit pattern, little-endian.
template <>
struct BinarySerializable<double> {
  static constexpr std::size_t kNumBytes = 8;
  static io::Result<void> serialize(const double& value, Write& writer) {
    return binary_serialize(std::bit_cast<std::uint64_t>(value), writer);
  }
  static io::Result<double> deserialize(std::span<const std::uint8_t>& input) {
    auto raw = binary_deserialize<std::uint64_t>(input);
    if (!raw) return std::unexpected(std::move(raw).error());
    return std::bit_cast<double>(*raw);
  }
};

inline constexpr const char* kInvalidBoolText =
    "invalid bool value on deserialization, data corrupted";

template <>
struct BinarySerializable<bool> {
  static constexpr std::size_t kNumBytes = 1;
  static io::Result<void> serialize(const bool& value, Write& writer) {
    return binary_serialize(static_cast<std::uint8_t>(value ? 1 : 0), writer);
  }
  static io::Result<bool> deserialize(std::span<const std::uint8_t>& input) {
    std::span<const std::uint8_t> probe = input;
    auto raw = binary_deserialize<std::uint8_t>(probe);
    if (!raw) return std::unexpected(std::move(raw).error());
    if (*raw > 1) return std::unexpected(io::Error::invalid_data(kInvalidBoolText));
    input = probe;
    return *raw == 1;
  }
};

template <>
struct BinarySerializable<VInt> {
  static std::size_t num_bytes(const VInt& value) { return VInt::len(value.val); }
  static io::Result<void> serialize(const VInt& value, Write& writer) {
    return VInt::serialize(value.val, writer);
  }
  static io::Result<VInt> deserialize(std::span<const std::uint8_t>& input) {
    auto raw = VInt::deserialize(input);
    if (!raw) return std::unexpected(std::move(raw).error());
    return VInt{*raw};
  }
};

template <>
struct BinarySerializable<VIntU128> {
  static io::Result<void> serialize(const VIntU128& value, Write& writer) {
    return VIntU128::serialize(value.val, writer);
  }
  static io::Result<VIntU128> deserialize(std::span<const std::uint8_t>& input) {
    auto raw = VIntU128::deserialize(input);
    if (!raw) return std::unexpected(std::move(raw).error());
    return VIntU128{*raw};
  }
};

inline constexpr const char* kInvalidUtf8StreamText = "stream did not contain valid UTF-8";

// Reading is lenient about length: when fewer bytes remain than declared, the string is what
// remains, without an error. Bytes that are not UTF-8 fail (invalid data).
template <>
struct BinarySerializable<std::string> {
  static std::size_t num_bytes(const std::string& value) {
    return VInt::len(value.size()) + value.size();
  }
  static io::Result<void> serialize(const std::string& value, Write& writer);
  static io::Result<std::string> deserialize(std::span<const std::uint8_t>& input);
};

// A VInt count then each item. Room reserved while reading never exceeds the bytes left.
template <typename T>
struct BinarySerializable<std::vector<T>> {
  static io::Result<void> serialize(const std::vector<T>& values, Write& writer) {
    VX_RETURN_IF_ERROR(VInt::serialize(values.size(), writer));
    for (const T& value : values) VX_RETURN_IF_ERROR(binary_serialize(value, writer));
    return {};
  }
  static io::Result<std::vector<T>> deserialize(std::span<const std::uint8_t>& input) {
    auto count = VInt::deserialize(input);
    if (!count) return std::unexpected(std::move(count).error());
    std::vector<T> values;
    values.reserve(*count < input.size() ? static_cast<std::size_t>(*count) : input.size());
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto value = binary_deserialize<T>(input);
      if (!value) return std::unexpected(std::move(value).error());
      values.push_back(std::move(*value));
    }
    return values;
  }
};

// Order-preserving maps between doubles and u64: a negative pattern is inverted in every bit,
// any other gets its sign bit set.
constexpr std::uint64_t f64_to_u64(double value) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
  return (bits & (std::uint64_t{1} << 63)) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}
constexpr double u64_to_f64(std::uint64_t value) {
  const std::uint64_t bits =
      (value & (std::uint64_t{1} << 63)) != 0 ? value & ~(std::uint64_t{1} << 63) : ~value;
  return std::bit_cast<double>(bits);
}

}  // namespace quarnel
