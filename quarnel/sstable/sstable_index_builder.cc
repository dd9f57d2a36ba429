// SSTableIndexBuilder: key shortening and the version-3 index area.
#include "quarnel/sstable/sstable_index_builder.h"

#include "quarnel/common/counting_writer.h"
#include "quarnel/fst/builder.h"
#include "quarnel/sstable/block_addr_store.h"

namespace quarnel::sstable {

namespace {

// Write errors of the destination pass through; the FST's own (keys out of order, which the
// table writer rules out) become I/O errors.
io::Error from_fst(const fst::Error& error) {
  if (const io::Error* io = error.io()) return *io;
  return io::Error::other("sstable index FST: " + error.debug());
}

}  // namespace

// Replaces `left` with a key that is at or above it, still below `right` and never longer; `left`
// must be below `right`. "abcdef" before "abq" becomes "abce": 'c' and 'q' differ, and the next
// byte 'd' is raised. If no byte after the difference can be raised, `left` stays as it is.
void find_shorter_str_in_between(std::vector<std::uint8_t>& left,
                                 std::span<const std::uint8_t> right) {
  std::size_t common = 0;
  while (common < left.size() && common < right.size() && left[common] == right[common]) ++common;
  if (common == left.size()) return;
  // Starts after the differing byte, since raising that one could reach `right`: "a1" before "a2"
  // would become "a2".
  for (std::size_t pos = common + 1; pos < left.size(); ++pos) {
    // Raising 0xFF would wrap to 0 and put the result below the old key.
    if (left[pos] != 0xFF) {
      ++left[pos];
      left.resize(pos + 1);
      return;
    }
  }
}

void SSTableIndexBuilder::add_block(std::span<const std::uint8_t> last_key, std::uint64_t start,
                                    std::uint64_t end, std::uint64_t first_ordinal) {
  blocks_.push_back(BlockMeta{std::vector<std::uint8_t>(last_key.begin(), last_key.end()),
                              BlockAddr{first_ordinal, start, end}});
}

void SSTableIndexBuilder::shorten_last_block_key_given_next_key(
    std::span<const std::uint8_t> next_key) {
  if (blocks_.empty()) return;
  find_shorter_str_in_between(blocks_.back().last_key_or_greater, next_key);
}

io::Result<std::uint64_t> SSTableIndexBuilder::serialize(Write& writer) const {
  // A length of 0 with nothing written means no index.
  if (blocks_.size() < 2) return 0;
  CountingWriter<Write*> counting(&writer);
  {
    auto builder = fst::MapBuilder::create(counting);
    if (!builder) return std::unexpected(from_fst(builder.error()));
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      // The value is the block's number, which locate_with_key hands back.
      auto inserted = builder->insert(fst::KeyBytes(blocks_[i].last_key_or_greater), i);
      if (!inserted) return std::unexpected(from_fst(inserted.error()));
    }
    auto finished = builder->finish();
    if (!finished) return std::unexpected(from_fst(finished.error()));
  }
  // Taken after finish() and before the store, which goes straight to `writer`, so it counts the
  // FST's bytes alone; loading splits the area at this length.
  const std::uint64_t fst_len = counting.written_bytes();
  BlockAddrStoreWriter store;
  for (const BlockMeta& block : blocks_) VX_RETURN_IF_ERROR(store.write_block_meta(block.block_addr));
  VX_RETURN_IF_ERROR(store.serialize(writer));
  return fst_len;
}

}  // namespace quarnel::sstable
