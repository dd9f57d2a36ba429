// The operation log of a column being written: NewDoc(row) when a row starts receiving values,
// Value(v) for each of its values. Each operation is a metadata byte (bit 6 set for a value,
// bits 0 to 5 the payload length) and a payload of the fewest bytes that hold it. The log lives
// in the column writer's arena and is read back once, when the column is serialized. Encoding
// and decoding are pure; a decoder belongs to one thread.
// Byte layout: doc/quarnel-columnar.md.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <span>

#include "quarnel/columnar/numerical_type.h"
#include "quarnel/src/schema/ip_addr.h"
#include "src/util/error.h"

namespace quarnel::columnar {

inline constexpr const char* kInvalidOpMetadataText = "Invalid op metadata byte";

// The id of a string or byte value in its column's dictionary, by first appearance.
using UnorderedId = std::uint32_t;

template <typename V>
struct ColumnOperation {
  bool is_new_doc = false;
  std::uint32_t row = 0;  // for NewDoc
  V value{};              // for Value

  static ColumnOperation new_doc(std::uint32_t row) { return {true, row, V{}}; }
  static ColumnOperation of_value(V value) { return {false, 0, value}; }
};

// The payload of a value: at most 16 bytes (an IP address).
struct OpBuffer {
  std::uint8_t bytes[17];
  std::uint8_t len = 0;
  std::span<const std::uint8_t> as_span() const { return {bytes, len}; }
};

// The fewest little-endian bytes that hold `value` (none for 0).
inline std::uint8_t write_minimal_le(std::uint64_t value, std::uint8_t* out) {
  std::uint8_t n = 0;
  while (value != 0) {
    out[n++] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
  return n;
}

inline std::uint64_t read_le(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes.size() && i < 8; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
  return value;
}

inline OpBuffer encode_new_doc(std::uint32_t row) {
  OpBuffer op;
  const std::uint8_t len = write_minimal_le(row, op.bytes + 1);
  op.bytes[0] = len;
  op.len = static_cast<std::uint8_t>(1 + len);
  return op;
}

// Value payloads.
template <typename V>
struct ValueCodec;

template <>
struct ValueCodec<NumericalValue> {
  static std::uint8_t encode(const NumericalValue& value, std::uint8_t* out) {
    out[0] = numerical_type_code(value.numerical_type());
    switch (value.numerical_type()) {
      case NumericalType::kI64: {
        const std::int64_t v = value.as_i64();
        const std::uint64_t zigzag = (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
        return static_cast<std::uint8_t>(1 + write_minimal_le(zigzag, out + 1));
      }
      case NumericalType::kU64: return static_cast<std::uint8_t>(1 + write_minimal_le(value.as_u64(), out + 1));
      case NumericalType::kF64: break;
    }
    const std::uint64_t bits = value.as_u64();
    for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    return 9;
  }
  static NumericalValue decode(std::span<const std::uint8_t> payload) {
    VX_INVARIANT(!payload.empty() && payload[0] <= 2, "a numerical value without its type byte");
    const std::uint64_t raw = read_le(payload.subspan(1));
    switch (static_cast<NumericalType>(payload[0])) {
      case NumericalType::kI64:
        return NumericalValue::i64(static_cast<std::int64_t>((raw >> 1) ^ (~(raw & 1) + 1)));
      case NumericalType::kU64: return NumericalValue::u64(raw);
      case NumericalType::kF64: break;
    }
    return NumericalValue::f64(std::bit_cast<double>(raw));
  }
};

template <>
struct ValueCodec<bool> {
  static std::uint8_t encode(bool value, std::uint8_t* out) {
    out[0] = value ? 1 : 0;
    return 1;
  }
  static bool decode(std::span<const std::uint8_t> payload) {
    return !payload.empty() && payload[0] != 0;
  }
};

template <>
struct ValueCodec<Ipv6Addr> {
  static std::uint8_t encode(const Ipv6Addr& value, std::uint8_t* out) {
    for (int i = 0; i < 16; ++i) out[i] = value.octets[i];
    return 16;
  }
  static Ipv6Addr decode(std::span<const std::uint8_t> payload) {
    Ipv6Addr addr;
    for (std::size_t i = 0; i < 16 && i < payload.size(); ++i) addr.octets[i] = payload[i];
    return addr;
  }
};

template <>
struct ValueCodec<UnorderedId> {
  static std::uint8_t encode(UnorderedId value, std::uint8_t* out) {
    return write_minimal_le(value, out);
  }
  static UnorderedId decode(std::span<const std::uint8_t> payload) {
    return static_cast<UnorderedId>(read_le(payload));
  }
};

template <typename V>
OpBuffer encode_value(const V& value) {
  OpBuffer op;
  const std::uint8_t len = ValueCodec<V>::encode(value, op.bytes + 1);
  op.bytes[0] = static_cast<std::uint8_t>(0x40 | len);
  op.len = static_cast<std::uint8_t>(1 + len);
  return op;
}

// Reads a log back, operation by operation. A metadata byte with bit 7 set, or a payload cut by
// the end of the log, is a broken invariant (the writer never produces either).
template <typename V>
class ColumnOperationIter {
 public:
  explicit ColumnOperationIter(std::span<const std::uint8_t> log) : log_(log) {}

  std::optional<ColumnOperation<V>> next() {
    if (log_.empty()) return std::nullopt;
    const std::uint8_t meta = log_[0];
    VX_INVARIANT((meta & 0x80) == 0, kInvalidOpMetadataText);
    const std::size_t len = meta & 0x3F;
    VX_INVARIANT(log_.size() >= 1 + len, "an operation cut by the end of its log");
    const std::span<const std::uint8_t> payload = log_.subspan(1, len);
    log_ = log_.subspan(1 + len);
    if ((meta & 0x40) == 0) {
      return ColumnOperation<V>::new_doc(static_cast<std::uint32_t>(read_le(payload)));
    }
    return ColumnOperation<V>::of_value(ValueCodec<V>::decode(payload));
  }

 private:
  std::span<const std::uint8_t> log_;
};

}  // namespace quarnel::columnar
