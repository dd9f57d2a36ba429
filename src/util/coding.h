// Compact binary coding: LEB128 varints, bounded little-endian readers and
// writers, the coding error type, the count check and UTF-8 validation used by
// every decoder. Plain functions and values; a ByteReader is not shared between
// threads, the bytes it views must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorbix::util {

// The error of the compact binary serialisation: bytes that do not decode.
// The vector index wraps it as its Serialization error.
class CodingError {
 public:
  CodingError() = default;
  explicit CodingError(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }
  // CodingError("...") with the text quoted and escaped.
  std::string debug() const;

  friend bool operator==(const CodingError&, const CodingError&) = default;

 private:
  std::string message_;
};

template <typename T>
using CodingResult = std::expected<T, CodingError>;

// The longest encodings a reader accepts.
inline constexpr std::size_t kMaxVarintU32Bytes = 5;
inline constexpr std::size_t kMaxVarintU64Bytes = 10;

// ---------------------------------------------------------------------------
// Writers. Each appends to `out`; varints always take their shortest form.

void write_u8(std::vector<uint8_t>& out, uint8_t value);
void write_u16(std::vector<uint8_t>& out, uint16_t value);
void write_u32(std::vector<uint8_t>& out, uint32_t value);
void write_i32(std::vector<uint8_t>& out, int32_t value);
void write_u64(std::vector<uint8_t>& out, uint64_t value);
void write_f32(std::vector<uint8_t>& out, float value);
void write_bytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes);
void write_bytes(std::vector<uint8_t>& out, std::string_view bytes);
void write_varint_u32(std::vector<uint8_t>& out, uint32_t value);
void write_varint_u64(std::vector<uint8_t>& out, uint64_t value);

// Bytes the shortest varint of `value` takes (1 to 10).
std::size_t varint_length(uint64_t value);

// ---------------------------------------------------------------------------
// Readers over (bytes, position). On success the position moves past what was
// read; on failure it is left unchanged. A shortfall fails with
// "Data too short: need {} bytes at position {}, have {}" (width, position,
// slice length).

[[nodiscard]] CodingResult<uint8_t> read_u8(std::span<const uint8_t> bytes, std::size_t& pos);
[[nodiscard]] CodingResult<uint16_t> read_u16(std::span<const uint8_t> bytes, std::size_t& pos);
[[nodiscard]] CodingResult<uint32_t> read_u32(std::span<const uint8_t> bytes, std::size_t& pos);
[[nodiscard]] CodingResult<int32_t> read_i32(std::span<const uint8_t> bytes, std::size_t& pos);
[[nodiscard]] CodingResult<uint64_t> read_u64(std::span<const uint8_t> bytes, std::size_t& pos);
[[nodiscard]] CodingResult<float> read_f32(std::span<const uint8_t> bytes, std::size_t& pos);
// A view of the next n bytes, into `bytes` (no copy).
[[nodiscard]] CodingResult<std::span<const uint8_t>> read_bytes(std::span<const uint8_t> bytes,
                                                                std::size_t& pos, std::size_t n);

// Unsigned LEB128. A u32 takes at most 5 bytes with a fifth byte of at most
// 0x0F; a u64 at most 10 bytes with a tenth byte of 0 or 1. Longer forms
// inside those limits are accepted (0x80 0x00 reads 0).
[[nodiscard]] CodingResult<uint32_t> read_varint_u32(std::span<const uint8_t> bytes,
                                                     std::size_t& pos);
[[nodiscard]] CodingResult<uint64_t> read_varint_u64(std::span<const uint8_t> bytes,
                                                     std::size_t& pos);

// The "Data too short" error itself, for decoders with reads of their own.
CodingError data_too_short(std::size_t need, std::size_t pos, std::size_t have);

// Refuses a count read from the bytes when `count` elements of at least
// `min_element_size` bytes each cannot fit in `remaining` bytes. Call it
// before reserving or allocating anything sized by the count.
// `min_element_size` must be at least 1.
[[nodiscard]] CodingResult<void> check_count(uint64_t count, std::size_t min_element_size,
                                             std::size_t remaining);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);
inline bool is_valid_utf8(std::span<const uint8_t> bytes) {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A cursor over a byte view with the readers above as methods.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes, std::size_t pos = 0)
      : bytes_(bytes), pos_(pos) {}

  std::span<const uint8_t> bytes() const { return bytes_; }
  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return pos_ < bytes_.size() ? bytes_.size() - pos_ : 0; }
  bool at_end() const { return remaining() == 0; }

  [[nodiscard]] CodingResult<uint8_t> read_u8() { return util::read_u8(bytes_, pos_); }
  [[nodiscard]] CodingResult<uint16_t> read_u16() { return util::read_u16(bytes_, pos_); }
  [[nodiscard]] CodingResult<uint32_t> read_u32() { return util::read_u32(bytes_, pos_); }
  [[nodiscard]] CodingResult<int32_t> read_i32() { return util::read_i32(bytes_, pos_); }
  [[nodiscard]] CodingResult<uint64_t> read_u64() { return util::read_u64(bytes_, pos_); }
  [[nodiscard]] CodingResult<float> read_f32() { return util::read_f32(bytes_, pos_); }
  [[nodiscard]] CodingResult<std::span<const uint8_t>> read_bytes(std::size_t n) {
    return util::read_bytes(bytes_, pos_, n);
  }
  [[nodiscard]] CodingResult<uint32_t> read_varint_u32() {
    return util::read_varint_u32(bytes_, pos_);
  }
  [[nodiscard]] CodingResult<uint64_t> read_varint_u64() {
    return util::read_varint_u64(bytes_, pos_);
  }
  // Moves forward by n bytes; fails like read_bytes when fewer remain.
  [[nodiscard]] CodingResult<void> skip(std::size_t n);
  // check_count against the bytes that remain.
  [[nodiscard]] CodingResult<void> check_count(uint64_t count, std::size_t min_element_size) const {
    return util::check_count(count, min_element_size, remaining());
  }

 private:
  std::span<const uint8_t> bytes_;
  std::size_t pos_;
};

}  // namespace vorbix::util
