// ColumnIndex, MultiValueIndex, and their writing and opening. Opened indexes are immutable.
#include "quarnel/columnar/column_index/column_index.h"

#include <algorithm>

#include <fmt/format.h>

#include "quarnel/columnar/column_values/u64_based/readers.h"
#include "quarnel/columnar/column_values/u64_based/serialize.h"
#include "quarnel/common/binary_serializable.h"
#include "quarnel/common/counting_writer.h"
#include "src/util/error.h"

namespace quarnel::columnar {

// Every part goes through the counting writer, so the result covers the cardinality byte too.
// Column writers store this count behind the values, and openers use it to find where the index
// ends.
io::Result<std::uint32_t> serialize_column_index(const SerializableColumnIndex& index,
                                                 Write& writer) {
  CountingWriter<Write*> out(&writer);
  // The code is the position of the alternative in the variant, so reordering
  // `SerializableColumnIndex::Value` would change the stored format.
  const std::uint8_t code[1] = {static_cast<std::uint8_t>(index.cardinality())};
  VX_RETURN_IF_ERROR(out.write_all(code));
  if (const auto* optional = index.as_optional()) {
    VX_RETURN_IF_ERROR(serialize_optional_index(*optional, out));
  } else if (const auto* multivalued = index.as_multivalued()) {
    // The length of the optional part is known only once it is written, so it goes last, where a
    // reader finds it at a fixed distance from the end. A full index takes neither branch and
    // stays one byte long.
    VX_ASSIGN_OR_RETURN(const std::uint32_t optional_len,
                        serialize_optional_index(multivalued->doc_ids_with_values, out));
    VX_RETURN_IF_ERROR(serialize_u64_based_column_values(*multivalued->start_offsets,
                                                         kStartOffsetCodecs, out));
    VX_RETURN_IF_ERROR(binary_serialize(optional_len, out));
  }
  return static_cast<std::uint32_t>(out.written_bytes());
}

// The missing optional index is what marks version 1; start offsets are then looked up by document
// and not by rank.
MultiValueIndex MultiValueIndex::v1(std::shared_ptr<const ColumnValues<std::uint32_t>> starts) {
  return MultiValueIndex(std::nullopt, std::move(starts));
}

MultiValueIndex MultiValueIndex::v2(OptionalIndex optional_index,
                                    std::shared_ptr<const ColumnValues<std::uint32_t>> starts) {
  return MultiValueIndex(std::move(optional_index), std::move(starts));
}

std::uint32_t MultiValueIndex::num_docs() const {
  if (optional_index_) return optional_index_->num_docs();
  const std::uint32_t entries = start_index_column_->num_vals();
  // There is one offset more than documents, so {0, 2, 2, 5} covers 3. Without the zero case the
  // subtraction would wrap to 4294967295.
  return entries == 0 ? 0 : entries - 1;
}

// Offsets {0, 2, 2, 5} pass for 5 values and fail for 4; equal neighbours are documents without
// values. An index with no offsets agrees only with a column of no values.
bool MultiValueIndex::offsets_are_consistent(std::uint32_t num_vals) const {
  const ColumnValues<std::uint32_t>& starts = *start_index_column_;
  const std::uint32_t entries = starts.num_vals();
  if (entries == 0) return num_vals == 0;
  std::uint32_t previous = 0;
  ColumnValuesIter<std::uint32_t> it = starts.iter();
  while (auto start = it.next()) {
    if (*start < previous) return false;
    previous = *start;
  }
  return previous == num_vals;
}

// The bounds are checked before either offset is read, so callers may pass positions past the end
// and get an empty range. Opening does not compare the offsets with each other here, so an end
// below its start is also turned into an empty range.
RowRange MultiValueIndex::offsets_range(std::uint32_t i, std::uint32_t j) const {
  const std::uint32_t entries = start_index_column_->num_vals();
  if (i >= entries || j >= entries) return {};
  const std::uint32_t start = start_index_column_->get_val(i);
  const std::uint32_t end = start_index_column_->get_val(j);
  if (end < start) return {};
  return {start, end};
}

// In version 2 the document's rank among those with values picks the offset: with documents {0, 2}
// and offsets {0, 2, 3}, document 2 has rank 1 and rows 2..3, and document 1 has no rank and no
// rows. In version 1, `doc + 1` wraps for the largest u32, but that `doc` already fails the bounds
// check on its own.
RowRange MultiValueIndex::range(std::uint32_t doc) const {
  if (optional_index_) {
    const auto rank = optional_index_->rank_if_exists(doc);
    if (!rank) return {};
    return offsets_range(*rank, *rank + 1);
  }
  return offsets_range(doc, doc + 1);
}

RowRange MultiValueIndex::docid_range_to_rowids(RowRange docs) const {
  if (docs.is_empty()) return {};
  if (optional_index_) {
    // `rank` counts the documents with values before its argument, so neither end of the range
    // needs a value itself.
    return offsets_range(optional_index_->rank(docs.start), optional_index_->rank(docs.end));
  }
  const std::uint32_t last = num_docs();
  // Clamping lets a range reaching past the last document keep its valid part; otherwise
  // `offsets_range` would return nothing for all of it.
  return offsets_range(std::min(docs.start, last), std::min(docs.end, last));
}

// Works in two passes over the same vector: value rows become positions in the start offsets,
// then, in version 2, those positions become documents. Rows must be increasing, because `p` only
// moves forward.
void MultiValueIndex::select_batch_in_place(std::uint32_t docid_start,
                                            std::vector<std::uint32_t>& ranks) const {
  if (ranks.empty()) return;
  const ColumnValues<std::uint32_t>& starts = *start_index_column_;
  const std::uint32_t entries = starts.num_vals();
  std::uint32_t p = optional_index_ ? optional_index_->rank(docid_start) : docid_start;
  // The order of the two tests matters: `p` must be in bounds before its offset is read. A first
  // row before `docid_start` could not be found by a forward walk.
  VX_INVARIANT(p < entries && starts.get_val(p) <= ranks.front(),
               "the first row lies before the first document of the batch");
  std::size_t written = 0;
  // With offsets {0, 2, 2, 5}, start 1 and rows {2, 4}, `p` moves from 1 to 2, since the next
  // offset is also 2, and stops before 5. The `<=` is what steps over documents without values,
  // and both rows give document 2.
  for (const std::uint32_t row : ranks) {
    while (p + 1 < entries && starts.get_val(p + 1) <= row) ++p;
    // A row past the last offset belongs to no document.
    if (p + 1 >= entries) break;
    // Comparing with the last entry written is enough, as `p` never decreases. At most one entry
    // is written per row read, so writing cannot overtake reading.
    if (written == 0 || ranks[written - 1] != p) ranks[written++] = p;
  }
  ranks.resize(written);
  // The positions left are ranks in strictly increasing order, as a forward cursor needs.
  if (optional_index_) {
    OptionalIndexSelectCursor cursor = optional_index_->select_cursor();
    for (std::uint32_t& rank : ranks) rank = cursor.select(rank);
  }
}

Cardinality ColumnIndex::get_cardinality() const {
  // The numbers follow the order of alternatives in `ColumnIndex::Value` (Empty, Full, optional,
  // multivalued) and must change with it.
  switch (value_.index()) {
    case 0: return std::get<Empty>(value_).num_docs > 0 ? Cardinality::kOptional : Cardinality::kFull;
    case 1: return Cardinality::kFull;
    case 2: return Cardinality::kOptional;
    default: break;
  }
  return Cardinality::kMultivalued;
}

std::uint32_t ColumnIndex::num_docs(std::uint32_t full_num_vals) const {
  if (const auto* empty = as_empty()) return empty->num_docs;
  if (const auto* optional = as_optional()) return optional->num_docs();
  if (const auto* multivalued = as_multivalued()) return multivalued->num_docs();
  return full_num_vals;
}

RowRange ColumnIndex::value_row_ids(std::uint32_t doc) const {
  // A full index holds no document count, so any `doc` gets a row; keeping it below the number of
  // values is up to the caller.
  if (is_full()) return {doc, doc + 1};
  if (const auto* optional = as_optional()) {
    const auto rank = optional->rank_if_exists(doc);
    if (!rank) return {};
    return {*rank, *rank + 1};
  }
  if (const auto* multivalued = as_multivalued()) return multivalued->range(doc);
  return {};
}

bool ColumnIndex::has_value(std::uint32_t doc) const {
  if (is_full()) return true;
  if (const auto* optional = as_optional()) return optional->contains(doc);
  if (const auto* multivalued = as_multivalued()) return !multivalued->range(doc).is_empty();
  return false;
}

// For an optional index, present documents {5, 17, 64, 99} and range 10..70 give rows 1..3: one
// document lies before 10 and three before 70.
RowRange ColumnIndex::docid_range_to_rowids(RowRange docs) const {
  if (docs.is_empty()) return {};
  if (is_full()) return docs;
  if (const auto* optional = as_optional()) {
    return {optional->rank(docs.start), optional->rank(docs.end)};
  }
  if (const auto* multivalued = as_multivalued()) return multivalued->docid_range_to_rowids(docs);
  return {};
}

// A full index matches no branch because its rows already are its documents. In an optional index
// each row belongs to a different document, so there is nothing to merge and `docid_start` is not
// needed.
void ColumnIndex::select_batch_in_place(std::uint32_t docid_start,
                                        std::vector<std::uint32_t>& ranks) const {
  if (as_empty() != nullptr) {
    ranks.clear();
  } else if (const auto* optional = as_optional()) {
    OptionalIndexSelectCursor cursor = optional->select_cursor();
    for (std::uint32_t& rank : ranks) rank = cursor.select(rank);
  } else if (const auto* multivalued = as_multivalued()) {
    multivalued->select_batch_in_place(docid_start, ranks);
  }
}

namespace {

io::Result<MultiValueIndex> open_multivalued_index(OwnedBytes bytes, Version format_version) {
  // Version 1 has no optional part and no trailing length: all remaining bytes are start offsets.
  if (format_version == Version::kV1) {
    VX_ASSIGN_OR_RETURN(auto starts, load_u64_based_column_values<std::uint32_t>(std::move(bytes)));
    return MultiValueIndex::v1(std::move(starts));
  }
  // Keeps `len - 4` below from wrapping around.
  if (bytes.len() < 4) {
    return std::unexpected(io::Error::invalid_data(fmt::format(
        "multivalued index of {} bytes has no room for its length", bytes.len())));
  }
  std::span<const std::uint8_t> tail = bytes.as_slice().subspan(bytes.len() - 4);
  const std::uint32_t optional_len = *binary_deserialize<std::uint32_t>(tail);
  // Subtracting on the side of the bytes avoids adding 4 to a stored length near the u32 limit,
  // which could wrap and pass.
  if (optional_len > bytes.len() - 4) {
    return std::unexpected(io::Error::invalid_data(fmt::format(
        "multivalued index part of {} bytes does not fit the {} bytes before its length",
        optional_len, bytes.len() - 4)));
  }
  VX_ASSIGN_OR_RETURN(OptionalIndex optional, OptionalIndex::open(bytes.slice(0, optional_len)));
  VX_ASSIGN_OR_RETURN(auto starts, load_u64_based_column_values<std::uint32_t>(
                                       bytes.slice(optional_len, bytes.len() - 4)));
  return MultiValueIndex::v2(std::move(optional), std::move(starts));
}

}  // namespace

// The version matters only for code 2. No code yields an Empty index; that one is made only in
// memory.
io::Result<ColumnIndex> open_column_index(OwnedBytes bytes, Version format_version) {
  if (bytes.is_empty()) {
    return std::unexpected(io::Error(io::ErrorKind::kUnexpectedEof, kEmptyColumnIndexText));
  }
  const std::uint8_t code = bytes[0];
  // The parts are opened on the bytes after the code, so their offsets start at zero.
  bytes.advance(1);
  switch (code) {
    case 0: return ColumnIndex::full();
    case 1: {
      VX_ASSIGN_OR_RETURN(OptionalIndex optional, OptionalIndex::open(std::move(bytes)));
      return ColumnIndex::optional(std::move(optional));
    }
    case 2: {
      VX_ASSIGN_OR_RETURN(MultiValueIndex multivalued,
                          open_multivalued_index(std::move(bytes), format_version));
      return ColumnIndex::multivalued(std::move(multivalued));
    }
    default: break;
  }
  return std::unexpected(invalid_data_error());
}

}  // namespace quarnel::columnar
