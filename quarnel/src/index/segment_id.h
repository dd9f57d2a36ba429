// SegmentId: the 16-byte identity of a segment, a random version-4 UUID. Text forms: 32
// lower-case hex digits in file names, the hyphenated form in "meta.json". Plain value;
// thread-safe.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quarnel {

class SegmentId {
 public:
  constexpr SegmentId() = default;
  constexpr explicit SegmentId(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // 16 bytes of the operating system's random source with the version (4) and variant bits set.
  // A failing random source throws InvariantViolation: the calling operation is abandoned.
  static SegmentId generate_random();
  // The simple (32 digits), hyphenated, braced and "urn:uuid:" forms, in either letter case.
  // The error is the reason.
  [[nodiscard]] static std::expected<SegmentId, std::string> from_uuid_string(std::string_view text);

  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  // 000102030405060708090a0b0c0d0e0f
  std::string uuid_string() const;
  // 00010203-0405-0607-0809-0a0b0c0d0e0f
  std::string hyphenated() const;
  // The first 8 digits of uuid_string().
  std::string short_uuid_string() const { return uuid_string().substr(0, 8); }
  // Seg("00010203")
  std::string debug() const;

  friend constexpr auto operator<=>(const SegmentId&, const SegmentId&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace quarnel
