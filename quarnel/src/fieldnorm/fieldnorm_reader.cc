/*
 * Turns a segment's ".fieldnorm" file into one reader per field. FieldNormReaders::open parses the
 * composite table; get_field then finds a field's section, compares its length with max_doc and
 * only then loads its bytes. Since a section has one byte per document, its length becomes the
 * reader's document count and a document id is an index into it.
 */
#include "quarnel/src/fieldnorm/fieldnorm_reader.h"

#include <fmt/format.h>

#include <limits>

namespace quarnel {

Result<FieldNormReader> FieldNormReader::open(const FileSlice& section) {
  auto bytes = section.read_bytes();
  if (!bytes) return std::unexpected(QuarnelError(std::move(bytes).error()));
  // Document ids have 32 bits and the length becomes the document count, so a longer section is
  // returned as an error before from_data would throw on it.
  if (bytes->len() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(QuarnelError(DataCorruption::comment_only(fmt::format(
        "Field norm section holds {} bytes, more than a segment has documents", bytes->len()))));
  }
  return from_data(std::move(*bytes));
}

FieldNormReader FieldNormReader::from_data(OwnedBytes data) {
  VX_INVARIANT(data.len() <= std::numeric_limits<std::uint32_t>::max(),
               "a field norm section longer than a segment can be");
  // Taken before `data` is moved into the reader.
  const auto num_docs = static_cast<std::uint32_t>(data.len());
  return FieldNormReader(std::move(data), num_docs, 0, false);
}

FieldNormReader FieldNormReader::constant(std::uint32_t num_docs, std::uint32_t fieldnorm) {
  // The count is stored as an id: constant(3, 100) answers 57, which stands for 96 tokens.
  return FieldNormReader(OwnedBytes::empty(), num_docs, fieldnorm_to_id(fieldnorm), true);
}

Result<FieldNormReaders> FieldNormReaders::open(const FileSlice& file, std::uint32_t max_doc) {
  auto composite = CompositeFile::open(file);
  if (!composite) return std::unexpected(QuarnelError(std::move(composite).error()));
  return FieldNormReaders(std::make_shared<const CompositeFile>(std::move(*composite)), max_doc);
}

Result<std::optional<FieldNormReader>> FieldNormReaders::get_field(Field field) const {
  const std::optional<FileSlice> section = data_->open_read(field.field_id());
  // A missing section is a success with an empty optional, so callers can tell it from damage.
  if (!section) return std::optional<FieldNormReader>();
  // A section of another length would be read out of range, or answer for documents that
  // the segment does not have.
  if (section->len() != max_doc_) {
    return std::unexpected(QuarnelError(DataCorruption::comment_only(
        fmt::format("Field norm section of field {} holds {} bytes, expected {}", field.field_id(),
                    section->len(), max_doc_))));
  }
  auto reader = FieldNormReader::open(*section);
  if (!reader) return std::unexpected(std::move(reader).error());
  return std::optional<FieldNormReader>(std::move(*reader));
}

}  // namespace quarnel
