// ColumnarWriter. One thread.
#include "quarnel/columnar/columnar/columnar_writer.h"

#include "quarnel/columnar/columnar/columnar_serializer.h"

namespace quarnel::columnar {

namespace {

// Six column maps of four 8-byte buckets each.
constexpr std::size_t kEmptyWriterBytes = 6 * 4 * 8;

}  // namespace

std::size_t ColumnarWriter::mem_usage() const { return kEmptyWriterBytes; }

io::Result<void> ColumnarWriter::serialize(std::uint32_t num_docs, Write& output) {
  ColumnarSerializer serializer(output);
  return std::move(serializer).finalize(num_docs);
}

}  // namespace quarnel::columnar
