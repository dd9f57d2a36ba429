// CRC-32 of IEEE 802.3 (zlib's and gzip's: reflected polynomial 0xEDB88320,
// initial value and final XOR 0xFFFFFFFF; 0 for no bytes), one-shot and
// incremental. Never the CRC-32C instruction. Stateless functions are safe
// from any thread; a Crc32 object is not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vorbix::util {

uint32_t crc32(std::span<const uint8_t> bytes);
uint32_t crc32(std::string_view bytes);

// Extends a CRC computed over earlier bytes: crc32_update(crc32(a), b) equals
// crc32(a followed by b). Start from 0.
uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> bytes);

// The CRC of a followed by b, from crc32(a), crc32(b) and the length of b: lets pieces of one
// buffer be checksummed apart (for instance on the worker pool) with the same result.
uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b);

// Incremental form for data that arrives in pieces.
class Crc32 {
 public:
  void update(std::span<const uint8_t> bytes) { crc_ = crc32_update(crc_, bytes); }
  void update(std::string_view bytes);
  uint32_t value() const { return crc_; }

 private:
  uint32_t crc_ = 0;
};

}  // namespace vorbix::util
