// Decoding of standard base64 (alphabet A-Z a-z 0-9 + /, '=' padding required), with the
// reason a text is refused. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel {

struct Base64DecodeError {
  enum class Kind : std::uint8_t {
    // A byte outside the alphabet, or any byte after the padding began.
    kInvalidByte,
    // A symbol count that no byte count encodes (one symbol past a group of four).
    kInvalidLength,
    // The last symbol carries bits beyond the decoded bytes, so the text is not canonical.
    kInvalidLastSymbol,
    // Padding missing, short or too long for the symbols.
    kInvalidPadding,
  };
  Kind kind;
  // For kInvalidByte and kInvalidLastSymbol: where the byte stands and what it is.
  std::size_t offset = 0;
  std::uint8_t byte = 0;

  // "InvalidByte(3, 33)", "InvalidLength", "InvalidLastSymbol(5, 66)", "InvalidPadding".
  std::string debug() const;
  friend bool operator==(const Base64DecodeError&, const Base64DecodeError&) = default;
};

[[nodiscard]] std::expected<std::vector<std::uint8_t>, Base64DecodeError> decode_base64(
    std::string_view text);

}  // namespace quarnel
