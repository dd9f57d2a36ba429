// Writing and opening one column. Writers run on one thread; opened columns are immutable.
#include "quarnel/columnar/column/serialize.h"

#include <fmt/format.h>

#include "quarnel/columnar/column_values/monotonic_mapping.h"
#include "quarnel/columnar/column_values/u128_based/compact_space_codec.h"
#include "quarnel/columnar/column_values/u64_based/serialize.h"
#include "quarnel/common/binary_serializable.h"
#include "quarnel/common/counting_writer.h"
#include "src/util/error.h"

namespace quarnel::columnar {

namespace {

// Turns the operation log of a column into its stored bytes, and those bytes back into a typed
// column. The writers decode the log, map each value to a 64-bit code or keep it as an address,
// and write the document index, the values and last the index's length. A bytes or string column
// puts its dictionary in front of such a column and the dictionary's length behind it. Opening
// works from the end: it peels off a trailing length, splits the bytes there, opens both parts and
// checks them against each other before a column is returned.
std::uint64_t coerce_to_stored(const NumericalValue& value, NumericalType column_type) {
  // Integers may enter an f64 column, but an f64 value may not enter an integer one, so the
  // integer cases below never meet a double.
  VX_INVARIANT(value.numerical_type() != NumericalType::kF64 || column_type == NumericalType::kF64,
               "an f64 value in an integer column");
  switch (column_type) {
    case NumericalType::kI64: return to_u64(value.as_i64());
    case NumericalType::kU64: return value.as_u64();
    case NumericalType::kF64: break;
  }
  // Only an f64 column gets here. Integers become doubles before they are coded, so that an i64 3,
  // a u64 3 and an f64 3.0 share one code. Above 2^53 not every integer has an exact double, so
  // 2^53 + 1 is stored rounded.
  switch (value.numerical_type()) {
    case NumericalType::kI64: return to_u64(static_cast<double>(value.as_i64()));
    case NumericalType::kU64: return to_u64(static_cast<double>(value.as_u64()));
    case NumericalType::kF64: break;
  }
  return to_u64(value.as_f64());
}

// Operations with their values mapped by `F`.
template <typename V, typename Out, typename F>
class MappedOps {
 public:
  // The map is held by value, but whatever it captures by reference must outlive this object.
  MappedOps(std::span<const std::uint8_t> log, F map) : ops_(log), map_(std::move(map)) {}
  std::optional<ColumnOperation<Out>> next() {
    auto op = ops_.next();
    if (!op) return std::nullopt;
    // Row markers pass through unmapped and in place, so the values that follow still belong to
    // the same row.
    if (op->is_new_doc) return ColumnOperation<Out>::new_doc(op->row);
    return ColumnOperation<Out>::of_value(map_(op->value));
  }

