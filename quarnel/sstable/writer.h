// sstable::Writer: writes a sorted-string table in one pass: keys in strictly increasing bytewise
// order (the i-th key gets ordinal i), each with its value, in prefix-compressed blocks of about
// 4000 key bytes; then the end marker, the block index (with 2 blocks or more) and the footer.
// Byte offsets count from the table's first byte. Belongs to one thread; unusable after an error.
// Byte layout: doc/quarnel-sstable.md.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quarnel/common/io_error.h"
#include "quarnel/common/write.h"
#include "quarnel/sstable/delta_writer.h"
#include "quarnel/sstable/sstable_index_builder.h"
#include "quarnel/sstable/value.h"

namespace quarnel::sstable {

inline constexpr std::uint32_t kSSTableVersion = 3;

class Writer {
 public:
  // `destination` must outlive the writer; it receives the table through an 8 KiB buffer.
  Writer(Write& destination, ValueKind kind);

  // Appends the key (and, in a range table, its value). A key not above the previous one fails
  // with "Keys should be increasing. ({} > {})" (the previous key, then this one, as byte
  // lists; invalid input), a range that does not continue the block's previous one likewise;
  // write errors of a block are returned. Any error leaves the writer unusable.
  [[nodiscard]] io::Result<void> insert(std::span<const std::uint8_t> key, const RangeValue& value = {});
  [[nodiscard]] io::Result<void> insert(std::string_view key, const RangeValue& value = {}) {
    return insert(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(key.data()),
                                                key.size()),
                  value);
  }
  // Writes the last block, the end marker, the index and the footer, and flushes the
  // destination. The writer must not be used afterwards.
  [[nodiscard]] io::Result<void> finish() &&;

  std::uint64_t num_terms() const { return num_terms_; }

 private:
  io::Result<void> fail(io::Error error);
  io::Result<void> close_block();

  std::vector<std::uint8_t> previous_key_;
  SSTableIndexBuilder index_builder_;
  DeltaWriter delta_writer_;
  std::uint64_t num_terms_ = 0;
  std::uint64_t first_ordinal_of_the_block_ = 0;
  std::optional<io::Error> failure_;
};

}  // namespace quarnel::sstable
