// OptionalIndex: reading, lookups, the select cursor and the writer. The index is immutable;
// cursors belong to one thread.
#include "quarnel/columnar/column_index/optional_index.h"

#include <algorithm>
#include <bit>
#include <limits>

#include <fmt/format.h>

#include "quarnel/common/binary_serializable.h"
#include "quarnel/common/counting_writer.h"
#include "quarnel/common/vint.h"
#include "src/util/error.h"

namespace quarnel::columnar {

namespace {

// Stores the set of rows that hold a value, cut into blocks by the row's upper 16 bits; a block is
// a sorted u16 list when sparse and a bitmap with running ranks when dense. The writer emits the
// row count, the block data, the block metas and the number of metas. open() reads the tail first,
// fills in the blocks that were not stored and checks the content before a lookup can use it.
// Lookups pick a block meta and then search inside that block, while the cursor remembers its
// place for ranks that do not decrease.
std::uint16_t load_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Copied bytewise because dense words lie 10 bytes apart and so are not aligned.
std::uint64_t load_u64(const std::uint8_t* p) {
  std::uint64_t value;
  __builtin_memcpy(&value, p, 8);
  return value;
}

// The position (0 to 63) of the n-th set bit (0-based) of `bits`, which has more than n.
std::uint32_t nth_set_bit(std::uint64_t bits, std::uint32_t n) {
  // Each step clears the lowest set bit. For bits 0b10110 and n = 1 that leaves 0b10100, whose
  // lowest set bit is at position 2.
  for (std::uint32_t i = 0; i < n; ++i) bits &= bits - 1;
  return static_cast<std::uint32_t>(std::countr_zero(bits));
}

io::Error invalid(std::string message) { return io::Error::invalid_data(std::move(message)); }

std::uint32_t num_blocks_of(std::uint32_t num_rows) {
  // The sum is taken in 64 bits so that a row count near the u32 maximum does not wrap. 65537 rows
  // need 2 blocks, and 0 rows need none.
  return static_cast<std::uint32_t>((std::uint64_t{num_rows} + kBlockRows - 1) / kBlockRows);
}

// Rows of block `block_id` that lie inside the universe.
std::uint32_t rows_in_block(std::uint32_t block_id, std::uint32_t num_rows) {
  // block_id must be below num_blocks_of(num_rows), or the subtraction below wraps. Block 1 of
  // 65537 rows has a single row.
  const std::uint64_t start = std::uint64_t{block_id} * kBlockRows;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(kBlockRows, num_rows - start));
}

}  // namespace

// i must be below meta.num_vals; nothing is checked here.
std::uint16_t OptionalIndex::sparse_value(const BlockMeta& meta, std::uint32_t i) const {
  return load_u16(block_data_.data() + meta.start_byte_offset + 2 * i);
}

// A mini-block is 8 bytes of bits, one per row, followed by its 2-byte rank.
std::uint64_t OptionalIndex::mini_block_bits(const BlockMeta& meta, std::uint32_t m) const {
  return load_u64(block_data_.data() + meta.start_byte_offset + kMiniBlockBytes * m);
}

// The number of present rows in the block before mini-block m, so it is 0 for the first.
std::uint16_t OptionalIndex::mini_block_rank(const BlockMeta& meta, std::uint32_t m) const {
  return load_u16(block_data_.data() + meta.start_byte_offset + kMiniBlockBytes * m + 8);
}

// Returns how many present rows of the block lie below x, and whether x itself is present.
std::pair<std::uint32_t, bool> OptionalIndex::rank_in_block(const BlockMeta& meta,
                                                            std::uint32_t x) const {
  if (meta.block_variant == BlockVariant::kSparse) {
    // Finds the first value that is at least x. In {3, 7, 9}, x = 7 gives (1, true) and x = 8
    // gives (2, false).
    std::uint32_t lo = 0, hi = meta.num_vals;
    while (lo < hi) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      if (sparse_value(meta, mid) < x) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return {lo, lo < meta.num_vals && sparse_value(meta, lo) == x};
  }
  // The upper bits of x pick the mini-block and the lower 6 the bit: x = 130 is bit 2 of
  // mini-block 2.
  const std::uint32_t m = x >> 6;
  const std::uint32_t bit = x & 63;
  const std::uint64_t bits = mini_block_bits(meta, m);
  // Keeps the bits below x. Bit 0 is handled apart because shifting a 64-bit word by 64 is
  // undefined.
  const std::uint64_t below = bit == 0 ? 0 : bits & (~std::uint64_t{0} >> (64 - bit));
  return {mini_block_rank(meta, m) + static_cast<std::uint32_t>(std::popcount(below)),
          ((bits >> bit) & 1) != 0};
}