 private:
  ColumnOperationIter<V> ops_;
  F map_;
};

// Lets the caller name V and Out while F is deduced, since a lambda's type cannot be written out.
template <typename V, typename Out, typename F>
MappedOps<V, Out, F> mapped_ops(std::span<const std::uint8_t> log, F map) {
  return MappedOps<V, Out, F>(log, std::move(map));
}

io::Error invalid(std::string message) { return io::Error::invalid_data(std::move(message)); }

}  // namespace

// Each logged value carries its own type byte, so one log may mix numerical types; type_ is the
// single type they are all brought to.
std::optional<ColumnOperation<std::uint64_t>> NumericalToU64Ops::next() {
  auto op = ops_.next();
  if (!op) return std::nullopt;
  if (op->is_new_doc) return ColumnOperation<std::uint64_t>::new_doc(op->row);
  return ColumnOperation<std::uint64_t>::of_value(coerce_to_stored(op->value, type_));
}

io::Result<void> serialize_column_mappable_to_u64(const SerializableColumnIndex& column_index,
                                                  const Iterable<std::uint64_t>& values,
                                                  Write& writer) {
  // The index length is known only once the index is written, which is why it goes last. An index
  // of 10 bytes and values of 50 make 64 bytes: index at 0 to 10, values at 10 to 60, then the
  // 4-byte length.
  VX_ASSIGN_OR_RETURN(const std::uint32_t index_len, serialize_column_index(column_index, writer));
  VX_RETURN_IF_ERROR(serialize_u64_based_column_values(values, kValueCodecs, writer));
  return binary_serialize(index_len, writer);
}

io::Result<void> serialize_column_mappable_to_u128(const SerializableColumnIndex& column_index,
                                                   const Iterable<Ipv6Addr>& values, Write& writer,
                                                   std::uint32_t max_amplitude_bits) {
  const IpToU128Iterable codes(values);
  // The values are walked twice: once to train the compressor, once to encode with it. Both passes
  // must yield the same addresses. Training comes before the first write, so if it fails nothing
  // has reached the writer.
  auto training = codes.boxed_iter();
  VX_ASSIGN_OR_RETURN(const CompactSpaceCompressor compressor,
                      CompactSpaceCompressor::train_from(*training, max_amplitude_bits));
  VX_ASSIGN_OR_RETURN(const std::uint32_t index_len, serialize_column_index(column_index, writer));
  // A new iterator, because training has already advanced the first one.
  auto encoding = codes.boxed_iter();
  VX_RETURN_IF_ERROR(compressor.compress_into(*encoding, writer));
  return binary_serialize(index_len, writer);
}

io::Result<void> serialize_numerical_column(Cardinality cardinality, std::uint32_t num_docs,
                                            NumericalType numerical_type,
                                            std::span<const std::uint8_t> operation_log,
                                            SpareBuffers& buffers, Write& writer) {
  // The column type must be able to hold every logged value: a log with an f64 value needs kF64,
  // or the invariant in coerce_to_stored breaks.
  NumericalToU64Ops ops(operation_log, numerical_type);
  return send_to_serialize_column_mappable_to_u64(ops, cardinality, num_docs, false, buffers,
                                                  writer);
}

io::Result<void> serialize_bool_column(Cardinality cardinality, std::uint32_t num_docs,
                                       std::span<const std::uint8_t> operation_log,
                                       SpareBuffers& buffers, Write& writer) {
  // Booleans are stored as the codes 0 and 1, so they share the 64-bit path of the numerical
  // columns.
  auto ops = mapped_ops<bool, std::uint64_t>(operation_log,
                                             [](bool v) { return std::uint64_t{v ? 1u : 0u}; });
  return send_to_serialize_column_mappable_to_u64(ops, cardinality, num_docs, false, buffers,
                                                  writer);
}

io::Result<void> serialize_ip_addr_column(Cardinality cardinality, std::uint32_t num_docs,
                                          std::span<const std::uint8_t> operation_log,
                                          SpareBuffers& buffers, Write& writer) {
  ColumnOperationIter<Ipv6Addr> ops(operation_log);
  // This has to finish before the values are serialized: it drains the log into
  // buffers.ip_addr_values, which the span below reads.
  const SerializableColumnIndex index = consume_operation_iterator(
      ops, cardinality, num_docs, buffers.value_index_builders, buffers.ip_addr_values);
  return serialize_column_mappable_to_u128(index, SpanIterable<Ipv6Addr>(buffers.ip_addr_values),
                                           writer);
}

io::Result<void> serialize_bytes_or_str_column(Cardinality cardinality, std::uint32_t num_docs,
                                               bool sort_values_within_row,
                                               const DictionaryBuilder& dictionary_builder,
                                               std::span<const std::uint8_t> operation_log,
                                               SpareBuffers& buffers,
                                               const stacker::MemoryArena& arena, Write& writer) {
  // Counts what passes through to the real writer, as the dictionary's serializer does not return
  // its length.
  CountingWriter<Write*> counting(&writer);
  // The dictionary comes first because ordinals exist only after its keys are sorted, and the
  // ordinal column needs the mapping from ids to ordinals.
  VX_ASSIGN_OR_RETURN(const TermIdMapping mapping, dictionary_builder.serialize(arena, counting));
  // Read now, before the ordinal column goes through the same counter and raises it.
  const auto dictionary_len = static_cast<std::uint32_t>(counting.written_bytes());
  // The log holds ids by first appearance; each is replaced by its key's sorted position. The
  // lambda refers to mapping, which must therefore live until the column is written.
  auto ops = mapped_ops<UnorderedId, std::uint64_t>(
      operation_log, [&mapping](UnorderedId id) { return std::uint64_t{mapping.to_ord(id)}; });
  VX_RETURN_IF_ERROR(send_to_serialize_column_mappable_to_u64(
      ops, cardinality, num_docs, sort_values_within_row, buffers, counting));
  // The ordinal column already ends with its own index length, so the file ends with two lengths.
  // A dictionary of 100 bytes and a column of 64 make 168 bytes, the last 4 holding 100.
  return binary_serialize(dictionary_len, counting);
}

namespace detail {

// Undoes the layout of the writers above: the trailing number is the length of the first part, and
// the second part is whatever lies between that and the number.
io::Result<std::pair<OwnedBytes, OwnedBytes>> split_at_trailing_len(OwnedBytes bytes) {
  if (bytes.len() < 4) {
    return std::unexpected(invalid(fmt::format("a column of {} bytes has no room for its length", bytes.len())));
  }
  std::span<const std::uint8_t> tail = bytes.as_slice().subspan(bytes.len() - 4);
  // Four bytes are known to be there, so the read cannot run short and its result is taken without
  // a check.
  const std::uint32_t len = *binary_deserialize<std::uint32_t>(tail);
  // The subtraction cannot wrap after the size check above. In 20 bytes, a length of 16 leaves an
  // empty second part and 17 is refused.
  if (len > bytes.len() - 4) {
    return std::unexpected(invalid(fmt::format(
        "a column part of {} bytes does not fit the {} bytes before its length", len,
        bytes.len() - 4)));
  }
  return std::pair{bytes.slice(0, len), bytes.slice(len, bytes.len() - 4)};
}

// A full index matches neither branch and passes with any count, because its documents are counted
// from the values themselves.
io::Result<void> check_index_against_values(const ColumnIndex& index, std::uint32_t num_vals) {
  if (const OptionalIndex* optional = index.as_optional()) {
    // An optional index maps each present row to exactly one value, so the two counts must be
    // equal.
    if (optional->num_non_nulls() != num_vals) {
      return std::unexpected(invalid(fmt::format(
          "an optional index of {} present rows over {} values", optional->num_non_nulls(), num_vals)));
    }
  } else if (const MultiValueIndex* multivalued = index.as_multivalued()) {
    // Every value belongs to a document: the largest (and last) offset is the value count.
    const ColumnValues<std::uint32_t>& starts = multivalued->start_index_column();
    // Documents with 2, 1 and 3 values have offsets 0, 2, 3, 6, and the 6 must equal the value
    // count. Without offsets there is no maximum to ask for, and 0 stands in.
    const std::uint32_t last_offset = starts.num_vals() > 0 ? starts.max_value() : 0;
    if (last_offset != num_vals) {
      return std::unexpected(invalid(fmt::format(
          "start offsets up to {} over {} values", last_offset, num_vals)));
    }
    // Each document with values needs a start, and the last one also an end, so N documents take N
    // + 1 offsets. The sum is made in 64 bits so that the + 1 cannot wrap.
    if (const OptionalIndex* with_values = multivalued->optional_index();
        with_values != nullptr && starts.num_vals() != std::uint64_t{with_values->num_non_nulls()} + 1) {
      return std::unexpected(invalid(fmt::format(
          "{} start offsets for {} documents with values", starts.num_vals(),
          with_values->num_non_nulls())));
    }
  }
  return {};
}

}  // namespace detail

io::Result<Column<std::uint64_t>> open_column_u64(OwnedBytes bytes, Version format_version) {
  return open_column_u64_based<std::uint64_t>(std::move(bytes), format_version);
}

io::Result<BytesColumn> open_column_bytes(OwnedBytes bytes, Version format_version) {
  VX_ASSIGN_OR_RETURN(auto parts, detail::split_at_trailing_len(std::move(bytes)));
  // Kept here because parts.first is moved away by the next statement.
  const std::size_t dictionary_len = parts.first.len();
  VX_ASSIGN_OR_RETURN(sstable::Dictionary dictionary,
                      sstable::Dictionary::from_bytes<sstable::VoidSSTable>(std::move(parts.first)));
  // Every key takes at least one byte of its block: a larger count is damage, and the merge
  // sizes its tables by it.
  if (dictionary.num_terms() > dictionary_len) {
    return std::unexpected(invalid(fmt::format("a dictionary of {} bytes counting {} terms",
                                               dictionary_len, dictionary.num_terms())));
  }
  VX_ASSIGN_OR_RETURN(Column<std::uint64_t> ordinals,
                      open_column_u64(std::move(parts.second), format_version));
  // Ordinals start at 0, so a dictionary of 3 terms accepts a maximum of 2 and refuses 3. An empty
  // column has no maximum to compare and may go with an empty dictionary.
  if (ordinals.values()->num_vals() > 0 && ordinals.max_value() >= dictionary.num_terms()) {
    return std::unexpected(invalid(fmt::format("term ordinal {} past a dictionary of {} terms",
                                               ordinals.max_value(), dictionary.num_terms())));
  }
  return BytesColumn(std::move(dictionary), std::move(ordinals));
}

io::Result<Column<Ipv6Addr>> open_column_ip(OwnedBytes bytes, Version format_version) {
  VX_ASSIGN_OR_RETURN(auto parts, detail::split_at_trailing_len(std::move(bytes)));
  VX_ASSIGN_OR_RETURN(ColumnIndex index, open_column_index(std::move(parts.first), format_version));
  VX_ASSIGN_OR_RETURN(auto values, open_u128_mapped_ipv6(std::move(parts.second)));
  // Checked before the column is built, since its lookups use the index's rows as positions in the
  // values.
  VX_RETURN_IF_ERROR(detail::check_index_against_values(index, values->num_vals()));
  return Column<Ipv6Addr>(std::move(index), std::move(values));
}

// Reads the same bytes as open_column_ip, but exposes the values as 64-bit codes instead of
// addresses. A change of layout must reach both functions.
io::Result<Column<std::uint64_t>> open_column_ip_as_u64(OwnedBytes bytes, Version format_version) {
  VX_ASSIGN_OR_RETURN(auto parts, detail::split_at_trailing_len(std::move(bytes)));
  VX_ASSIGN_OR_RETURN(ColumnIndex index, open_column_index(std::move(parts.first), format_version));
  VX_ASSIGN_OR_RETURN(auto values, open_u128_as_u64_codes(std::move(parts.second)));
  VX_RETURN_IF_ERROR(detail::check_index_against_values(index, values->num_vals()));
  return Column<std::uint64_t>(std::move(index), std::move(values));
}

io::Result<std::optional<std::uint64_t>> BytesColumn::term_ord(std::span<const std::uint8_t> key) const {
  VX_ASSIGN_OR_RETURN(const sstable::TermOrdHit hit, dictionary_.term_ord_or_next(key));
  // The lookup may land on a neighbouring key when the asked one is absent; that ordinal must not
  // be returned as a match.
  if (hit.kind != sstable::TermOrdHit::Kind::kExact) return std::nullopt;
  return hit.ordinal;
}

io::Result<bool> StrColumn::ord_to_str(std::uint64_t ordinal, std::string& out) const {
  std::vector<std::uint8_t> bytes;
  VX_ASSIGN_OR_RETURN(const bool found, bytes_.ord_to_bytes(ordinal, bytes));
  // The bytes are copied as stored, without a UTF-8 check. If the lookup fails with an error, the
  // return above comes first and out keeps its old text.
  out.assign(bytes.begin(), bytes.end());
  return found;
}

}  // namespace quarnel::columnar
