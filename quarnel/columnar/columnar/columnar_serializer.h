// ColumnarSerializer writes a column file: the columns' bytes one after another, each registered
// with its key and byte range in the column dictionary (a range-valued sorted-string table kept
// in memory), then the dictionary and the 20-byte footer. ColumnSerializer writes one column.
// Used by one thread; a failed write leaves the file incomplete.
// Byte layout: doc/quarnel-columnar.md.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "quarnel/columnar/column_type.h"
#include "quarnel/common/counting_writer.h"
#include "quarnel/common/io_error.h"
#include "quarnel/common/write.h"
#include "quarnel/sstable/writer.h"

namespace quarnel::columnar {

class ColumnSerializer;

class ColumnarSerializer {
 public:
  // `output` must outlive the serializer.
  explicit ColumnarSerializer(Write& output);
  ColumnarSerializer(ColumnarSerializer&&) = default;
  ColumnarSerializer& operator=(ColumnarSerializer&&) = default;

  // Starts the column (name, type) at the bytes written so far. Columns must come in strictly
  // increasing key order.
  ColumnSerializer start_serialize_column(std::span<const std::uint8_t> name, ColumnType type);
  ColumnSerializer start_serialize_column(std::string_view name, ColumnType type);

  // The column dictionary, u64 its length, u32 num_docs, u32 version 2 and the magic.
  [[nodiscard]] io::Result<void> finalize(std::uint32_t num_docs) &&;

  std::uint64_t written_bytes() const { return wrt_.written_bytes(); }

 private:
  friend class ColumnSerializer;

  CountingWriter<Write*> wrt_;
  // The dictionary's bytes; the table writer keeps a reference to them, so both live on the heap
  // and the serializer can move.
  std::unique_ptr<VecWrite> dictionary_bytes_;
  std::unique_ptr<sstable::Writer> sstable_range_;
  std::vector<std::uint8_t> prepare_key_buffer_;
};

// The writer of one column: every write goes to the file. `finalize` registers the column with
// the byte range written since it started.
class ColumnSerializer final : public Write {
 public:
  io::Result<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    return serializer_->wrt_.write(bytes);
  }
  io::Result<void> write_all(std::span<const std::uint8_t> bytes) override {
    return serializer_->wrt_.write_all(bytes);
  }
  using Write::write_all;
  io::Result<void> flush() override { return serializer_->wrt_.flush(); }

  // Bytes written to this column so far.
  std::uint64_t written_bytes() const { return serializer_->wrt_.written_bytes() - start_offset_; }

  [[nodiscard]] io::Result<void> finalize();

 private:
  friend class ColumnarSerializer;
  ColumnSerializer(ColumnarSerializer* serializer, std::uint64_t start_offset)
      : serializer_(serializer), start_offset_(start_offset) {}

  ColumnarSerializer* serializer_;
  std::uint64_t start_offset_;
};

}  // namespace quarnel::columnar
