// Header encoding and decoding; every field is written explicitly little-endian, in file order
// (the count is an unaligned u64 at offset 12). Stateless; safe from any thread.
#include "src/vorb/header.h"

#include <cstring>
#include <vector>

#include "src/util/coding.h"

namespace vorbix::vorb {

namespace {
constexpr std::uint8_t kMagic[4] = {'V', 'O', 'R', 'B'};
}  // namespace

StorageResult<VorbHeader> VorbHeader::from_bytes(std::span<const std::uint8_t> block) {
  if (block.size() < 48 || std::memcmp(block.data(), kMagic, 4) != 0) {
    return std::unexpected(StorageError::invalid_data("Invalid magic bytes"));
  }
  // The block holds at least 48 bytes, so none of these reads can fall short.
  util::ByteReader r(block, 4);
  VorbHeader h;
  h.version_major = *r.read_u16();
  h.version_minor = *r.read_u16();
  h.dimensions = *r.read_u32();
  h.count = *r.read_u64();
  h.quantization = quantization_from_byte(*r.read_u8());
  h.metric = Metric::from_byte(*r.read_u8());
  (void)r.skip(2);
  h.hnsw_m = *r.read_u32();
  h.hnsw_ef_construction = *r.read_u32();
  h.hnsw_ef_search = *r.read_u32();
  (void)r.skip(4);
  h.entry_point = *r.read_u64();
  return h;
}

std::array<std::uint8_t, kHeaderSize> VorbHeader::to_bytes() const {
  std::vector<std::uint8_t> fields;
  fields.reserve(48);
  util::write_bytes(fields, std::span<const std::uint8_t>(kMagic));
  util::write_u16(fields, version_major);
  util::write_u16(fields, version_minor);
  util::write_u32(fields, dimensions);
  util::write_u64(fields, count);
  util::write_u8(fields, static_cast<std::uint8_t>(quantization));
  util::write_u8(fields, metric.code());
  util::write_u16(fields, 0);
  util::write_u32(fields, hnsw_m);
  util::write_u32(fields, hnsw_ef_construction);
  util::write_u32(fields, hnsw_ef_search);
  util::write_u32(fields, 0);
  util::write_u64(fields, entry_point);
  std::array<std::uint8_t, kHeaderSize> out{};
  std::memcpy(out.data(), fields.data(), fields.size());
  return out;
}

}  // namespace vorbix::vorb
