// The compact-space codec of IP address columns. The compressor belongs to one thread; the
// readers are immutable.
#include "quarnel/columnar/column_values/u128_based/compact_space_codec.h"

#include <algorithm>

#include <fmt/format.h>

#include "quarnel/bitpacker/bit_packer.h"
#include "quarnel/common/binary_serializable.h"
#include "quarnel/common/counting_writer.h"
#include "src/util/error.h"

namespace quarnel::columnar {

namespace {

// Turns a column of IPv6 addresses into bit-packed compact codes and back. Writing takes two walks
// over the same addresses: train_from collects them to fix the compact space and the bit width,
// then compress_into encodes each value with those parameters and ends with a footer and its
// length. Reading starts from the end, where open finds the footer length, and checks the sizes
// before a decompressor exists. Range queries translate value bounds to codes and filter the
// packed codes, which works because codes rise with the values. CompactSpaceU64Accessor exposes
// the codes of a decompressor it shares.
class IpToU128Iter final : public ValueIterator<u128> {
 public:
  explicit IpToU128Iter(std::unique_ptr<ValueIterator<Ipv6Addr>> inner) : inner_(std::move(inner)) {}
  std::optional<u128> next() override {
    auto value = inner_->next();
    if (!value) return std::nullopt;
    return value->to_u128();
  }