// The reverse of rank_in_block: the row, relative to the block, of its k-th present row counted
// from 0. k must be below the block's number of present rows.
std::uint32_t OptionalIndex::select_in_block(const BlockMeta& meta, std::uint32_t k) const {
  if (meta.block_variant == BlockVariant::kSparse) return sparse_value(meta, k);
  // The last mini-block whose rank is at most k holds the row.
  std::uint32_t lo = 0, hi = kMiniBlocks;
  // Mini-block `lo` has a rank of at most k throughout, which holds at the start because the first
  // rank is 0. An empty mini-block shares its rank with the next one, so taking the last match
  // steps over it.
  while (hi - lo > 1) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (mini_block_rank(meta, mid) <= k) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return 64 * lo + nth_set_bit(mini_block_bits(meta, lo), k - mini_block_rank(meta, lo));
}

// The last block, from `first` on, with at most `rank` present rows before it. Blocks without rows
// repeat the count of the one that follows: for counts {0, 2, 2} rank 2 lies in block 2, not in
// the empty block 1.
std::uint32_t OptionalIndex::find_block(std::uint32_t rank, std::uint32_t first) const {
  const std::vector<BlockMeta>& metas = *block_metas_;
  const auto after = std::upper_bound(
      metas.begin() + first, metas.end(), rank,
      [](std::uint32_t r, const BlockMeta& meta) { return r < meta.non_null_rows_before_block; });
  const auto index = static_cast<std::uint32_t>(after - metas.begin());
  return index == first ? first : index - 1;
}

// Counts the present rows below `row`, which need not be present itself.
std::uint32_t OptionalIndex::rank(std::uint32_t row) const {
  // Also keeps the block lookup below in bounds; any row past the end has all present rows before
  // it.
  if (row >= num_docs_) return num_non_null_docs_;
  const BlockMeta& meta = (*block_metas_)[row >> 16];
  return meta.non_null_rows_before_block + rank_in_block(meta, row & 0xFFFF).first;
}

std::optional<std::uint32_t> OptionalIndex::rank_if_exists(std::uint32_t row) const {
  const std::uint32_t block = row >> 16;
  // Testing the block is enough: open() refuses present rows beyond the last one, so such a row in
  // the last block is found absent.
  if (block >= block_metas_->size()) return std::nullopt;
  const BlockMeta& meta = (*block_metas_)[block];
  const auto [in_block, present] = rank_in_block(meta, row & 0xFFFF);
  if (!present) return std::nullopt;
  return meta.non_null_rows_before_block + in_block;
}

bool OptionalIndex::contains(std::uint32_t row) const {
  const std::uint32_t block = row >> 16;
  if (block >= block_metas_->size()) return false;
  return rank_in_block((*block_metas_)[block], row & 0xFFFF).second;
}

// Searches all blocks on every call, unlike the cursor, so ranks may come in any order.
std::uint32_t OptionalIndex::select(std::uint32_t rank) const {
  VX_INVARIANT(rank < num_non_null_docs_, "select of a rank past the present rows");
  const std::uint32_t block = find_block(rank, 0);
  const BlockMeta& meta = (*block_metas_)[block];
  return block * kBlockRows + select_in_block(meta, rank - meta.non_null_rows_before_block);
}

OptionalIndexSelectCursor OptionalIndex::select_cursor() const {
  return OptionalIndexSelectCursor(this);
}

OptionalIndexDocIter OptionalIndex::iter_docs() const { return OptionalIndexDocIter(this); }

