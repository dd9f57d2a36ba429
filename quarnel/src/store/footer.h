// DocStoreFooter: the 28 bytes that end a document store (before the engine file footer): u32
// version, u64 skip index offset, the compressor byte and 15 reserved zero bytes. Plain value;
// thread-safe.
// Byte layout: doc/quarnel-store-file.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "quarnel/common/file_slice.h"
#include "quarnel/common/io_error.h"
#include "quarnel/src/schema/document/doc_store_version.h"
#include "quarnel/src/store/compressor.h"

namespace quarnel {

struct DocStoreFooter {
  static constexpr std::size_t kSizeInBytes = 28;

  // Where the skip index starts: the length of the data area.
  std::uint64_t offset = 0;
  DocStoreVersion doc_store_version = kCurrentDocStoreVersion;
  Decompressor decompressor = Decompressor::kNone;

  // The 28 bytes a writer appends: version 2, the offset, the compressor, 15 zeros.
  static std::vector<std::uint8_t> serialize(std::uint64_t offset, Compressor compressor);
  // The file without its footer, and the footer's bytes. A file shorter than 28 bytes fails
  // with "File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len={})." (unexpected
  // end); a read error is returned.
  [[nodiscard]] static io::Result<std::pair<FileSlice, OwnedBytes>> extract_footer(
      const FileSlice& file);
  // Versions other than 1 and 2 fail with "Invalid doc store version {}", compressor bytes other
  // than 0 and 1 with "unknown compressor id {}" (both invalid data). The reserved bytes are not
  // read.
  [[nodiscard]] static io::Result<DocStoreFooter> deserialize(std::span<const std::uint8_t> bytes);
};

}  // namespace quarnel
