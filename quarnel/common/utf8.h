// UTF-8 for the engine: decoding untrusted bytes and encoding scalar values. In decoding, a
// byte that does not start a well-formed sequence (Unicode's table of well-formed byte
// sequences: no overlong forms, no surrogates, nothing above U+10FFFF, no sequence cut by the
// end) decodes as one U+FFFD of length 1, and no byte at or past the end is read. Stateless;
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarnel {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

struct DecodedChar {
  char32_t code_point = 0;
  // Bytes taken from the text: 1 to 4.
  std::uint32_t length = 1;
};

// The character starting at byte `i` of `text` (i < text.size()).
inline DecodedChar decode_utf8(std::string_view text, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t left = text.size() - i;
  const char32_t b0 = p[i];
  constexpr DecodedChar kInvalid{kReplacementCharacter, 1};
  auto continuation = [](char32_t b) { return (b & 0xC0) == 0x80; };
  if (b0 < 0x80) return {b0, 1};
  if (b0 < 0xC2) return kInvalid;  // a continuation byte, or the overlong leads C0 and C1
  if (b0 < 0xE0) {
    if (left < 2 || !continuation(p[i + 1])) return kInvalid;
    return {((b0 & 0x1F) << 6) | (p[i + 1] & 0x3F), 2};
  }
  if (b0 < 0xF0) {
    if (left < 3) return kInvalid;
    const char32_t b1 = p[i + 1];
    // E0 would be overlong below A0; ED would reach the surrogates from A0 on.
    const char32_t low = b0 == 0xE0 ? 0xA0 : 0x80;
    const char32_t high = b0 == 0xED ? 0x9F : 0xBF;
    if (b1 < low || b1 > high || !continuation(p[i + 2])) return kInvalid;
    return {((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (p[i + 2] & 0x3F), 3};
  }
  if (b0 < 0xF5) {
    if (left < 4) return kInvalid;
    const char32_t b1 = p[i + 1];
    // F0 would be overlong below 90; F4 passes U+10FFFF from 90 on.
    const char32_t low = b0 == 0xF0 ? 0x90 : 0x80;
    const char32_t high = b0 == 0xF4 ? 0x8F : 0xBF;
    if (b1 < low || b1 > high || !continuation(p[i + 2]) || !continuation(p[i + 3])) {
      return kInvalid;
    }
    return {
        ((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) | ((p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F),
        4};
  }
  return kInvalid;
}

// Appends the UTF-8 form of a valid scalar value.
inline void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace quarnel