// The search starts at the current block, so the cursor can move forward but never back.
void OptionalIndexSelectCursor::search_and_load_block(std::uint32_t rank) {
  const std::vector<BlockMeta>& metas = *index_->block_metas_;
  current_block_id_ = index_->find_block(rank, current_block_id_);
  // The first rank of the next block. The last block gets the u32 maximum, which no valid rank
  // reaches, so no further search takes place there.
  current_block_end_rank_ = current_block_id_ + 1 < metas.size()
                                ? metas[current_block_id_ + 1].non_null_rows_before_block
                                : std::numeric_limits<std::uint32_t>::max();
  block_doc_idx_start_ = current_block_id_ * kBlockRows;
  // Despite its name the field holds the number of present rows before the block.
  num_null_rows_before_block_ = metas[current_block_id_].non_null_rows_before_block;
  // Mini-block positions belong to one block, so the walk in select() restarts.
  mini_block_ = 0;
}

// Ranks must not decrease from call to call, since neither the block nor the mini-block ever steps
// back; repeating a rank is fine.
std::uint32_t OptionalIndexSelectCursor::select(std::uint32_t rank) {
  VX_INVARIANT(rank < index_->num_non_null_docs_, "select of a rank past the present rows");
  if (rank >= current_block_end_rank_) search_and_load_block(rank);
  const BlockMeta& meta = (*index_->block_metas_)[current_block_id_];
  const std::uint32_t k = rank - num_null_rows_before_block_;
  if (meta.block_variant == BlockVariant::kSparse) {
    return block_doc_idx_start_ + index_->sparse_value(meta, k);
  }
  // Walks on from the last mini-block used, so a run of rising ranks passes over each one at most
  // once per block. It stops at the last one whose rank is at most k, as select_in_block does.
  while (mini_block_ + 1 < kMiniBlocks && index_->mini_block_rank(meta, mini_block_ + 1) <= k) {
    ++mini_block_;
  }
  const std::uint32_t bit = nth_set_bit(index_->mini_block_bits(meta, mini_block_),
                                        k - index_->mini_block_rank(meta, mini_block_));
  return block_doc_idx_start_ + 64 * mini_block_ + bit;
}

