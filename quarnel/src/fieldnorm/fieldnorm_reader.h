// FieldNormReaders: a segment's opened ".fieldnorm" file, shared by reference count, which
// hands out one FieldNormReader per normed field. FieldNormReader: the norm id of each
// document of one field, from the field's section or, for a field without norms, one
// constant for every document. Both are immutable and safe to share between search threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "quarnel/common/file_slice.h"
#include "quarnel/common/owned_bytes.h"
#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/directory/composite_file.h"
#include "quarnel/src/fieldnorm/fieldnorm_table.h"
#include "quarnel/src/schema/field.h"
#include "src/util/error.h"

namespace quarnel {

class FieldNormReader {
 public:
  // The id of a norm of one token.
  static constexpr std::uint8_t kPastEndFieldnormId = 1;

  // Over a section's bytes, one per document. The section's read error is returned; a section
  // of more than 2^32 - 1 bytes is DataCorruption.
  [[nodiscard]] static Result<FieldNormReader> open(const FileSlice& section);
  // `data` holds at most 2^32 - 1 bytes (InvariantViolation otherwise).
  static FieldNormReader from_data(OwnedBytes data);
  // The same answer for every one of `num_docs` documents: the id of `fieldnorm` tokens. The
  // scorers use (max_doc, 1) for a field without norms, whose id is 1.
  static FieldNormReader constant(std::uint32_t num_docs, std::uint32_t fieldnorm);

  // The norm id of `doc`. A document at or past num_docs() throws InvariantViolation.
  std::uint8_t fieldnorm_id(std::uint32_t doc) const {
    VX_INVARIANT(doc < num_docs_, "field norm read for a document past the segment's end");
    return data_.is_empty() ? const_id_ : data_[doc];
  }
  // The norm id a scorer gives its current document. A damaged posting list may name one past
  // the segment's end, which the collector then reports as corrupt; until it gets there the
  // document reads as one token long, instead of throwing in the middle of a search.
  std::uint8_t scoring_fieldnorm_id(std::uint32_t doc) const {
    return doc < num_docs_ ? fieldnorm_id(doc) : kPastEndFieldnormId;
  }
  std::uint32_t num_docs() const { return num_docs_; }
  static constexpr std::uint32_t id_to_fieldnorm(std::uint8_t id) {
    return quarnel::id_to_fieldnorm(id);
  }

  bool is_const() const { return is_const_; }

 private:
  FieldNormReader(OwnedBytes data, std::uint32_t num_docs, std::uint8_t const_id, bool is_const)
      : data_(std::move(data)), num_docs_(num_docs), const_id_(const_id), is_const_(is_const) {}

  // FromData: the section's bytes (num_docs of them). Const: empty, with const_id.
  OwnedBytes data_;
  std::uint32_t num_docs_ = 0;
  std::uint8_t const_id_ = 0;
  bool is_const_ = false;
};

class FieldNormReaders {
 public:
  // Opens the body of a segment of `max_doc` documents' ".fieldnorm" file (the managed
  // directory's footer already cut). A table that cannot be read is IoError.
  [[nodiscard]] static Result<FieldNormReaders> open(const FileSlice& file, std::uint32_t max_doc);

  // The reader of `field`, or none when the file has no section for it. A section whose
  // length is not max_doc is DataCorruption naming the field.
  [[nodiscard]] Result<std::optional<FieldNormReader>> get_field(Field field) const;

  std::uint32_t max_doc() const { return max_doc_; }

 private:
  FieldNormReaders(std::shared_ptr<const CompositeFile> data, std::uint32_t max_doc)
      : data_(std::move(data)), max_doc_(max_doc) {}

  std::shared_ptr<const CompositeFile> data_;
  std::uint32_t max_doc_;
};

}  // namespace quarnel
