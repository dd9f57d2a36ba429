// DocStoreFooter: writing, splitting off and decoding the store footer.
#include "quarnel/src/store/footer.h"

#include <fmt/format.h>

#include "src/util/error.h"

namespace quarnel {

// Writes and reads the fixed-size trailer of a store, with integers stored least significant byte
// first whatever the host's byte order. A reader calls extract_footer to cut the file in two, then
// passes the second part to deserialize, whose offset tells where the skip index begins in the
// first.
std::vector<std::uint8_t> DocStoreFooter::serialize(std::uint64_t offset, Compressor compressor) {
  std::vector<std::uint8_t> out(kSizeInBytes, 0);
  const auto version = static_cast<std::uint32_t>(kCurrentDocStoreVersion);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(version >> (8 * i));
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(offset >> (8 * i));
  out[12] = static_cast<std::uint8_t>(compressor);
  return out;
}

io::Result<std::pair<FileSlice, OwnedBytes>> DocStoreFooter::extract_footer(const FileSlice& file) {
  // Checked before the split, which needs at least a whole footer to cut off.
  if (file.len() < kSizeInBytes) {
    return std::unexpected(io::Error(
        io::ErrorKind::kUnexpectedEof,
        fmt::format("File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len={}).",
                    file.len())));
  }
  auto [body, footer_slice] = file.split_from_end(kSizeInBytes);
  VX_ASSIGN_OR_RETURN(OwnedBytes footer, footer_slice.read_bytes());
  return std::pair{std::move(body), std::move(footer)};
}

io::Result<DocStoreFooter> DocStoreFooter::deserialize(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kSizeInBytes) return std::unexpected(io::Error::unexpected_eof());
  std::uint32_t version = 0;
  for (int i = 0; i < 4; ++i) version |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
  // Tested before the cast below, so the enum can only hold a known version.
  if (version != 1 && version != 2) {
    return std::unexpected(io::Error::invalid_data(fmt::format("Invalid doc store version {}", version)));
  }
  std::uint64_t offset = 0;
  // Each byte is widened before the shift, since shifting a promoted int by 32 or more is
  // undefined. Bytes 2C 01 followed by six zeros give 44 + 256 = 300.
  for (int i = 0; i < 8; ++i) offset |= static_cast<std::uint64_t>(bytes[4 + i]) << (8 * i);
  const std::uint8_t compressor = bytes[12];
  if (compressor > 1) {
    return std::unexpected(io::Error::invalid_data(fmt::format("unknown compressor id {}", compressor)));
  }
  return DocStoreFooter{offset, static_cast<DocStoreVersion>(version),
                        static_cast<Decompressor>(compressor)};
}

}  // namespace quarnel
