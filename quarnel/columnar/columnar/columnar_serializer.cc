// ColumnarSerializer and ColumnSerializer. One thread.
#include "quarnel/columnar/columnar/columnar_serializer.h"

#include "quarnel/columnar/columnar/columnar_reader.h"
#include "quarnel/common/binary_serializable.h"
#include "src/util/error.h"

namespace quarnel::columnar {

// Writes columns straight to the output through a counting writer while their keys and byte ranges
// gather in an in-memory table. A column runs from `start_serialize_column`, which builds its key
// and notes the offset, through its writes to `ColumnSerializer::finalize`, which inserts the
// range. The key sits in one buffer shared by the whole serializer, so a column must be finalized
// before the next one starts. The closing `finalize` appends the table and the footer.
ColumnarSerializer::ColumnarSerializer(Write& output)
    : wrt_(&output),
      dictionary_bytes_(std::make_unique<VecWrite>()),
      sstable_range_(std::make_unique<sstable::Writer>(*dictionary_bytes_, sstable::ValueKind::kRange)) {}

ColumnSerializer ColumnarSerializer::start_serialize_column(std::span<const std::uint8_t> name,
                                                            ColumnType type) {
  prepare_key_buffer_.assign(name.begin(), name.end());
  prepare_key_buffer_.push_back(0);
  prepare_key_buffer_.push_back(to_code(type));
  return ColumnSerializer(this, wrt_.written_bytes());
}

ColumnSerializer ColumnarSerializer::start_serialize_column(std::string_view name,
                                                            ColumnType type) {
  return start_serialize_column(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()),
      type);
}

io::Result<void> ColumnSerializer::finalize() {
  // The end is the count at this moment, so it must follow the column's last write; a column that
  // wrote nothing gets an empty range.
  const std::uint64_t end = serializer_->wrt_.written_bytes();
  return serializer_->sstable_range_->insert(serializer_->prepare_key_buffer_,
                                             sstable::RangeValue{start_offset_, end});
}

io::Result<void> ColumnarSerializer::finalize(std::uint32_t num_docs) && {
  // The table has to be finished before its bytes are copied and their length goes into the
  // footer.
  VX_RETURN_IF_ERROR(std::move(*sstable_range_).finish());
  const std::vector<std::uint8_t>& dictionary = dictionary_bytes_->bytes();
  VX_RETURN_IF_ERROR(wrt_.write_all(dictionary));
  VX_RETURN_IF_ERROR(binary_serialize(static_cast<std::uint64_t>(dictionary.size()), wrt_));
  VX_RETURN_IF_ERROR(binary_serialize(num_docs, wrt_));
  VX_RETURN_IF_ERROR(binary_serialize(static_cast<std::uint32_t>(kCurrentVersion), wrt_));
  VX_RETURN_IF_ERROR(binary_serialize(kColumnarMagic, wrt_));
  return wrt_.flush();
}

}  // namespace quarnel::columnar