io::Result<OptionalIndex> OptionalIndex::open(OwnedBytes bytes) {
  VX_ASSIGN_OR_RETURN(const std::uint64_t num_rows_vint, VInt::deserialize(bytes));
  if (num_rows_vint > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(invalid(fmt::format("optional index over {} rows", num_rows_vint)));
  }
  const auto num_rows = static_cast<std::uint32_t>(num_rows_vint);
  if (bytes.len() < 2) return std::unexpected(invalid("optional index without its block count"));
  // The number of metas sits at the very end, so the layout is worked out backwards from there.
  const std::size_t num_metas = load_u16(bytes.data() + bytes.len() - 2);
  // Must come before the subtraction below, which would wrap if the metas did not fit.
  if (bytes.len() - 2 < 4 * num_metas) {
    return std::unexpected(invalid(fmt::format(
        "{} block metas do not fit the {} bytes of the optional index", num_metas, bytes.len())));
  }
  const std::size_t data_len = bytes.len() - 2 - 4 * num_metas;
  const std::uint8_t* metas_bytes = bytes.data() + data_len;
  const std::uint32_t num_blocks = num_blocks_of(num_rows);

  auto metas = std::make_shared<std::vector<BlockMeta>>();
  metas->reserve(num_blocks);
  std::uint32_t rows_so_far = 0;
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < num_metas; ++i) {
    const std::uint32_t block_id = load_u16(metas_bytes + 4 * i);
    // Stored as count minus 1 so that a block with all 65536 rows fits a u16. A stored block is
    // therefore never empty.
    const std::uint32_t count = std::uint32_t{load_u16(metas_bytes + 4 * i + 2)} + 1;
    // metas->size() is the lowest id still allowed, so this refuses repeated and descending ids as
    // well.
    if (block_id < metas->size() || block_id >= num_blocks) {
      return std::unexpected(invalid(fmt::format(
          "block id {} out of order or past the {} blocks of the optional index", block_id,
          num_blocks)));
    }
    // Blocks without rows are not stored. Empty entries take their place so that the vector can be
    // indexed by block id.
    while (metas->size() < block_id) {
      metas->push_back(BlockMeta{BlockVariant::kSparse, 0, rows_so_far,
                                 static_cast<std::uint32_t>(offset)});
    }
    // The variant is not stored but follows from the count. The writer uses the same threshold,
    // and changing it would misread existing data.
    const bool sparse = count < kDenseBlockThreshold;
    const std::uint64_t extent = sparse ? 2 * std::uint64_t{count} : kDenseBlockBytes;
    // Guarantees that the content check further down reads inside the block data, and that
    // rows_so_far cannot exceed num_rows.
    if (offset + extent > data_len || count > rows_in_block(block_id, num_rows)) {
      return std::unexpected(invalid(fmt::format(
          "block {} of {} rows lies outside the {} bytes of block data", block_id, count, data_len)));
    }
    // A dense block may hold 65536 rows, too many for the u16, so its num_vals stays 0 and its
    // count is derived from the neighbouring metas.
    metas->push_back(BlockMeta{sparse ? BlockVariant::kSparse : BlockVariant::kDense,
                               static_cast<std::uint16_t>(sparse ? count : 0), rows_so_far,
                               static_cast<std::uint32_t>(offset)});
    rows_so_far += count;
    offset += extent;
  }
  // Leftover bytes mean that the metas and the data disagree.
  if (offset != data_len) {
    return std::unexpected(invalid(fmt::format(
        "optional index blocks take {} bytes but {} bytes of block data are stored", offset,
        data_len)));
  }
  while (metas->size() < num_blocks) {
    metas->push_back(BlockMeta{BlockVariant::kSparse, 0, rows_so_far,
                               static_cast<std::uint32_t>(offset)});
  }

  OptionalIndex index;
  index.block_data_ = bytes.slice(0, data_len);
  index.num_docs_ = num_rows;
  index.num_non_null_docs_ = rows_so_far;
  // Every lookup trusts the blocks' content: check it once, so that ranks and selects stay
  // inside the universe whatever the bytes hold.
  for (std::uint32_t b = 0; b < metas->size(); ++b) {
    const BlockMeta& meta = (*metas)[b];
    const std::uint32_t limit = rows_in_block(b, num_rows);
    // The distance to the next block's running count, or to the total for the last block.
    const std::uint32_t count = (b + 1 < metas->size() ? (*metas)[b + 1].non_null_rows_before_block
                                                       : rows_so_far) -
                                meta.non_null_rows_before_block;
    if (meta.block_variant == BlockVariant::kSparse) {
      for (std::uint32_t i = 0; i < meta.num_vals; ++i) {
        const std::uint32_t value = index.sparse_value(meta, i);
        // Values must rise strictly, since the binary search depends on it and a duplicate would
        // count a row twice.
        if (value >= limit || (i > 0 && value <= index.sparse_value(meta, i - 1))) {
          return std::unexpected(invalid(fmt::format(
              "sparse block {} holds row {} out of order or past its {} rows", b, value, limit)));
        }
      }
      continue;
    }
    std::uint32_t running = 0;
    for (std::uint32_t m = 0; m < kMiniBlocks; ++m) {
      std::uint64_t bits = index.mini_block_bits(meta, m);
      const std::uint32_t first = 64 * m;
      // Clears the bits past the block's end, so a difference from the stored word below reveals
      // rows outside the universe. With 70 rows, mini-block 1 shifts by 58 and keeps 6 bits, for
      // rows 64 to 69.
      if (first + 64 > limit) bits &= first >= limit ? 0 : ~std::uint64_t{0} >> (first + 64 - limit);
      // The stored rank must equal the bits counted so far, because lookups add it without
      // recounting.
      if (index.mini_block_rank(meta, m) != running || bits != index.mini_block_bits(meta, m)) {
        return std::unexpected(invalid(fmt::format(
            "dense block {} has a wrong rank or rows past its end at mini-block {}", b, m)));
      }
      running += static_cast<std::uint32_t>(std::popcount(bits));
    }
    if (running != count) {
      return std::unexpected(invalid(fmt::format(
          "dense block {} holds {} rows but its meta counts {}", b, running, count)));
    }
  }
  index.block_metas_ = std::move(metas);
  return index;
}

