// The bitpacked codec. Pure; an estimator belongs to one thread.
#include "quarnel/columnar/column_values/u64_based/bitpacked.h"

#include "quarnel/bitpacker/bit_packer.h"
#include "src/util/error.h"

namespace quarnel::columnar {

// Values 10, 20 and 40 have gcd 10 and amplitude 3, so each takes 2 bits; three rows make 6 bits,
// rounded up to one byte.
std::optional<std::uint64_t> BitpackedCodecEstimator::estimate(const ColumnStats& stats) const {
  const std::uint64_t width = bitpacker::compute_num_bits(stats.amplitude());
  return stats.num_bytes() + (std::uint64_t{stats.num_rows} * width + 7) / 8;
}

io::Result<void> BitpackedCodecEstimator::serialize(const ColumnStats& stats,
                                                    ValueIterator<std::uint64_t>& values,
                                                    Write& writer) const {
  VX_RETURN_IF_ERROR(stats.serialize(writer));
  // The width is not written: BitpackedReader::load derives it again from the amplitude, so both
  // sides must compute it alike.
  const std::uint8_t width = bitpacker::compute_num_bits(stats.amplitude());
  const DividerU64 divider(stats.gcd);
  bitpacker::BitPacker packer;
  while (auto value = values.next()) {
    // Subtracting the minimum first leaves a multiple of the gcd, so the division loses nothing.
    VX_RETURN_IF_ERROR(packer.write(divider.divide(*value - stats.min_value), width, writer));
  }
  return packer.close(writer);
}

}  // namespace quarnel::columnar
