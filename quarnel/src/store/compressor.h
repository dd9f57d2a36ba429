// The compression of document store blocks: `Compressor` (what a writer stores, and the
// footer's compressor byte), `Decompressor` (the reader's twin), and the block transforms. An
// LZ4 block is the u32 uncompressed length, then the LZ4 block format (no frame, no checksum).
// Pure functions; thread-safe.
// Byte layout: doc/quarnel-store-file.md.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quarnel/common/io_error.h"
#include "quarnel/common/owned_bytes.h"
#include "quarnel/src/core/compressor.h"

namespace quarnel {

enum class Decompressor : std::uint8_t {
  kNone = 0,
  kLz4 = 1,
};

inline Decompressor decompressor_of(Compressor compressor) {
  return static_cast<Decompressor>(compressor);
}

// The largest blocks a writer stores. The skip index keeps block lengths as 32-bit values and
// LZ4 takes int sizes up to its own maximum. Tests lower them.
struct BlockLimits {
  std::uint64_t max_stored_block_len = 0xFFFF'FFFF;
  std::uint64_t max_lz4_input_len = 0x7E00'0000;  // LZ4_MAX_INPUT_SIZE
};

// The stored form of `block`: the block itself with `None`, else its LZ4 form in `work` (grown
// when too small, never shrunk, so that one buffer serves every block). A block above the limits
// fails (invalid data); so would an LZ4 failure, which the sizing of the work buffer rules out.
[[nodiscard]] io::Result<std::span<const std::uint8_t>> compress_block(
    Compressor compressor, std::span<const std::uint8_t> block, const BlockLimits& limits,
    std::vector<std::uint8_t>& work);

// The uncompressed block of stored bytes. `None` shares the stored bytes. LZ4 refuses (invalid
// data), before allocating, a block of fewer than 4 bytes, a length prefix above INT_MAX or
// above 255 times the compressed length plus 16 (LZ4's greatest expansion), a malformed stream
// or one that would produce more than the prefix says, and one that produces fewer ("doc store
// block not completely decompressed, data corruption").
[[nodiscard]] io::Result<OwnedBytes> decompress_block(Decompressor decompressor,
                                                      const OwnedBytes& stored);

}  // namespace quarnel
