// The values part of an IP address column: a header (VInt count, codec byte 1), the codes of
// the values in the compact space as one bit stream, and a footer with the bounds, the width
// and the covered ranges. CompactSpaceCompressor writes it in two passes (training, encoding);
// CompactSpaceDecompressor reads it back as u128 values, CompactSpaceU64Accessor as the raw
// codes (which keep the values' order), and the IPv6 view as addresses. The writer belongs to
// one thread; readers are immutable and shared between threads.
// Byte layout: doc/quarnel-columnar.md.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "quarnel/bitpacker/bit_unpacker.h"
#include "quarnel/columnar/column_values/column_values.h"
#include "quarnel/columnar/column_values/monotonic_mapping.h"
#include "quarnel/columnar/column_values/u128_based/compact_space.h"
#include "quarnel/common/io_error.h"
#include "quarnel/common/owned_bytes.h"
#include "quarnel/common/write.h"
#include "quarnel/src/schema/ip_addr.h"

namespace quarnel::columnar {

enum class U128FastFieldCodecType : std::uint8_t { kCompactSpace = 1 };

struct U128Header {
  std::uint32_t num_vals = 0;
  U128FastFieldCodecType codec_type = U128FastFieldCodecType::kCompactSpace;

  [[nodiscard]] io::Result<void> serialize(Write& writer) const;
  // A cut VInt ("Reach end of buffer while reading VInt"), a missing codec byte ("failed to
  // fill whole buffer") and a codec other than 1 ("Unknown code `{code}.`") fail.
  [[nodiscard]] static io::Result<U128Header> deserialize(OwnedBytes& bytes);
};

struct IPCodecParams {
  CompactSpace compact_space;
  u128 min_value = 0;
  u128 max_value = 0;
  std::uint32_t num_vals = 0;
  std::uint8_t num_bits = 0;
};

class CompactSpaceCompressor {
 public:
  // The first pass: counts the values and builds the compact space of the distinct ones.
  // A space wider than `max_amplitude_bits` (32 outside tests) fails without any output.
  [[nodiscard]] static io::Result<CompactSpaceCompressor> train_from(
      ValueIterator<u128>& values, std::uint32_t max_amplitude_bits = 32);
  // The header, the codes of the same values again and the footer with its length.
  [[nodiscard]] io::Result<void> compress_into(ValueIterator<u128>& values, Write& writer) const;

  std::uint32_t num_vals() const { return params_.num_vals; }
  const IPCodecParams& params() const { return params_; }

 private:
  explicit CompactSpaceCompressor(IPCodecParams params) : params_(std::move(params)) {}
  io::Result<void> write_footer(Write& writer) const;

  IPCodecParams params_;
};

// The u128 values of IPv6 addresses (their 16 octets read big-endian), walked any number of
// times.
class IpToU128Iterable final : public Iterable<u128> {
 public:
  explicit IpToU128Iterable(const Iterable<Ipv6Addr>& values) : values_(&values) {}
  std::unique_ptr<ValueIterator<u128>> boxed_iter() const override;

 private:
  const Iterable<Ipv6Addr>* values_;
};

// Writes the values part of the addresses (trained first, then encoded).
[[nodiscard]] io::Result<void> serialize_column_values_u128(const Iterable<Ipv6Addr>& values,
                                                            Write& writer);

class CompactSpaceDecompressor final : public ColumnValues<u128> {
 public:
  // The bytes after the header. Refused as invalid data: fewer than 4 bytes, a footer longer
  // than the bytes, a width above 32, a code area shorter than the codes need, and ranges that
  // overlap or touch. Cut fields fail as their readers do.
  [[nodiscard]] static io::Result<std::shared_ptr<const CompactSpaceDecompressor>> open(
      OwnedBytes data);

  u128 get_val(std::uint32_t idx) const override {
    return params_.compact_space.compact_to_u128(code_of(idx));
  }
  // Searches codes: both bounds go into the compact space, a bound in a gap moves to the
  // nearest covered value inside the range, and the packed codes are filtered once.
  void get_row_ids_for_value_range(const RangeInclusive<u128>& range, RowRange rows,
                                   std::vector<std::uint32_t>& hits) const override;
  u128 min_value() const override { return params_.min_value; }
  u128 max_value() const override { return params_.max_value; }
  std::uint32_t num_vals() const override { return params_.num_vals; }

  std::uint32_t code_of(std::uint32_t idx) const {
    return static_cast<std::uint32_t>(bit_unpacker_.get(idx, data_.as_slice()));
  }
  // The rows whose codes lie in [from, to].
  void get_positions_for_compact_value_range(std::uint32_t from, std::uint32_t to, RowRange rows,
                                             std::vector<std::uint32_t>& hits) const;
  const IPCodecParams& params() const { return params_; }

 private:
  CompactSpaceDecompressor(OwnedBytes data, IPCodecParams params)
      : data_(std::move(data)), params_(std::move(params)), bit_unpacker_(params_.num_bits) {}

  OwnedBytes data_;
  IPCodecParams params_;
  bitpacker::BitUnpacker bit_unpacker_;
};

// The raw codes of an IP column as u64 values.
class CompactSpaceU64Accessor final : public ColumnValues<std::uint64_t> {
 public:
  explicit CompactSpaceU64Accessor(std::shared_ptr<const CompactSpaceDecompressor> inner)
      : inner_(std::move(inner)) {}

  std::uint64_t get_val(std::uint32_t idx) const override { return inner_->code_of(idx); }
  // Codes outside 1 to the amplitude are clamped into it; a range wholly outside finds nothing.
  void get_row_ids_for_value_range(const RangeInclusive<std::uint64_t>& range, RowRange rows,
                                   std::vector<std::uint32_t>& hits) const override;
  // The codes of the stored bounds (of the nearest covered value when a bound has none).
  std::uint64_t min_value() const override;
  std::uint64_t max_value() const override;
  std::uint32_t num_vals() const override { return inner_->num_vals(); }

 private:
  std::shared_ptr<const CompactSpaceDecompressor> inner_;
};

// u128 to the address whose big-endian octets it is.
struct U128ToIpv6 {
  using In = u128;
  using Out = Ipv6Addr;
  static Out mapping(In v) { return Ipv6Addr::from_u128(v); }
  static In inverse(const Out& v) { return v.to_u128(); }
};

// The values part as addresses (after its header).
[[nodiscard]] io::Result<std::shared_ptr<const ColumnValues<Ipv6Addr>>> open_u128_mapped_ipv6(
    OwnedBytes bytes);
// The values part as u64 codes (after its header).
[[nodiscard]] io::Result<std::shared_ptr<const ColumnValues<std::uint64_t>>> open_u128_as_u64_codes(
    OwnedBytes bytes);

}  // namespace quarnel::columnar
