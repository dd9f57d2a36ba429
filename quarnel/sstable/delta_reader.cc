// DeltaReader: the key entries of sstable blocks, checked against the block they lie in.
#include "quarnel/sstable/delta_reader.h"

#include <string>

namespace quarnel::sstable {

// Decodes the entries that the inline advance() passes on: the first of a block, those with a long
// header, and those that fail its quick checks, which are tested again here to name the damage. An
// error sets failed_, after which each call returns false.
io::Result<bool> DeltaReader::fail(const char* what) {
  failed_ = true;
  return std::unexpected(io::Error::invalid_data(std::string("sstable block is damaged: ") + what));
}

io::Result<bool> DeltaReader::advance_slow() {
  if (failed_) return false;
  std::size_t previous_len = key_len();
  if (block_reader_.buffer_is_used_up()) {
    auto loaded = block_reader_.read_block();
    if (!loaded || !*loaded) {
      failed_ = !loaded;
      return loaded;
    }
    auto values_len = value_reader_.load(block_reader_.buffer());
    if (!values_len) {
      failed_ = true;
      return std::unexpected(std::move(values_len).error());
    }
    block_reader_.advance(*values_len);
    idx_ = 0;
    // A block's first key has no predecessor, so it may keep 0 bytes only.
    previous_len = 0;
  } else {
    ++idx_;
  }
  if (block_reader_.buffer_is_used_up()) return false;
  const std::uint8_t header = block_reader_.buffer()[block_reader_.offset()];
  block_reader_.advance(1);
  std::uint64_t keep_len = header & 15;
  std::uint64_t add_len = header >> 4;
  // Read as a short header, 0x01 would keep 1 byte and add none, which strictly rising keys cannot
  // produce.
  if (header == 0x01) {
    auto keep = block_reader_.deserialize_u64();
    if (!keep) return fail("a key header runs past the block");
    auto add = block_reader_.deserialize_u64();
    if (!add) return fail("a key header runs past the block");
    keep_len = *keep;
    add_len = *add;
  }
  if (keep_len > previous_len) return fail("a key keeps more bytes than the previous key has");
  // This bound keeps the later suffix() view inside the block.
  if (add_len > block_reader_.remaining().size()) return fail("a key suffix runs past the block");
  if (!value_reader_.has_value(idx_)) return fail("a key has no value");
  common_prefix_len_ = static_cast<std::size_t>(keep_len);
  suffix_start_ = block_reader_.offset();
  suffix_len_ = static_cast<std::size_t>(add_len);
  block_reader_.advance(suffix_len_);
  return true;
}

}  // namespace quarnel::sstable
