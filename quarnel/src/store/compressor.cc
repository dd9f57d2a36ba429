// Block compression through liblz4: LZ4_compress_default into a worst-case work buffer, and
// LZ4_decompress_safe into exactly the announced length after bounding it.
#include "quarnel/src/store/compressor.h"

#include <algorithm>
#include <climits>
#include <memory>

#include <fmt/format.h>
#include <lz4.h>

namespace quarnel {

namespace {

// Converts a document block to its stored form and back. Without compression the bytes pass
// through unchanged; otherwise the stored form is the uncompressed length in four bytes, followed
// by the LZ4 data. compress_block builds that form in a work buffer the caller supplies, and
// decompress_block checks the announced length before allocating for it.
constexpr const char* kNotCompletelyDecompressed =
    "doc store block not completely decompressed, data corruption";

// Writes the lowest byte first whatever the host's byte order, matching the read loop in
// decompress_block: 300 becomes 44, 1, 0, 0.
void store_u32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

// The returned span points into the caller's block or into `work`, so it must be used before
// either changes, including by the next call with the same buffer.
io::Result<std::span<const std::uint8_t>> compress_block(Compressor compressor,
                                                        std::span<const std::uint8_t> block,
                                                        const BlockLimits& limits,
                                                        std::vector<std::uint8_t>& work) {
  const auto too_large = [&](std::size_t stored) {
    return std::unexpected(io::Error::invalid_data(fmt::format(
        "document store block of {} bytes exceeds the largest storable block ({} bytes)", stored,
        limits.max_stored_block_len)));
  };
  if (compressor == Compressor::kNone) {
    if (block.size() > limits.max_stored_block_len) return too_large(block.size());
    return block;
  }
  const std::uint64_t max_input =
      std::min<std::uint64_t>(limits.max_lz4_input_len, LZ4_MAX_INPUT_SIZE);
  if (block.size() > max_input) {
    return std::unexpected(io::Error::invalid_data(
        fmt::format("document store block of {} bytes exceeds the largest LZ4 input ({} bytes)",
                    block.size(), max_input)));
  }
  // 20 + 110% bounds the compressed size of any input.
  const std::size_t capacity = 20 + block.size() * 110 / 100;
  // The buffer only grows, so later blocks reuse it. A 1000-byte block has a capacity of 1120 and
  // needs 1124 bytes with the prefix.
  if (work.size() < 4 + capacity) work.resize(4 + capacity);
  const int compressed =
      LZ4_compress_default(reinterpret_cast<const char*>(block.data()),
                           reinterpret_cast<char*>(work.data() + 4), static_cast<int>(block.size()),
                           static_cast<int>(capacity));
  // LZ4 reports failure as zero; even an empty block compresses to one byte, so zero never stands
  // for empty input.
  if (compressed <= 0) {
    return std::unexpected(io::Error::invalid_data(
        fmt::format("LZ4 compression of a {}-byte block failed", block.size())));
  }
  store_u32(work.data(), static_cast<std::uint32_t>(block.size()));
  const std::size_t stored = 4 + static_cast<std::size_t>(compressed);
  // The limit applies to prefix plus compressed data, a size known only after compression.
  if (stored > limits.max_stored_block_len) return too_large(stored);
  return std::span<const std::uint8_t>(work.data(), stored);
}

io::Result<OwnedBytes> decompress_block(Decompressor decompressor, const OwnedBytes& stored) {
  if (decompressor == Decompressor::kNone) return stored;
  if (stored.len() < 4) {
    return std::unexpected(io::Error::invalid_data(fmt::format(
        "LZ4 document store block of {} bytes has no room for its length prefix", stored.len())));
  }
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(stored[i]) << (8 * i);
  const std::span<const std::uint8_t> compressed = stored.as_slice().subspan(4);
  // One compressed byte can add at most 255 bytes of output, so 10 compressed bytes allow 2566. A
  // prefix announcing 5000 is refused before any memory is allocated for it.
  const std::uint64_t greatest = 255 * static_cast<std::uint64_t>(compressed.size()) + 16;
  // The LZ4 call takes its sizes as int, so both must fit before the casts below.
  if (n > static_cast<std::uint64_t>(INT_MAX) || compressed.size() > INT_MAX || n > greatest) {
    return std::unexpected(io::Error::invalid_data(fmt::format(
        "LZ4 document store block announces {} bytes from {} compressed bytes", n,
        compressed.size())));
  }
  // Every byte is written by the decompressor before anyone reads it: no zero fill.
  std::shared_ptr<std::uint8_t[]> block = std::make_unique_for_overwrite<std::uint8_t[]>(n);
  const int produced = LZ4_decompress_safe(reinterpret_cast<const char*>(compressed.data()),
                                           reinterpret_cast<char*>(block.get()),
                                           static_cast<int>(compressed.size()),
                                           static_cast<int>(n));
  if (produced < 0) {
    return std::unexpected(io::Error::invalid_data(fmt::format(
        "LZ4 document store block is malformed or longer than its {} bytes (LZ4 result {})", n,
        produced)));
  }
  // A shorter result means that prefix and data disagree. Since the buffer was not zero filled,
  // accepting it would expose unwritten bytes at the end.
  if (static_cast<std::uint32_t>(produced) != n) {
    return std::unexpected(io::Error::invalid_data(kNotCompletelyDecompressed));
  }
  // Built before the move below, which leaves `block` empty.
  const std::span<const std::uint8_t> view(block.get(), n);
  return OwnedBytes(std::move(block), view);
}

}  // namespace quarnel
