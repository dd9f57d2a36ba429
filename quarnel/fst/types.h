// The FST's basic values: outputs, node addresses, transitions, the two reserved addresses and
// the format version, and `KeyBytes`, the byte-key view every call takes. Plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::fst {

// An output: the sum of the outputs along a key's path plus the final output of its last node.
// Sums of damaged data wrap (unsigned arithmetic).
using Output = std::uint64_t;
// A node's address: the offset of its state byte from the FST's first byte.
using CompiledAddr = std::uint64_t;

// The empty final node (final, no transitions, final output 0); never written.
inline constexpr CompiledAddr kEmptyAddress = 0;
// "No node", in memory only: an empty registry cell, nothing compiled yet.
inline constexpr CompiledAddr kNoneAddress = 1;
// The version every builder writes; readers also take version 1 (without transition indexes).
inline constexpr std::uint64_t kVersion = 2;
// Header (version, type) and trailer (key count, root address) are 16 bytes each.
inline constexpr std::size_t kHeaderLen = 16;
inline constexpr std::size_t kTrailerLen = 16;

struct Transition {
  std::uint8_t inp = 0;
  Output out = 0;
  CompiledAddr addr = kNoneAddress;

  friend bool operator==(const Transition&, const Transition&) = default;
};

// A borrowed key: bytes from a span, a vector, a string or a string literal.
class KeyBytes {
 public:
  KeyBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  KeyBytes(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  KeyBytes(std::string_view text)
      : bytes_(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) {}
  KeyBytes(const std::string& text) : KeyBytes(std::string_view(text)) {}
  KeyBytes(const char* text) : KeyBytes(std::string_view(text)) {}

  std::span<const std::uint8_t> span() const { return bytes_; }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }

 private:
  std::span<const std::uint8_t> bytes_;
};

// Bytewise order, a proper prefix first: <0, 0 or >0.
int compare_keys(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// A key as shown in messages: its text when it is valid UTF-8, otherwise its bytes in decimal
// ("[255, 0]").
std::string format_key(std::span<const std::uint8_t> key);

}  // namespace quarnel::fst