 private:
  std::unique_ptr<ValueIterator<Ipv6Addr>> inner_;
};

io::Error invalid(std::string message) { return io::Error::invalid_data(std::move(message)); }

}  // namespace

io::Result<void> U128Header::serialize(Write& writer) const {
  VX_RETURN_IF_ERROR(VInt::serialize(num_vals, writer));
  return binary_serialize(static_cast<std::uint8_t>(codec_type), writer);
}

io::Result<U128Header> U128Header::deserialize(OwnedBytes& bytes) {
  // Parsing a copy leaves the caller's bytes at the header when a field is cut or the codec is
  // unknown.
  OwnedBytes input = bytes;
  VX_ASSIGN_OR_RETURN(const std::uint64_t num_vals, VInt::deserialize(input));
  VX_ASSIGN_OR_RETURN(const std::uint8_t code, input.read_u8());
  if (code != static_cast<std::uint8_t>(U128FastFieldCodecType::kCompactSpace)) {
    return std::unexpected(invalid(fmt::format("Unknown code `{}.`", code)));
  }
  bytes = std::move(input);
  return U128Header{static_cast<std::uint32_t>(num_vals), U128FastFieldCodecType::kCompactSpace};
}

// Each call starts a new walk, which the two writing passes rely on. The iterable holds just a
// pointer, so the addresses must outlive it.
std::unique_ptr<ValueIterator<u128>> IpToU128Iterable::boxed_iter() const {
  return std::make_unique<IpToU128Iter>(values_->boxed_iter());
}

io::Result<CompactSpaceCompressor> CompactSpaceCompressor::train_from(
    ValueIterator<u128>& values, std::uint32_t max_amplitude_bits) {
  std::vector<u128> distinct;
  std::uint32_t num_vals = 0;
  while (auto value = values.next()) {
    // All values are held in memory until the sort. Repeats drop out of distinct but stay in
    // num_vals, because the cost rule weighs the bits saved on each stored value.
    distinct.push_back(*value);
    ++num_vals;
  }
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  IPCodecParams params;
  VX_ASSIGN_OR_RETURN(params.compact_space,
                      get_compact_space(distinct, num_vals, max_amplitude_bits));
  // For an empty column both bounds stay 0, which the space of the single value 0 covers with code
  // 1, so the checks below still hold.
  if (!distinct.empty()) {
    params.min_value = distinct.front();
    params.max_value = distinct.back();
  }
  params.num_vals = num_vals;
  const std::uint32_t amplitude = params.compact_space.amplitude_compact_space();
  // Codes start at 1, so the amplitude is itself the largest code and sets the width: an amplitude
  // of 3 needs 2 bits, one of 4 needs 3.
  params.num_bits = static_cast<std::uint8_t>(num_bits_u128(amplitude));
  const auto max_code = params.compact_space.u128_to_compact(params.max_value);
  VX_INVARIANT(max_code.has_value(), "could not convert max value to compact space");
  // The space above the largest value is cut as a blank, so the last covered range ends exactly at
  // that value. For 10..11 and 1000..1000, value 1000 has code 3, the amplitude.
  VX_INVARIANT(*max_code == amplitude, "the largest value's code is not the amplitude");
  return CompactSpaceCompressor(std::move(params));
}

// The values must be those seen in training. The header count comes from training and is not
// compared with what this walk yields, and a value that falls in a cut gap fails after the header,
// and perhaps some codes, went out.
io::Result<void> CompactSpaceCompressor::compress_into(ValueIterator<u128>& values,
                                                       Write& writer) const {
  VX_RETURN_IF_ERROR((U128Header{params_.num_vals}.serialize(writer)));
  bitpacker::BitPacker packer;
  while (auto value = values.next()) {
    const auto code = params_.compact_space.u128_to_compact(*value);
    if (!code) {
      return std::unexpected(invalid("Could not convert value to compact_space. This is a bug."));
    }
    VX_RETURN_IF_ERROR(packer.write(*code, params_.num_bits, writer));
  }
  VX_RETURN_IF_ERROR(packer.close(writer));
  // Counting starts after the packer is closed, so the length covers the footer alone. The length
  // goes to the plain writer and is not part of its own count; open subtracts those 4 bytes
  // separately.
  CountingWriter<Write*> counting(&writer);
  VX_RETURN_IF_ERROR(write_footer(counting));
  return binary_serialize(static_cast<std::uint32_t>(counting.written_bytes()), writer);
}

io::Result<void> CompactSpaceCompressor::write_footer(Write& writer) const {
  // The reader takes the footer fields in this same order, so both must change together. It reads
  // this leading word and ignores its value.
  VX_RETURN_IF_ERROR(binary_serialize(std::uint64_t{0}, writer));
  VX_RETURN_IF_ERROR(VIntU128::serialize(params_.min_value, writer));
  VX_RETURN_IF_ERROR(VIntU128::serialize(params_.max_value, writer));
  VX_RETURN_IF_ERROR(VIntU128::serialize(params_.num_vals, writer));
  VX_RETURN_IF_ERROR(binary_serialize(params_.num_bits, writer));
  return params_.compact_space.serialize(writer);
}

io::Result<void> serialize_column_values_u128(const Iterable<Ipv6Addr>& values, Write& writer) {
  const IpToU128Iterable codes(values);
  auto first_pass = codes.boxed_iter();
  // Training writes nothing, so a column whose space is too wide fails before the first byte
  // reaches the writer.
  VX_ASSIGN_OR_RETURN(const CompactSpaceCompressor compressor,
                      CompactSpaceCompressor::train_from(*first_pass));
  auto second_pass = codes.boxed_iter();
  return compressor.compress_into(*second_pass, writer);
}

io::Result<std::shared_ptr<const CompactSpaceDecompressor>> CompactSpaceDecompressor::open(
    OwnedBytes data) {
  if (data.len() < 4) {
    return std::unexpected(invalid(
        fmt::format("IP column values of {} bytes have no room for their footer length", data.len())));
  }
  const std::span<const std::uint8_t> all = data.as_slice();
  std::span<const std::uint8_t> length_bytes = all.subspan(all.size() - 4);
  // The size check above ensures that the 4 bytes are there, so the result is dereferenced without
  // a test.
  const std::uint32_t footer_len = *binary_deserialize<std::uint32_t>(length_bytes);
  if (footer_len > all.size() - 4) {
    return std::unexpected(invalid(fmt::format(
        "IP column footer of {} bytes does not fit the {} bytes before its length", footer_len,
        all.size() - 4)));
  }
  // Codes, footer and length lie back to back. With 100 bytes and a footer of 30, the codes take
  // bytes 0 to 65 and the footer 66 to 95.
  const std::size_t codes_len = all.size() - 4 - footer_len;
  std::span<const std::uint8_t> footer = all.subspan(codes_len, footer_len);
  VX_ASSIGN_OR_RETURN(const std::uint64_t flags, binary_deserialize<std::uint64_t>(footer));
  (void)flags;
  IPCodecParams params;
  VX_ASSIGN_OR_RETURN(params.min_value, VIntU128::deserialize(footer));
  VX_ASSIGN_OR_RETURN(params.max_value, VIntU128::deserialize(footer));
  VX_ASSIGN_OR_RETURN(const u128 num_vals, VIntU128::deserialize(footer));
  params.num_vals = static_cast<std::uint32_t>(num_vals);
  VX_ASSIGN_OR_RETURN(params.num_bits, binary_deserialize<std::uint8_t>(footer));
  // Wider codes would not fit the 32 bits that code_of returns.
  if (params.num_bits > 32) {
    return std::unexpected(invalid(fmt::format("IP column codes of {} bits", params.num_bits)));
  }
  VX_ASSIGN_OR_RETURN(params.compact_space, CompactSpace::deserialize(footer));
  // Rounded up to whole bytes: 5 codes of 2 bits are 10 bits and need 2 bytes. The product is
  // taken in 64 bits because 32 could overflow. A longer code area is accepted.
  const std::uint64_t needed = (std::uint64_t{params.num_vals} * params.num_bits + 7) / 8;
  if (codes_len < needed) {
    return std::unexpected(invalid(fmt::format(
        "{} IP codes of {} bits need {} bytes, {} are there", params.num_vals, params.num_bits,
        needed, codes_len)));
  }
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<const CompactSpaceDecompressor>(
      new CompactSpaceDecompressor(data.slice(0, codes_len), std::move(params)));
}

void CompactSpaceDecompressor::get_positions_for_compact_value_range(
    std::uint32_t from, std::uint32_t to, RowRange rows, std::vector<std::uint32_t>& hits) const {
  // The row range may reach past the column; cutting it at the row count keeps the unpacker within
  // the stored codes.
  const std::uint32_t end = std::min(rows.end, params_.num_vals);
  if (rows.start >= end || from > to) {
    hits.clear();
    return;
  }
  bit_unpacker_.get_ids_for_value_range(from, to, rows.start, end, data_.as_slice(), hits);
}

void CompactSpaceDecompressor::get_row_ids_for_value_range(const RangeInclusive<u128>& range,
                                                           RowRange rows,
                                                           std::vector<std::uint32_t>& hits) const {
  const CompactSpace& space = params_.compact_space;
  if (range.start > range.end || space.ranges_mapping().empty()) return;
  rows.end = std::min(rows.end, params_.num_vals);
  const auto from = space.u128_to_compact(range.start);
  const auto to = space.u128_to_compact(range.end);
  // Two misses with the same index mean that both bounds lie in one gap, or on the same side of
  // all ranges, so no value can match. This also keeps the lookups below in bounds: a start above
  // all ranges or an end below them all implies a miss of the other bound at the same index.
  if (!from && !to && from.error() == to.error()) return;
  // A missing start moves up to the next range and a missing end down to the previous one. With
  // 10..11 and 1000..1000, the query 11..500 becomes codes 2 to 2, and 500..1000 becomes 3 to 3.
  const std::uint32_t code_from = from ? *from : space.get_range_mapping(from.error()).compact_start;
  const std::uint32_t code_to = to ? *to : space.get_range_mapping(to.error() - 1).compact_end();
  get_positions_for_compact_value_range(code_from, code_to, rows, hits);
}

void CompactSpaceU64Accessor::get_row_ids_for_value_range(const RangeInclusive<std::uint64_t>& range,
                                                          RowRange rows,
                                                          std::vector<std::uint32_t>& hits) const {
  const std::uint64_t amplitude = inner_->params().compact_space.amplitude_compact_space();
  if (range.start > range.end || range.end < 1 || range.start > amplitude) return;
  // Both bounds are clamped while still 64 bits wide, so the narrowing casts lose nothing.
  const auto from = static_cast<std::uint32_t>(std::max<std::uint64_t>(range.start, 1));
  const auto to = static_cast<std::uint32_t>(std::min(range.end, amplitude));
  const CompactSpace& space = inner_->params().compact_space;
  // The codes become covered values, which the inner search maps back to the same codes.
  inner_->get_row_ids_for_value_range({space.compact_to_u128(from), space.compact_to_u128(to)},
                                      rows, hits);
}

std::uint64_t CompactSpaceU64Accessor::min_value() const {
  const CompactSpace& space = inner_->params().compact_space;
  // The footer stores the bounds apart from the ranges, so a bound may have no code. The minimum
  // then moves up to the next range, or to the last code when it lies above them all.
  const auto code = space.u128_to_compact(inner_->min_value());
  if (code) return *code;
  if (code.error() >= space.ranges_mapping().size()) return space.amplitude_compact_space();
  return space.get_range_mapping(code.error()).compact_start;
}

std::uint64_t CompactSpaceU64Accessor::max_value() const {
  const CompactSpace& space = inner_->params().compact_space;
  const auto code = space.u128_to_compact(inner_->max_value());
  if (code) return *code;
  // The mirror case of min_value: a maximum in a gap moves down to the end of the range before it.
  // Below all ranges there is none, so the first code stands in, or 0 without ranges.
  if (code.error() == 0) return space.ranges_mapping().empty() ? 0 : 1;
  return space.get_range_mapping(code.error() - 1).compact_end();
}

io::Result<std::shared_ptr<const ColumnValues<Ipv6Addr>>> open_u128_mapped_ipv6(OwnedBytes bytes) {
  // Reading the header moves bytes past it, which open expects. The header count is dropped here;
  // the decompressor uses the one in the footer.
  VX_RETURN_IF_ERROR(U128Header::deserialize(bytes));
  VX_ASSIGN_OR_RETURN(auto decompressor, CompactSpaceDecompressor::open(std::move(bytes)));
  return std::make_shared<const MonotonicMappingColumn<CompactSpaceDecompressor, U128ToIpv6>>(
      std::move(decompressor));
}

io::Result<std::shared_ptr<const ColumnValues<std::uint64_t>>> open_u128_as_u64_codes(
    OwnedBytes bytes) {
  VX_RETURN_IF_ERROR(U128Header::deserialize(bytes));
  VX_ASSIGN_OR_RETURN(auto decompressor, CompactSpaceDecompressor::open(std::move(bytes)));
  // The accessor hands out codes without turning them back into addresses. They compare like the
  // addresses within this column, but their numbering depends on its own ranges.
  return std::make_shared<const CompactSpaceU64Accessor>(std::move(decompressor));
}

}  // namespace quarnel::columnar