// Writes in a single pass and buffers only one block of rows at a time, plus the metas, which have
// to follow all block data. Returns the number of bytes written, including the row count in front.
io::Result<std::uint32_t> serialize_optional_index(const SerializableOptionalIndex& index,
                                                   Write& writer) {
  CountingWriter<Write*> out(&writer);
  VX_RETURN_IF_ERROR(VInt::serialize(index.num_rows, out));
  std::vector<std::pair<std::uint16_t, std::uint16_t>> metas;
  std::vector<std::uint16_t> block;
  std::uint32_t current_block = 0;
  std::vector<std::uint8_t> body;

  auto write_block = [&]() -> io::Result<void> {
    // Reached when the first row lies beyond block 0, or when there are no rows; no meta is
    // recorded then.
    if (block.empty()) return {};
    body.clear();
    if (block.size() < kDenseBlockThreshold) {
      for (std::uint16_t value : block) {
        body.push_back(static_cast<std::uint8_t>(value));
        body.push_back(static_cast<std::uint8_t>(value >> 8));
      }
    } else {
      std::vector<std::uint64_t> bits(kMiniBlocks, 0);
      for (std::uint16_t value : block) bits[value >> 6] |= std::uint64_t{1} << (value & 63);
      std::uint32_t rank = 0;
      body.reserve(kDenseBlockBytes);
      for (std::uint64_t word : bits) {
        for (int i = 0; i < 8; ++i) body.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
        // The rank is written before this word's bits are added, so it covers the earlier words
        // only. At most it is 1023 * 64 = 65472, which fits a u16.
        body.push_back(static_cast<std::uint8_t>(rank));
        body.push_back(static_cast<std::uint8_t>(rank >> 8));
        rank += static_cast<std::uint32_t>(std::popcount(word));
      }
    }
    VX_RETURN_IF_ERROR(out.write_all(body));
    metas.emplace_back(static_cast<std::uint16_t>(current_block),
                       static_cast<std::uint16_t>(block.size() - 1));
    block.clear();
    return {};
  };

  auto rows = index.non_null_row_ids->boxed_iter();
  std::optional<std::uint32_t> previous;
  while (auto row = rows->next()) {
    // Strict order is needed because a block is written as soon as a row of another block arrives
    // and cannot be reopened.
    VX_INVARIANT((!previous || *row > *previous) && *row < index.num_rows,
                 fmt::format("optional index row {} out of order or past {} rows", *row,
                             index.num_rows));
    previous = row;
    const std::uint32_t block_id = *row >> 16;
    if (block_id != current_block) {
      VX_RETURN_IF_ERROR(write_block());
      current_block = block_id;
    }
    block.push_back(static_cast<std::uint16_t>(*row & 0xFFFF));
  }
  // No later row triggers the write of the last block.
  VX_RETURN_IF_ERROR(write_block());
  VX_INVARIANT(metas.size() <= 0xFFFF, "more block metas than a u16 counts");
  for (const auto& [block_id, count_minus_one] : metas) {
    // The block id goes in the low half and the count minus 1 in the high half, matching the two
    // u16 that open() loads from each meta.
    VX_RETURN_IF_ERROR(binary_serialize(std::uint32_t{block_id} | (std::uint32_t{count_minus_one} << 16), out));
  }
  const std::uint8_t count[2] = {static_cast<std::uint8_t>(metas.size()),
                                 static_cast<std::uint8_t>(metas.size() >> 8)};
  VX_RETURN_IF_ERROR(out.write_all(count));
  return static_cast<std::uint32_t>(out.written_bytes());
}

// Goes through the writer and open(), so an index built for a test passes the same checks as a
// stored one. The rows must be strictly ascending and below num_rows.
OptionalIndex OptionalIndex::for_test(std::uint32_t num_rows, const std::vector<std::uint32_t>& rows) {
  VecWrite out;
  const SerializableOptionalIndex serializable{
      std::make_shared<const SpanIterable<std::uint32_t>>(rows), num_rows};
  VX_INVARIANT(serialize_optional_index(serializable, out).has_value(), "writing into memory");
  auto index = open(OwnedBytes::from_vec(std::move(out).into_bytes()));
  VX_INVARIANT(index.has_value(), "an optional index written here reads back");
  return std::move(*index);
}

}  // namespace quarnel::columnar
