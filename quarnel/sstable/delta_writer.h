// DeltaWriter: encodes the key entries and values of the open sorted-string table block and
// writes finished blocks through an 8 KiB buffer over the destination, counting the bytes from
// the table's first byte. BufferedCountingWriter is that buffer. Both belong to one thread.
// Byte layout: doc/quarnel-sstable.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quarnel/common/io_error.h"
#include "quarnel/common/write.h"
#include "quarnel/sstable/value.h"

namespace quarnel::sstable {

// A byte range [start, end) of a table.
struct TableRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const TableRange&, const TableRange&) = default;
};

class BufferedCountingWriter final : public Write {
 public:
  static constexpr std::size_t kCapacity = 8192;

  explicit BufferedCountingWriter(Write& destination) : destination_(destination) {
    buffer_.reserve(kCapacity);
  }
  BufferedCountingWriter(const BufferedCountingWriter&) = delete;
  BufferedCountingWriter& operator=(const BufferedCountingWriter&) = delete;

  io::Result<std::size_t> write(std::span<const std::uint8_t> bytes) override;
  io::Result<void> write_all(std::span<const std::uint8_t> bytes) override;
  using Write::write_all;
  // Writes out the buffer and flushes the destination.
  io::Result<void> flush() override;
  // Bytes taken so far, buffered or not.
  std::uint64_t written_bytes() const { return written_; }

 private:
  io::Result<void> flush_buffer();

  Write& destination_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t written_ = 0;
};

class DeltaWriter {
 public:
  // A block closes once its key entries pass this many bytes.
  static constexpr std::size_t kBlockLen = 4000;

  DeltaWriter(Write& destination, ValueKind kind);

  // Appends a key entry: the header and the suffix of a key that keeps `keep_len` bytes.
  void write_suffix(std::size_t keep_len, std::span<const std::uint8_t> suffix);
  [[nodiscard]] io::Result<void> write_value(const RangeValue& value) { return value_writer_.write(value); }
  // The bytes of key entries in the open block.
  std::size_t block_len() const { return block_.size(); }
  // Writes the open block: u32 length, compression byte 0, values, keys. Its range, or none
  // when the block is empty.
  [[nodiscard]] io::Result<std::optional<TableRange>> flush_block();
  // The writer of what follows the blocks.
  BufferedCountingWriter& writer() { return write_; }

 private:
  std::vector<std::uint8_t> block_;
  BufferedCountingWriter write_;
  ValueWriter value_writer_;
  std::vector<std::uint8_t> stateless_buffer_;
};

}  // namespace quarnel::sstable
