// Writing one column: the index builders that turn a column's operation log into its column
// index, the shared step of every column whose values map to u64, numerical, bytes/string and
// IP address columns; and opening them back (open_column_u64, open_column_bytes,
// open_column_ip). Writers run on one thread; opened columns are immutable.
// Byte layout: doc/quarnel-columnar.md.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "quarnel/columnar/column/column.h"
#include "quarnel/columnar/column/column_operation.h"
#include "quarnel/columnar/column/dictionary_builder.h"
#include "quarnel/columnar/column_index/column_index.h"
#include "quarnel/columnar/column_values/u64_based/readers.h"
#include "quarnel/common/io_error.h"
#include "quarnel/common/owned_bytes.h"
#include "quarnel/common/write.h"
#include "quarnel/src/schema/ip_addr.h"

namespace quarnel::columnar {

struct OptionalIndexBuilder {
  std::vector<std::uint32_t> docs;

  void reset() { docs.clear(); }
  void record_row(std::uint32_t doc) { docs.push_back(doc); }
  void record_value() {}
};

struct MultivaluedIndexBuilder {
  std::vector<std::uint32_t> doc_with_values;
  std::vector<std::uint32_t> start_offsets;
  std::uint32_t total_num_vals_seen = 0;
  std::uint32_t current_row = 0;
  bool current_row_has_value = false;

  void reset() {
    doc_with_values.clear();
    start_offsets.clear();
    total_num_vals_seen = 0;
    current_row = 0;
    current_row_has_value = false;
  }
  void record_row(std::uint32_t doc) {
    current_row = doc;
    current_row_has_value = false;
  }
  void record_value() {
    if (!current_row_has_value) {
      current_row_has_value = true;
      doc_with_values.push_back(current_row);
      start_offsets.push_back(total_num_vals_seen);
    }
    ++total_num_vals_seen;
  }
  void finish() { start_offsets.push_back(total_num_vals_seen); }
};

struct PreallocatedIndexBuilders {
  OptionalIndexBuilder optional_index_builder;
  MultivaluedIndexBuilder multivalued_index_builder;
};

// Scratch space reused from column to column.
struct SpareBuffers {
  PreallocatedIndexBuilders value_index_builders;
  std::vector<std::uint64_t> u64_values;
  std::vector<Ipv6Addr> ip_addr_values;
};

// Walks the operations once into the index of `cardinality` and the values; the index borrows
// the builders' lists.
template <typename V, typename Ops>
SerializableColumnIndex consume_operation_iterator(Ops& operations, Cardinality cardinality,
                                                   std::uint32_t num_docs,
                                                   PreallocatedIndexBuilders& builders,
                                                   std::vector<V>& values) {
  values.clear();
  switch (cardinality) {
    case Cardinality::kFull:
      while (auto op = operations.next()) {
        if (!op->is_new_doc) values.push_back(op->value);
      }
      return SerializableColumnIndex::full();
    case Cardinality::kOptional: {
      OptionalIndexBuilder& builder = builders.optional_index_builder;
      builder.reset();
      while (auto op = operations.next()) {
        if (op->is_new_doc) {
          builder.record_row(op->row);
        } else {
          builder.record_value();
          values.push_back(op->value);
        }
      }
      return SerializableColumnIndex::optional(
          {std::make_shared<const SpanIterable<std::uint32_t>>(builder.docs), num_docs});
    }
    case Cardinality::kMultivalued: break;
  }
  MultivaluedIndexBuilder& builder = builders.multivalued_index_builder;
  builder.reset();
  while (auto op = operations.next()) {
    if (op->is_new_doc) {
      builder.record_row(op->row);
    } else {
      builder.record_value();
      values.push_back(op->value);
    }
  }
  builder.finish();
  return SerializableColumnIndex::multivalued(
      {{std::make_shared<const SpanIterable<std::uint32_t>>(builder.doc_with_values), num_docs},
       std::make_shared<const SpanIterable<std::uint32_t>>(builder.start_offsets)});
}

// The column index, the values as u64 column values (bitpacked or blockwise linear), and the
// index's byte count as u32.
[[nodiscard]] io::Result<void> serialize_column_mappable_to_u64(
    const SerializableColumnIndex& column_index, const Iterable<std::uint64_t>& values,
    Write& writer);

// The column index, the values part of the addresses and the index's byte count. The values
// are trained on before anything is written: a space too wide for 32-bit codes (wider than
// `max_amplitude_bits` in tests) fails with "assertion failed: amplitude_bits <= 32" and
// writes no byte.
[[nodiscard]] io::Result<void> serialize_column_mappable_to_u128(
    const SerializableColumnIndex& column_index, const Iterable<Ipv6Addr>& values, Write& writer,
    std::uint32_t max_amplitude_bits = 32);

// The shared step of every column whose values are u64 forms.
template <typename Ops>
[[nodiscard]] io::Result<void> send_to_serialize_column_mappable_to_u64(
    Ops& operations, Cardinality cardinality, std::uint32_t num_docs, bool sort_values_within_row,
    SpareBuffers& buffers, Write& writer) {
  const SerializableColumnIndex index = consume_operation_iterator(
      operations, cardinality, num_docs, buffers.value_index_builders, buffers.u64_values);
  if (cardinality == Cardinality::kMultivalued && sort_values_within_row) {
    const auto& starts = buffers.value_index_builders.multivalued_index_builder.start_offsets;
    for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
      std::sort(buffers.u64_values.begin() + starts[i], buffers.u64_values.begin() + starts[i + 1]);
    }
  }
  return serialize_column_mappable_to_u64(index, SpanIterable<std::uint64_t>(buffers.u64_values),
                                          writer);
}

