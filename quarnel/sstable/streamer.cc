// Streams over sstable key ranges: the span of blocks a range needs and the bounded walk.
#include "quarnel/sstable/streamer.h"

#include <algorithm>

#include "quarnel/sstable/dictionary.h"

namespace quarnel::sstable {

namespace {

// Turns key bounds into one span of blocks, then walks that span key by key. The builder gathers
// bounds and a limit; into_stream asks the index for the blocks at both ends and works out the
// ordinal to start from. Blocks are coarser than bounds, so advance still skips keys below the
// lower bound and stops at the first key above the upper one.
bool less(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// Below an included or excluded lower bound.
bool below(std::span<const std::uint8_t> key, const KeyBound& lower) {
  // The bound's value is dereferenced, so callers rule out an unbounded side first. Key b is below
  // an excluded b, since b is not greater than itself, but not below an included b.
  const auto& bound = *lower.value();
  return lower.kind() == BoundKind::kIncluded ? less(key, bound) : !less(bound, key);
}

// Above an included or excluded upper bound.
bool above(std::span<const std::uint8_t> key, const KeyBound& upper) {
  const auto& bound = *upper.value();
  return upper.kind() == BoundKind::kIncluded ? less(bound, key) : !less(key, bound);
}

std::vector<std::uint8_t> copy(std::span<const std::uint8_t> key) { return {key.begin(), key.end()}; }

}  // namespace

Streamer Streamer::empty() {
  return Streamer(std::nullopt, std::nullopt, KeyBound::unbounded(), KeyBound::unbounded());
}

bool Streamer::advance() {
  if (ended_ || !delta_reader_) return false;
  while (true) {
    auto advanced = delta_reader_->advance();
    if (!advanced || !*advanced) {
      if (!advanced) status_ = std::unexpected(std::move(advanced).error());
      ended_ = true;
      return false;
    }
    // Skipped keys count too, so the ordinal moves before the bounds are tested. An empty counter
    // starts the walk at 0.
    term_ord_ = term_ord_ ? *term_ord_ + 1 : 0;
    // The key is rebuilt even when it will be skipped, because the next key's prefix refers to it.
    key_.resize(delta_reader_->common_prefix_len());
    const auto suffix = delta_reader_->suffix();
    key_.insert(key_.end(), suffix.begin(), suffix.end());
    if (!lower_bound_.is_unbounded()) {
      if (below(key_, lower_bound_)) continue;
      // Keys ascend, so once one passes the lower bound, all later ones do and the test is
      // dropped.
      lower_bound_ = KeyBound::unbounded();
    }
    if (!upper_bound_.is_unbounded() && above(key_, upper_bound_)) {
      ended_ = true;
      return false;
    }
    return true;
  }
}

StreamerBuilder::StreamerBuilder(const Dictionary& dictionary) : dictionary_(&dictionary) {}

StreamerBuilder& StreamerBuilder::ge(std::span<const std::uint8_t> key) {
  lower_ = KeyBound::included(copy(key));
  return *this;
}
StreamerBuilder& StreamerBuilder::gt(std::span<const std::uint8_t> key) {
  lower_ = KeyBound::excluded(copy(key));
  return *this;
}
StreamerBuilder& StreamerBuilder::le(std::span<const std::uint8_t> key) {
  upper_ = KeyBound::included(copy(key));
  return *this;
}
StreamerBuilder& StreamerBuilder::lt(std::span<const std::uint8_t> key) {
  upper_ = KeyBound::excluded(copy(key));
  return *this;
}
StreamerBuilder& StreamerBuilder::lower(KeyBound bound) {
  lower_ = std::move(bound);
  return *this;
}
StreamerBuilder& StreamerBuilder::upper(KeyBound bound) {
  upper_ = std::move(bound);
  return *this;
}
StreamerBuilder& StreamerBuilder::limit(std::uint64_t limit) {
  limit_ = limit;
  return *this;
}

io::Result<Streamer> StreamerBuilder::into_stream() const {
  const SSTableIndex& index = dictionary_->sstable_index();
  std::optional<std::uint64_t> first_block;
  std::optional<std::uint64_t> term_ord;
  if (!lower_.is_unbounded()) {
    VX_ASSIGN_OR_RETURN(first_block, index.locate_with_key(*lower_.value()));
    if (!first_block) return Streamer::empty();
    const std::optional<BlockAddr> addr = index.get_block(*first_block);
    // advance adds one before yielding, so the seed is one less: a block starting at ordinal 10
    // seeds 9. A block starting at 0 leaves the counter empty.
    if (addr && addr->first_ordinal > 0) term_ord = addr->first_ordinal - 1;
  }
  std::optional<std::uint64_t> last_block;
  if (!upper_.is_unbounded()) {
    VX_ASSIGN_OR_RETURN(last_block, index.locate_with_key(*upper_.value()));
  }
  if (limit_) {
    // The limit counts from the block after the first, since the lower bound may fall anywhere
    // inside the first. If that next block starts at ordinal 100 and the limit is 20, the block
    // holding ordinal 120 is the last one read. An upper bound that ends earlier wins.
    if (const auto after = index.get_block(first_block.value_or(0) + 1)) {
      if (const auto capped = index.locate_with_ord(after->first_ordinal + *limit_)) {
        last_block = last_block ? std::min(*last_block, *capped) : *capped;
      }
    }
  }
  VX_ASSIGN_OR_RETURN(OwnedBytes span, dictionary_->file_slice_for_range(first_block, last_block));
  return Streamer(DeltaReader(std::move(span), dictionary_->value_kind()), term_ord, lower_, upper_);
}

}  // namespace quarnel::sstable
