// ColumnarReader: an opened column file (column data, the column dictionary that maps each
// column key to its byte range, the row count and the format version). Opening reads only the
// footer and the dictionary's index; columns are read when their handles are opened.
// Immutable and cheap to copy; safe to share between threads. A ColumnsIter belongs to one
// thread.
// Byte layout: doc/quarnel-columnar.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarnel/columnar/column_type.h"
#include "quarnel/columnar/dynamic_column/dynamic_column_handle.h"
#include "quarnel/common/file_slice.h"
#include "quarnel/common/io_error.h"
#include "quarnel/sstable/dictionary.h"

namespace quarnel::columnar {

// Footer: u64 dictionary length, u32 row count, u32 version, magic 02 71 77 42.
inline constexpr std::size_t kColumnarFooterLen = 20;
inline constexpr std::uint32_t kColumnarMagic = 0x42777102;

// The column key of (name, type): the name's bytes, 0x00, the type code.
std::vector<std::uint8_t> column_key(std::string_view name, ColumnType type);

class ColumnsIter;

class ColumnarReader {
 public:
  // A file shorter than its footer, a dictionary longer than the bytes before the footer, a bad
  // magic or a version other than 1 and 2 fail with "Invalid data" (invalid data); the
  // dictionary's own errors pass through.
  [[nodiscard]] static io::Result<ColumnarReader> open(const FileSlice& file);
  [[nodiscard]] static io::Result<ColumnarReader> open(OwnedBytes bytes) {
    return open(FileSlice::from(std::move(bytes)));
  }

  std::uint32_t num_docs() const { return num_docs_; }
  Version format_version() const { return format_version_; }
  const sstable::Dictionary& column_dictionary() const { return column_dictionary_; }
  const FileSlice& column_data() const { return column_data_; }

  // Every column of exactly this name, one handle per type present, in type-code order. A key
  // without a type code ("Empty column name."), an unknown code ("Unknown column code `{}`"), a
  // byte range outside the column data and a damaged dictionary fail (invalid data).
  [[nodiscard]] io::Result<std::vector<DynamicColumnHandle>> read_columns(
      std::string_view name) const;
  // Every column in key order, lazily; see ColumnsIter.
  [[nodiscard]] io::Result<ColumnsIter> iter_columns() const;
  // All of iter_columns at once.
  [[nodiscard]] io::Result<std::vector<std::pair<std::string, DynamicColumnHandle>>>
  list_columns() const;

 private:
  friend class ColumnsIter;
  ColumnarReader(sstable::Dictionary dictionary, FileSlice column_data, Version version,
                 std::uint32_t num_docs)
      : column_dictionary_(std::move(dictionary)),
        column_data_(std::move(column_data)),
        format_version_(version),
        num_docs_(num_docs) {}

  // The handle of the current key of a stream.
  io::Result<DynamicColumnHandle> handle_of(std::span<const std::uint8_t> key,
                                            const sstable::RangeValue& range) const;

  sstable::Dictionary column_dictionary_;
  FileSlice column_data_;
  Version format_version_;
  std::uint32_t num_docs_;
};

// One step per column: the name (its key less the separator and code, decoded as UTF-8 with
// every invalid sequence replaced by U+FFFD) and the handle. A key shorter than two bytes, an
// unknown code, a range outside the column data, or a dictionary block that cannot be read
// fails the step with invalid data.
class ColumnsIter {
 public:
  // None at the end.
  [[nodiscard]] io::Result<std::optional<std::pair<std::string, DynamicColumnHandle>>> next();

 private:
  friend class ColumnarReader;
  ColumnsIter(const ColumnarReader* reader, sstable::Streamer streamer)
      : reader_(reader), streamer_(std::move(streamer)) {}

  const ColumnarReader* reader_;
  sstable::Streamer streamer_;
};

// Bytes decoded as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace quarnel::columnar
