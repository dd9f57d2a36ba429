// SegmentId. Pure except for the random source; thread-safe.
#include "quarnel/src/index/segment_id.h"

#include <cerrno>
#include <sys/random.h>

#include <fmt/format.h>

#include "src/util/error.h"

namespace quarnel {

// Creates, parses and prints 16-byte segment ids. Generation loops because getrandom may deliver
// fewer bytes than asked for, then overwrites the version and variant bits. Parsing strips an
// optional wrapper and reads the 32 hex digits into bytes, and the text forms are all cut from the
// plain 32-digit string.
SegmentId SegmentId::generate_random() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    // An interrupted call returns -1, so it must be retried before the check below, which would
    // throw.
    if (n < 0 && errno == EINTR) continue;
    VX_INVARIANT(n > 0, "the operating system's random source failed");
    filled += static_cast<std::size_t>(n);
  }
  // Only the high four bits of byte 6 and the top two of byte 8 are fixed: 0xAB becomes 0x4B here,
  // and 0xFF becomes 0xBF below.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return SegmentId(bytes);
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::expected<SegmentId, std::string> SegmentId::from_uuid_string(std::string_view text) {
  std::string_view body = text;
  // The wrappers are accepted only around the hyphenated form: 9 + 36 = 45 characters with the
  // prefix, 36 + 2 = 38 with braces.
  if (body.size() == 45 && (body.substr(0, 9) == "urn:uuid:" || body.substr(0, 9) == "URN:UUID:")) {
    body.remove_prefix(9);
  } else if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, 36);
  }
  const bool hyphenated = body.size() == 36;
  if (!hyphenated && body.size() != 32) {
    return std::unexpected(fmt::format(
        "invalid length: expected 32 digits, 36 with hyphens, braces or a urn:uuid: prefix, found {}",
        text.size()));
  }
  std::array<std::uint8_t, 16> bytes{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    // Skipping these four places leaves exactly 32 digits, so digit / 2 stays within the 16 bytes.
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') return std::unexpected(fmt::format("invalid group separator `{}` at {}", c, i + 1));
      continue;
    }
    const int value = hex_value(c);
    if (value < 0) return std::unexpected(fmt::format("invalid character `{}` at {}", c, i + 1));
    // The first digit of a pair fills the high half: "a3" gives 0xA0, then 0xA3.
    bytes[digit / 2] = static_cast<std::uint8_t>(bytes[digit / 2] | (value << (digit % 2 == 0 ? 4 : 0)));
    ++digit;
  }
  return SegmentId(bytes);
}

std::string SegmentId::uuid_string() const {
  std::string out;
  out.reserve(32);
  // The zero padding keeps the length at 32, which the fixed cuts in hyphenated() depend on.
  for (std::uint8_t b : bytes_) out += fmt::format("{:02x}", b);
  return out;
}

std::string SegmentId::hyphenated() const {
  const std::string s = uuid_string();
  return s.substr(0, 8) + "-" + s.substr(8, 4) + "-" + s.substr(12, 4) + "-" + s.substr(16, 4) +
         "-" + s.substr(20);
}

std::string SegmentId::debug() const { return fmt::format("Seg(\"{}\")", short_uuid_string()); }

}  // namespace quarnel
