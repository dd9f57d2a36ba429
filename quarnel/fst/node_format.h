// Byte-level pieces of the node format shared by the builder and the reader: the common-input
// codes folded into state bytes, packed integers and their sizes, and the state byte kinds.
// Layout: doc/fst-format.md. Constant tables and pure functions; thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quarnel::fst {

// The 63 bytes that have a code; a byte's code is its position + 1. Code 0 means the input is
// stored in its own byte just below the state byte.
inline constexpr std::string_view kCommonInputs =
    "te/oasripcnw.hlm-du012g=:bf3y5&_4v9678k%?xCDASFIBEjPTzRNM+LOqHG";
static_assert(kCommonInputs.size() == 63);

namespace detail {

constexpr std::array<std::uint8_t, 256> make_input_codes() {
  std::array<std::uint8_t, 256> codes{};
  for (std::size_t i = 0; i < kCommonInputs.size(); ++i) {
    codes[static_cast<std::uint8_t>(kCommonInputs[i])] = static_cast<std::uint8_t>(i + 1);
  }
  return codes;
}

constexpr std::array<std::uint8_t, 64> make_code_inputs() {
  std::array<std::uint8_t, 64> inputs{};
  for (std::size_t i = 0; i < kCommonInputs.size(); ++i) {
    inputs[i + 1] = static_cast<std::uint8_t>(kCommonInputs[i]);
  }
  return inputs;
}

inline constexpr std::array<std::uint8_t, 256> kInputCodes = make_input_codes();
inline constexpr std::array<std::uint8_t, 64> kCodeInputs = make_code_inputs();

}  // namespace detail

// The code of an input byte, 0 when it has none.
constexpr std::uint8_t common_idx(std::uint8_t input) { return detail::kInputCodes[input]; }
// The input byte of a code from 1 to 63.
constexpr std::uint8_t common_input(std::uint8_t code) { return detail::kCodeInputs[code & 0x3F]; }

// State byte kinds (the two high bits).
inline constexpr std::uint8_t kStateOneTransNext = 0xC0;
inline constexpr std::uint8_t kStateOneTrans = 0x80;
inline constexpr std::uint8_t kStateFinalFlag = 0x40;
// AnyTrans nodes with more transitions than this carry the 256-byte transition index.
inline constexpr std::size_t kTransIndexThreshold = 32;

// The smallest k in 1..8 with v < 256^k.
constexpr std::uint8_t pack_size(std::uint64_t v) {
  std::uint8_t k = 1;
  while (k < 8 && (v >> (8 * k)) != 0) ++k;
  return k;
}

// The low `n` bytes of `v`, little-endian, into out[0..n).
inline void pack_uint(std::uint64_t v, std::uint8_t n, std::uint8_t* out) {
  for (std::uint8_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// `n` (0 to 8) little-endian bytes at `in`.
inline std::uint64_t unpack_uint(const std::uint8_t* in, std::uint8_t n) {
  std::uint64_t v = 0;
  for (std::uint8_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  return v;
}

}  // namespace quarnel::fst
