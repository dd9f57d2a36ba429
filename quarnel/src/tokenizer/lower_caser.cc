#include "quarnel/src/tokenizer/lower_caser.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quarnel/src/tokenizer/lowercase_mapping.h"
#include "quarnel/common/utf8.h"

namespace quarnel {
namespace {

constexpr std::size_t kBufferReserve = 50;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Lower-cases the ASCII letters of `text` in place, eight bytes at a time, and reports whether
// every byte was ASCII. Letters of an all-ASCII prefix are lowered even when a later byte is
// not ASCII: the character-by-character path maps them to themselves again.
bool lower_ascii_in_place(std::string& text) {
  char* p = text.data();
  const std::size_t size = text.size();
  std::size_t i = 0;
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (word & kHigh) return false;
    // Per byte b < 0x80: bit 7 of (b + 0x3F) is set for b >= 'A', of (b + 0x25) for b > 'Z'.
    const std::uint64_t at_least_a = word + kOnes * (0x80 - 'A');
    const std::uint64_t above_z = word + kOnes * (0x80 - 'Z' - 1);
    const std::uint64_t upper = (at_least_a ^ above_z) & kHigh;
    word |= upper >> 2;  // 0x20 on each upper-case letter
    std::memcpy(p + i, &word, 8);
  }
  for (; i < size; ++i) {
    if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
    p[i] = ascii_lower(p[i]);
  }
  return true;
}

}  // namespace

void to_lowercase(std::string& text, std::string& buffer) {
  if (lower_ascii_in_place(text)) return;
  buffer.clear();
  buffer.reserve(std::max(kBufferReserve, text.size()));
  const LowercaseTable& table = LowercaseTable::get();
  const std::string_view view = text;
  const auto* bytes = reinterpret_cast<const unsigned char*>(view.data());
  for (std::size_t i = 0; i < view.size();) {
    if (bytes[i] < 0x80) {
      buffer.push_back(ascii_lower(view[i]));
      ++i;
      continue;
    }
    const DecodedChar decoded = decode_utf8(view, i);
    const std::string_view utf8 = view.substr(i, decoded.length);
    if (decoded.code_point == kReplacementCharacter && decoded.length == 1) {
      buffer.append(utf8);  // an invalid byte, kept as it is
    } else {
      table.append_lowercase(decoded.code_point, utf8, buffer);
    }
    i += decoded.length;
  }
  std::swap(text, buffer);
}

}  // namespace quarnel
