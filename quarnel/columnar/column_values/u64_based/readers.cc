// The u64 value readers and their loaders. Immutable readers; thread-safe.
#include "quarnel/columnar/column_values/u64_based/readers.h"

#include <algorithm>

#include <fmt/format.h>

#include "quarnel/bitpacker/bit_packer.h"
#include "quarnel/common/binary_serializable.h"
#include "src/util/error.h"

namespace quarnel::columnar {

namespace {

std::uint64_t packed_len(std::uint64_t num_vals, std::uint64_t width) {
  // The row count has 32 bits and the width at most 8, so the product cannot overflow 64 bits.
  return (num_vals * width + 7) / 8;
}

io::Result<void> check_packed_len(std::size_t available, std::uint64_t num_vals,
                                  std::uint64_t width) {
  // Checked at load time, so a row count larger than the data is refused before a value is
  // unpacked.
  if (available < packed_len(num_vals, width)) {
    return std::unexpected(io::Error::invalid_data(
        fmt::format("{} values of {} bits need {} bytes, {} are left", num_vals, width,
                    packed_len(num_vals, width), available)));
  }
  return {};
}

io::Result<ColumnStats> read_stats(OwnedBytes& data) {
  std::span<const std::uint8_t> view = data.as_slice();
  VX_ASSIGN_OR_RETURN(const ColumnStats stats, ColumnStats::deserialize(view));
  // Deserializing shortened the view; the difference in length is the number of header bytes to
  // drop.
  data.advance(data.len() - view.size());
  return stats;
}

}  // namespace

io::Result<std::shared_ptr<const BitpackedReader>> BitpackedReader::load(OwnedBytes data) {
  VX_ASSIGN_OR_RETURN(const ColumnStats stats, read_stats(data));
  // The width is absent from the bytes; it follows from the amplitude, just as the writer computed
  // it.
  const std::uint8_t width = bitpacker::compute_num_bits(stats.amplitude());
  VX_RETURN_IF_ERROR(check_packed_len(data.len(), stats.num_rows, width));
  return std::shared_ptr<const BitpackedReader>(
      new BitpackedReader(std::move(data), stats, bitpacker::BitUnpacker(width)));
}

void BitpackedReader::get_row_ids_for_value_range(const RangeInclusive<std::uint64_t>& range,
                                                  RowRange rows,
                                                  std::vector<std::uint32_t>& hits) const {
  // Earlier contents go even when the search returns early with no hit.
  hits.clear();
  // Past this test, range.end is at least min_value, so the subtractions below cannot wrap.
  if (range.start > range.end || range.end < stats_.min_value || range.start > stats_.max_value) {
    return;
  }
  const std::uint64_t from = std::max(range.start, stats_.min_value) - stats_.min_value;
  // Translates the bounds into stored codes, the lower one rounded up and the upper one down. With
  // min 100 and gcd 10, the range 105 to 129 becomes codes 1 to 2, the values 110 and 120. The
  // range 101 to 109 gives start 1 and end 0, so nothing matches.
  const std::uint64_t start = from / stats_.gcd + (from % stats_.gcd != 0 ? 1 : 0);
  const std::uint64_t end = (range.end - stats_.min_value) / stats_.gcd;
  // A row range may reach past the column; its end is cut back to the row count.
  const std::uint32_t row_end = std::min(rows.end, stats_.num_rows);
  if (start > end || rows.start >= row_end) return;
  bit_unpacker_.get_ids_for_value_range(start, end, rows.start, row_end, data_.as_slice(), hits);
}

io::Result<std::shared_ptr<const LinearReader>> LinearReader::load(OwnedBytes data) {
  VX_ASSIGN_OR_RETURN(const ColumnStats stats, read_stats(data));
  std::span<const std::uint8_t> view = data.as_slice();
  VX_ASSIGN_OR_RETURN(const Line line, Line::deserialize(view));
  VX_ASSIGN_OR_RETURN(const std::uint8_t width, binary_deserialize<std::uint8_t>(view));
  // This width is read from the bytes, so unlike the bitpacked one it has to be checked before
  // use.
  VX_ASSIGN_OR_RETURN(const bitpacker::BitUnpacker unpacker, bitpacker::BitUnpacker::checked(width));
  data.advance(data.len() - view.size());
  VX_RETURN_IF_ERROR(check_packed_len(data.len(), stats.num_rows, width));
  return std::shared_ptr<const LinearReader>(new LinearReader(std::move(data), stats, line, unpacker));
}

io::Result<std::shared_ptr<const BlockwiseLinearReader>> BlockwiseLinearReader::load(
    OwnedBytes data) {
  VX_ASSIGN_OR_RETURN(const ColumnStats stats, read_stats(data));
  // Makes room for the length field and keeps body.size() - 4 from wrapping below.
  if (data.len() < 4) {
    return std::unexpected(io::Error::invalid_data(
        fmt::format("blockwise-linear body of {} bytes has no room for its metadata length",
                    data.len())));
  }
  const std::span<const std::uint8_t> body = data.as_slice();
  std::span<const std::uint8_t> length_bytes = body.subspan(body.size() - 4);
  // Dereferenced without a test because the four bytes are known to be there.
  const std::uint32_t metadata_len = *binary_deserialize<std::uint32_t>(length_bytes);
  if (metadata_len > body.size() - 4) {
    return std::unexpected(io::Error::invalid_data(fmt::format(
        "blockwise-linear metadata of {} bytes does not fit the {} bytes before its length",
        metadata_len, body.size() - 4)));
  }
  // The body is residuals, then metadata, then the metadata's length, so the residuals end where
  // the metadata begins.
  const std::size_t data_len = body.size() - 4 - metadata_len;
  std::span<const std::uint8_t> metadata = body.subspan(data_len, metadata_len);
  // Widened to 64 bits first, since adding 511 to a row count near 2^32 would overflow 32 bits.
  const std::uint64_t num_blocks = (std::uint64_t{stats.num_rows} + kLineBlockLen - 1) / kLineBlockLen;
  auto blocks = std::make_shared<std::vector<blockwise_linear::Block>>();
  // A block takes at least 3 bytes of metadata: never reserve more than they can describe.
  blocks->reserve(static_cast<std::size_t>(std::min<std::uint64_t>(num_blocks, metadata.size() / 3)));
  std::uint64_t offset = 0;
  for (std::uint64_t i = 0; i < num_blocks; ++i) {
    VX_ASSIGN_OR_RETURN(const Line line, Line::deserialize(metadata));
    VX_ASSIGN_OR_RETURN(const std::uint8_t width, binary_deserialize<std::uint8_t>(metadata));
    VX_ASSIGN_OR_RETURN(const bitpacker::BitUnpacker unpacker,
                        bitpacker::BitUnpacker::checked(width));
    // Only the last block can be short: 1000 rows make blocks of 512 and 488.
    const std::uint64_t block_rows =
        std::min<std::uint64_t>(kLineBlockLen, stats.num_rows - i * kLineBlockLen);
    // The first comparison guards the subtraction in the second, which would wrap if the offset
    // had passed the end.
    if (offset > data_len || data_len - offset < packed_len(block_rows, width)) {
      return std::unexpected(io::Error::invalid_data(fmt::format(
          "the residuals of block {} pass the end of the {} bytes of data", i, data_len)));
    }
    blocks->push_back(blockwise_linear::Block{line, unpacker, offset});
    // A full block takes 64 * width bytes, so width 3 moves the offset by 192. Each block
    // therefore starts on a byte boundary. After a short last block the offset is too large but no
    // longer used.
    offset += std::uint64_t{8} * width * (kLineBlockLen / 64);
  }
  // Leaves the reader only the residuals; the lines and widths now live in blocks.
  data = data.slice(0, data_len);
  return std::shared_ptr<const BlockwiseLinearReader>(
      new BlockwiseLinearReader(std::move(data), stats, std::move(blocks)));
}

io::Result<U64Reader> load_u64_reader(OwnedBytes bytes) {
  // Tested before the cast, so only the three declared codecs reach the switch.
  if (bytes.is_empty() || bytes[0] > 2) {
    return std::unexpected(io::Error::invalid_data(kFailedToReadCodecTypeText));
  }
  const auto codec = static_cast<CodecType>(bytes[0]);
  // The loaders expect the stats header first, so the codec byte is dropped here.
  bytes.advance(1);
  switch (codec) {
    case CodecType::kBitpacked: {
      VX_ASSIGN_OR_RETURN(auto reader, BitpackedReader::load(std::move(bytes)));
      return U64Reader(std::move(reader));
    }
    case CodecType::kLinear: {
      VX_ASSIGN_OR_RETURN(auto reader, LinearReader::load(std::move(bytes)));
      return U64Reader(std::move(reader));
    }
    // Leaves the switch for the load below it, so that every path of the function ends in a
    // return.
    case CodecType::kBlockwiseLinear: break;
  }
  VX_ASSIGN_OR_RETURN(auto reader, BlockwiseLinearReader::load(std::move(bytes)));
  return U64Reader(std::move(reader));
}

}  // namespace quarnel::columnar
