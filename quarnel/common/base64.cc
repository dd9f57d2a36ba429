// Standard base64 decoding.
#include "quarnel/common/base64.h"

#include <fmt/format.h>

#include <array>

namespace quarnel {

namespace {

// Decodes base64 in two passes: the first checks the whole text, the second turns symbols into
// bytes. The order of the checks decides which error is reported: foreign bytes first, then the
// symbol count, the padding length and the spare bits of the last symbol. The second pass relies
// on those checks and looks symbols up without testing them. The lookup table is built at compile
// time; its marker for foreign bytes cannot clash with a symbol, whose values stop at 63.
constexpr std::uint8_t kNotSymbol = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kNotSymbol);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    // The cast keeps the index in 0 to 255 where char is signed.
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> kDecode = make_decode_table();

Base64DecodeError error_at(Base64DecodeError::Kind kind, std::string_view text, std::size_t i) {
  return {kind, i, static_cast<std::uint8_t>(text[i])};
}

}  // namespace

std::string Base64DecodeError::debug() const {
  switch (kind) {
    case Kind::kInvalidByte:
      return fmt::format("InvalidByte({}, {})", offset, byte);
    case Kind::kInvalidLength:
      return "InvalidLength";
    case Kind::kInvalidLastSymbol:
      return fmt::format("InvalidLastSymbol({}, {})", offset, byte);
    case Kind::kInvalidPadding:
      break;
  }
  return "InvalidPadding";
}

std::expected<std::vector<std::uint8_t>, Base64DecodeError> decode_base64(std::string_view text) {
  std::size_t symbols = 0;
  while (symbols < text.size() && text[symbols] != '=') {
    if (kDecode[static_cast<unsigned char>(text[symbols])] == kNotSymbol) {
      return std::unexpected(error_at(Base64DecodeError::Kind::kInvalidByte, text, symbols));
    }
    ++symbols;
  }
  for (std::size_t i = symbols; i < text.size(); ++i) {
    if (text[i] != '=') {
      return std::unexpected(error_at(Base64DecodeError::Kind::kInvalidByte, text, i));
    }
  }
  const std::size_t tail = symbols % 4;
  if (tail == 1) return std::unexpected(Base64DecodeError{Base64DecodeError::Kind::kInvalidLength});
  // Tails of 2, 3 and 0 need 2, 1 and 0 padding characters; the outer remainder turns the 4 of a
  // full group into 0.
  if (text.size() - symbols != (4 - tail) % 4) {
    return std::unexpected(Base64DecodeError{Base64DecodeError::Kind::kInvalidPadding});
  }
  // Two trailing symbols carry 12 bits for one byte, three carry 18 bits for two: the rest
  // must be zero.
  if (tail != 0) {
    const std::uint8_t unused_mask = tail == 2 ? 0x0F : 0x03;
    if ((kDecode[static_cast<unsigned char>(text[symbols - 1])] & unused_mask) != 0) {
      return std::unexpected(
          error_at(Base64DecodeError::Kind::kInvalidLastSymbol, text, symbols - 1));
    }
  }

  std::vector<std::uint8_t> out;
  // A tail adds at most two bytes to the full groups.
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    buffer = (buffer << 6) | kDecode[static_cast<unsigned char>(text[i])];
    bits += 6;
    // For "Zg==", Z is 25 and g is 32, so the buffer holds 25 * 64 + 32 = 1632 in 12 bits; shifted
    // right by 4 it gives 102, the letter f.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
      // Drops the bits already written, so the buffer never holds more than 12 bits.
      buffer &= (1u << bits) - 1;
    }
  }
  return out;
}

}  // namespace quarnel
