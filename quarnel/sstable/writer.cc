// sstable::Writer: key order, block closing with key shortening, and the end of the table.
#include "quarnel/sstable/writer.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "src/util/error.h"

namespace quarnel::sstable {

namespace {

// Builds the table in one forward pass. insert checks the key order, hands the value and the key's
// new suffix to the delta writer, and closes the block once it is large enough; close_block passes
// the block's last key and address to the index builder. finish closes the last block and appends
// the end marker, index and footer. An error in insert or close_block is kept in failure_, and
// later calls return it.
std::string byte_list(std::span<const std::uint8_t> key) {
  return fmt::format("[{}]", fmt::join(key, ", "));
}

bool key_less(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

Writer::Writer(Write& destination, ValueKind kind) : delta_writer_(destination, kind) {
  previous_key_.reserve(50);
}

io::Result<void> Writer::fail(io::Error error) {
  failure_ = error;
  return std::unexpected(std::move(error));
}

io::Result<void> Writer::insert(std::span<const std::uint8_t> key, const RangeValue& value) {
  if (failure_) return std::unexpected(*failure_);
  const bool opens_block = first_ordinal_of_the_block_ == num_terms_;
  // The first key of a block is compared with the last key of the block before it.
  const std::span<const std::uint8_t> previous =
      opens_block ? (index_builder_.blocks().empty()
                         ? std::span<const std::uint8_t>()
                         : std::span<const std::uint8_t>(index_builder_.blocks().back().last_key_or_greater))
                  : std::span<const std::uint8_t>(previous_key_);
  // The count test lets the very first key through, even an empty one, which is not above the
  // empty `previous`.
  if ((num_terms_ > 0) && !key_less(previous, key)) {
    return fail(io::Error(io::ErrorKind::kInvalidInput,
                          fmt::format("Keys should be increasing. ({} > {})", byte_list(previous),
                                      byte_list(key))));
  }
  // The value goes first because it can be refused, before the index entry or previous_key_
  // changes.
  if (auto written = delta_writer_.write_value(value); !written) return fail(written.error());
  // Shortening needs the old last key to be below this one, so it follows the order check.
  if (opens_block) index_builder_.shorten_last_block_key_given_next_key(key);
  std::size_t keep_len = 0;
  // After abcd, key abx keeps 2 bytes and writes only x. At a block's start previous_key_ is
  // empty, so the key is written whole.
  const std::size_t max_keep = std::min(previous_key_.size(), key.size());
  while (keep_len < max_keep && previous_key_[keep_len] == key[keep_len]) ++keep_len;
  previous_key_.resize(key.size());
  std::copy(key.begin() + keep_len, key.end(), previous_key_.begin() + keep_len);
  delta_writer_.write_suffix(keep_len, key.subspan(keep_len));
  ++num_terms_;
  if (delta_writer_.block_len() > DeltaWriter::kBlockLen) return close_block();
  return {};
}

io::Result<void> Writer::close_block() {
  auto range = delta_writer_.flush_block();
  if (!range) return fail(range.error());
  if (*range) {
    // previous_key_ is still the block's last key here, so this must come before the clear below.
    index_builder_.add_block(previous_key_, (*range)->start, (*range)->end, first_ordinal_of_the_block_);
  }
  // Making the two counts equal is what tells the next insert that it opens a block.
  first_ordinal_of_the_block_ = num_terms_;
  previous_key_.clear();
  return {};
}

io::Result<void> Writer::finish() && {
  if (failure_) return std::unexpected(*failure_);
  VX_RETURN_IF_ERROR(close_block());
  BufferedCountingWriter& out = delta_writer_.writer();
  std::vector<std::uint8_t> bytes;
  put_le(bytes, 0, 4);
  VX_RETURN_IF_ERROR(out.write_all(bytes));
  // Taken after the end marker, so the footer points at the index's first byte.
  const std::uint64_t index_offset = out.written_bytes();
  VX_ASSIGN_OR_RETURN(const std::uint64_t fst_len, index_builder_.serialize(out));
  bytes.clear();
  // The footer has a fixed 28 bytes (8 + 8 + 8 + 4), so its fields can be found from the table's
  // end. The FST length is 0 when there are fewer than 2 blocks.
  put_le(bytes, fst_len, 8);
  put_le(bytes, index_offset, 8);
  put_le(bytes, num_terms_, 8);
  put_le(bytes, kSSTableVersion, 4);
  VX_RETURN_IF_ERROR(out.write_all(bytes));
  return out.flush();
}

}  // namespace quarnel::sstable