// The operations of a numerical column, its values brought to `numerical_type` and then to
// their stored form. An f64 value in an I64 or U64 column throws InvariantViolation.
class NumericalToU64Ops {
 public:
  NumericalToU64Ops(std::span<const std::uint8_t> log, NumericalType numerical_type)
      : ops_(log), type_(numerical_type) {}
  std::optional<ColumnOperation<std::uint64_t>> next();

 private:
  ColumnOperationIter<NumericalValue> ops_;
  NumericalType type_;
};

[[nodiscard]] io::Result<void> serialize_numerical_column(
    Cardinality cardinality, std::uint32_t num_docs, NumericalType numerical_type,
    std::span<const std::uint8_t> operation_log, SpareBuffers& buffers, Write& writer);

[[nodiscard]] io::Result<void> serialize_bool_column(Cardinality cardinality,
                                                     std::uint32_t num_docs,
                                                     std::span<const std::uint8_t> operation_log,
                                                     SpareBuffers& buffers, Write& writer);

[[nodiscard]] io::Result<void> serialize_ip_addr_column(Cardinality cardinality,
                                                        std::uint32_t num_docs,
                                                        std::span<const std::uint8_t> operation_log,
                                                        SpareBuffers& buffers, Write& writer);

// The sorted dictionary, the ordinal column, the dictionary's byte count as u32.
[[nodiscard]] io::Result<void> serialize_bytes_or_str_column(
    Cardinality cardinality, std::uint32_t num_docs, bool sort_values_within_row,
    const DictionaryBuilder& dictionary_builder, std::span<const std::uint8_t> operation_log,
    SpareBuffers& buffers, const stacker::MemoryArena& arena, Write& writer);

// Opening. Every opener refuses (invalid data) input under 4 bytes and a trailing length larger
// than the bytes before it; an index and values that disagree (an optional index whose present
// rows are not the values, start offsets that do not end at the value count or are not one per
// document with values, ordinals past the dictionary) are refused too. Errors of the parts pass through.
[[nodiscard]] io::Result<Column<std::uint64_t>> open_column_u64(OwnedBytes bytes,
                                                                Version format_version);
template <typename T>
[[nodiscard]] io::Result<Column<T>> open_column_u64_based(OwnedBytes bytes, Version format_version);
[[nodiscard]] io::Result<BytesColumn> open_column_bytes(OwnedBytes bytes, Version format_version);
[[nodiscard]] io::Result<Column<Ipv6Addr>> open_column_ip(OwnedBytes bytes, Version format_version);
// An IP column with the compact-space codes of its addresses as u64 values.
[[nodiscard]] io::Result<Column<std::uint64_t>> open_column_ip_as_u64(OwnedBytes bytes,
                                                                      Version format_version);

namespace detail {

// The trailing u32 and the bytes before it, split at that length.
[[nodiscard]] io::Result<std::pair<OwnedBytes, OwnedBytes>> split_at_trailing_len(OwnedBytes bytes);
[[nodiscard]] io::Result<void> check_index_against_values(const ColumnIndex& index,
                                                          std::uint32_t num_vals);

}  // namespace detail

template <typename T>
io::Result<Column<T>> open_column_u64_based(OwnedBytes bytes, Version format_version) {
  VX_ASSIGN_OR_RETURN(auto parts, detail::split_at_trailing_len(std::move(bytes)));
  VX_ASSIGN_OR_RETURN(ColumnIndex index, open_column_index(std::move(parts.first), format_version));
  VX_ASSIGN_OR_RETURN(auto values, load_u64_based_column_values<T>(std::move(parts.second)));
  VX_RETURN_IF_ERROR(detail::check_index_against_values(index, values->num_vals()));
  return Column<T>(std::move(index), std::move(values));
}

}  // namespace quarnel::columnar
