// The byte form of one sorted field of the metadata index (its terms or its numeric keys),
// kept in blocks of consecutive entries: a change marks the block of the entry it touched,
// and the next encoding writes only the marked blocks again, on the worker pool. Blocks are cut
// and joined as entries come and go so that each stays near a target size. Not thread-safe:
// the owning index's writers hold the store lock exclusively.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

#include "src/util/byte_chain.h"
#include "src/util/error.h"
#include "src/util/pool.h"

namespace vorbix {

// `Map` is an ordered map (std::map) from key to a value; `Codec` gives
//   static std::size_t size(const Key&, const Value&);  // bytes of the entry's encoding
//   static util::Result<void> write(std::vector<uint8_t>& out, const Key&, const Value&);
template <typename Map, typename Codec>
class EncodedBlocks {
 public:
  using Key = typename Map::key_type;

  // Marks the block that holds (or would hold) `key` as changed: an entry's value changed, or
  // the entry was added or is being dropped.
  void changed(const Key& key) {
    if (blocks_.empty()) return;  // everything is to be encoded anyway
    blocks_[block_of(key)].dirty = true;
  }
  // Forgets every block: the next encoding writes every entry.
  void reset() {
    blocks_.clear();
    firsts_.clear();
  }

  // Brings the changed blocks up to date with `map` and appends the byte form of every entry,
  // in key order, to `out` (pieces of this object's buffers, valid until the next change).
  // The first error of an entry's encoding is returned; its block stays marked.
  util::Result<void> encode(const Map& map, util::ByteChain& out) {
    if (blocks_.empty()) cut_fresh(map);
    const std::vector<Pending> pending = reshape(map);
    std::vector<util::Result<void>> results(pending.size());
    util::parallel_for(0, pending.size(), 1, [&](std::size_t i) {
      Block& block = blocks_[pending[i].block];
      block.bytes.clear();
      block.bytes.reserve(pending[i].bytes);
      for (auto it = pending[i].first; it != pending[i].last; ++it) {
        results[i] = Codec::write(block.bytes, it->first, it->second);
        if (!results[i]) return;
      }
      block.dirty = false;
    });
    for (const auto& result : results) VX_RETURN_IF_ERROR(result);
    for (const Block& block : blocks_) out.append(block.bytes);
    return {};
  }

 private:
  // A block's entries are those of keys in [firsts_[i - 1], firsts_[i]); the first block
  // starts below every key and the last ends above every key.
  struct Block {
    std::vector<uint8_t> bytes;
    bool dirty = true;
    bool fresh = false;  // cut by entry count alone, not yet measured
  };
  // A block to be written, with its entries and their size.
  struct Pending {
    std::size_t block;
    typename Map::const_iterator first;
    typename Map::const_iterator last;
    std::size_t bytes;
  };

  // Target size of a block; a block past twice either is cut, one below a quarter of both is
  // joined with the next.
  static constexpr std::size_t kEntries = 256;
  static constexpr std::size_t kBytes = 32 << 10;

  std::size_t block_of(const Key& key) const {
    const auto less = typename Map::key_compare{};
    return static_cast<std::size_t>(
        std::upper_bound(firsts_.begin(), firsts_.end(), key,
                         [&](const Key& a, const Key& b) { return less(a, b); }) -
        firsts_.begin());
  }
  typename Map::const_iterator block_begin(const Map& map, std::size_t i) const {
    return i == 0 ? map.begin() : map.lower_bound(firsts_[i - 1]);
  }
  typename Map::const_iterator block_end(const Map& map, std::size_t i) const {
    return i == firsts_.size() ? map.end() : map.lower_bound(firsts_[i]);
  }

  // The blocks of a first encoding: kEntries entries each, cut without measuring them (one
  // pass over the keys), so that the entries are measured and written on the pool.
  void cut_fresh(const Map& map) {
    firsts_.clear();
    blocks_.assign(1, Block{});
    std::size_t at = 0;
    for (auto it = map.begin(); it != map.end(); ++it, ++at) {
      if (at > 0 && at % kEntries == 0) {
        firsts_.push_back(it->first);
        blocks_.emplace_back();
      }
    }
    for (Block& block : blocks_) block.fresh = true;
  }

  // Cuts and joins the changed blocks and lists those to write, ascending.
  std::vector<Pending> reshape(const Map& map) {
    std::vector<Pending> pending;
    for (std::size_t i = 0; i < blocks_.size();) {
      if (!blocks_[i].dirty) {
        ++i;
        continue;
      }
      const auto first = block_begin(map, i);
      const auto last = block_end(map, i);
      if (blocks_[i].fresh) {
        blocks_[i].fresh = false;
        pending.push_back({i, first, last, 0});
        ++i;
        continue;
      }
      std::size_t count = 0;
      std::size_t bytes = 0;
      for (auto it = first; it != last; ++it) {
        ++count;
        bytes += Codec::size(it->first, it->second);
      }
      const bool has_next = i + 1 < blocks_.size();
      if (has_next && count < kEntries / 4 && bytes < kBytes / 4) {
        // Joined with the next block, which is then looked at again.
        firsts_.erase(firsts_.begin() + static_cast<std::ptrdiff_t>(i));
        blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(i));
        blocks_[i].dirty = true;
        continue;
      }
      if (count == 0 && i > 0) {
        // An empty last block goes; the one before keeps its entries unchanged.
        firsts_.erase(firsts_.begin() + static_cast<std::ptrdiff_t>(i - 1));
        blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      if (count <= 2 * kEntries && bytes <= 2 * kBytes) {
        pending.push_back({i, first, last, bytes});
        ++i;
        continue;
      }
      // Cut into blocks of about the target size.
      std::vector<Pending> parts;
      std::size_t part_entries = 0;
      parts.push_back({i, first, first, 0});
      for (auto it = first; it != last; ++it) {
        const std::size_t size = Codec::size(it->first, it->second);
        if (part_entries > 0 && (part_entries == kEntries || parts.back().bytes + size > kBytes)) {
          parts.back().last = it;
          parts.push_back({i + parts.size(), it, it, 0});
          part_entries = 0;
        }
        ++part_entries;
        parts.back().bytes += size;
      }
      parts.back().last = last;
      std::vector<Key> cuts;
      cuts.reserve(parts.size() - 1);
      for (std::size_t p = 1; p < parts.size(); ++p) cuts.push_back(parts[p].first->first);
      firsts_.insert(firsts_.begin() + static_cast<std::ptrdiff_t>(i),
                     std::make_move_iterator(cuts.begin()), std::make_move_iterator(cuts.end()));
      blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(i + 1), parts.size() - 1,
                     Block{});
      pending.insert(pending.end(), parts.begin(), parts.end());
      i += parts.size();
    }
    return pending;
  }

  std::vector<Block> blocks_;  // never empty once encoded
  std::vector<Key> firsts_;    // blocks_.size() - 1 ascending keys
};

}  // namespace vorbix
