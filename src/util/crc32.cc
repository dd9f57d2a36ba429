// CRC-32 through zlib's table-driven crc32 (IEEE polynomial, not CRC-32C).
// Stateless; safe from any thread.
#include "src/util/crc32.h"

#include <zlib.h>

namespace vorbix::util {

uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return crc;
  // crc32_z takes a size_t length, so buffers above 4 GiB need no splitting.
  return static_cast<uint32_t>(::crc32_z(crc, bytes.data(), bytes.size()));
}

uint32_t crc32(std::span<const uint8_t> bytes) { return crc32_update(0, bytes); }

uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b) {
  return static_cast<uint32_t>(
      ::crc32_combine64(crc_a, crc_b, static_cast<z_off64_t>(length_b)));
}

uint32_t crc32(std::string_view bytes) {
  return crc32_update(0, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

void Crc32::update(std::string_view bytes) {
  crc_ =
      crc32_update(crc_, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace vorbix::util
