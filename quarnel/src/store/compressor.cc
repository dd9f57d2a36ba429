// Block compression through liblz4: LZ4_compress_default into a worst-case work buffer, and
// LZ4_decompress_safe into exactly the announced length after bounding it.
#include "quarnel/src/store/compressor.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <fmt/format.h>
#include <lz4.h>

namespace quarnel {

namespace {

constexpr const char* kNotCompletelyDecompressed =
    "doc store block not completely decompressed, data corruption";

void store_u32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

io::Result<void> compress_block(Compressor compressor, std::span<const std::uint8_t> block,
                                const BlockLimits& limits, std::vector<std::uint8_t>& out) {
  out.clear();
  if (compressor == Compressor::kNone) {
    if (block.size() > limits.max_stored_block_len) {
      return std::unexpected(io::Error::invalid_data(fmt::format(
          "document store block of {} bytes exceeds the largest storable block ({} bytes)",
          block.size(), limits.max_stored_block_len)));
    }
    out.assign(block.begin(), block.end());
    return {};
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
  out.resize(4 + capacity);
  const int compressed =
      LZ4_compress_default(reinterpret_cast<const char*>(block.data()),
                           reinterpret_cast<char*>(out.data() + 4), static_cast<int>(block.size()),
                           static_cast<int>(capacity));
  if (compressed <= 0 && !block.empty()) {
    out.clear();
    return std::unexpected(io::Error::invalid_data(
        fmt::format("LZ4 compression of a {}-byte block failed", block.size())));
  }
  store_u32(out.data(), static_cast<std::uint32_t>(block.size()));
  out.resize(4 + static_cast<std::size_t>(compressed));
  if (out.size() > limits.max_stored_block_len) {
    const std::size_t stored = out.size();
    out.clear();
    return std::unexpected(io::Error::invalid_data(fmt::format(
        "document store block of {} bytes exceeds the largest storable block ({} bytes)", stored,
        limits.max_stored_block_len)));
  }
  return {};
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
  const std::uint64_t greatest = 255 * static_cast<std::uint64_t>(compressed.size()) + 16;
  if (n > static_cast<std::uint64_t>(INT_MAX) || compressed.size() > INT_MAX || n > greatest) {
    return std::unexpected(io::Error::invalid_data(fmt::format(
        "LZ4 document store block announces {} bytes from {} compressed bytes", n,
        compressed.size())));
  }
  std::vector<std::uint8_t> block(n);
  const int produced = LZ4_decompress_safe(reinterpret_cast<const char*>(compressed.data()),
                                           reinterpret_cast<char*>(block.data()),
                                           static_cast<int>(compressed.size()),
                                           static_cast<int>(n));
  if (produced < 0) {
    return std::unexpected(io::Error::invalid_data(fmt::format(
        "LZ4 document store block is malformed or longer than its {} bytes (LZ4 result {})", n,
        produced)));
  }
  if (static_cast<std::uint32_t>(produced) != n) {
    return std::unexpected(io::Error::invalid_data(kNotCompletelyDecompressed));
  }
  return OwnedBytes::from_vec(std::move(block));
}

}  // namespace quarnel
