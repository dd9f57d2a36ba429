// ColumnarWriter: collects the column values of one segment while it is indexed and writes the
// segment's column file. Used by the one indexing thread that writes the segment.
// Byte layout: doc/quarnel-columnar.md.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quarnel/common/io_error.h"
#include "quarnel/common/write.h"

namespace quarnel::columnar {

class ColumnarWriter {
 public:
  ColumnarWriter() = default;

  // The bytes the writer holds.
  std::size_t mem_usage() const;

  // Writes the whole column file for `num_docs` rows; the output's first error is returned and
  // leaves the file incomplete.
  [[nodiscard]] io::Result<void> serialize(std::uint32_t num_docs, Write& output);
};

}  // namespace quarnel::columnar
