// sstable::Dictionary: opening, key and ordinal lookups, and block access.
#include "quarnel/sstable/dictionary.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace quarnel::sstable {

namespace {

// Answers key and ordinal lookups by asking the index for one block and scanning that block's
// entries from its start. Opening reads the footer and the index area but leaves the blocks
// unread, so damage inside a block shows up only when a lookup reaches it. Block addresses come
// from the index and are checked against the block area before bytes are read. Ordinals are
// counted from the block's first ordinal, one per entry.
std::uint64_t read_le(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= static_cast<std::uint64_t>(bytes[at + i]) << (8 * i);
  return value;
}

io::Error corruption() { return io::Error::invalid_data("SSTable corruption"); }

io::Error damaged(const std::string& what) {
  return io::Error::invalid_data("SSTable corruption: " + what);
}

}  // namespace

io::Result<Dictionary> Dictionary::open(const FileSlice& file, ValueKind kind) {
  if (file.len() < kFooterLen) return std::unexpected(io::Error::unexpected_eof());
  auto [body, footer_slice] = file.split_from_end(kFooterLen);
  VX_ASSIGN_OR_RETURN(const OwnedBytes footer, footer_slice.read_bytes());
  const std::uint64_t index_offset = read_le(footer.as_slice(), 0, 8);
  const std::uint64_t num_terms = read_le(footer.as_slice(), 8, 8);
  const auto version = static_cast<std::uint32_t>(read_le(footer.as_slice(), 16, 4));
  if (version != 2 && version != 3) {
    return std::unexpected(io::Error::other(
        fmt::format("Unsupported sstable version, expected one of [2, 3], found {}", version)));
  }
  // Checked before slicing, since both the block area and the index area are cut at this offset.
  if (index_offset > body.len()) {
    return std::unexpected(io::Error::invalid_data(fmt::format(
        "sstable index offset {} lies past the {} bytes before the footer", index_offset, body.len())));
  }
  FileSlice sstable_slice = body.slice_to(static_cast<std::size_t>(index_offset));
  VX_ASSIGN_OR_RETURN(const OwnedBytes area, body.slice_from(static_cast<std::size_t>(index_offset)).read_bytes());
  std::optional<SSTableIndex> index;
  if (version == 2) {
    auto v2 = SSTableIndexV2::load(area);
    if (!v2) return std::unexpected(corruption());
    index.emplace(std::move(*v2));
  } else {
    // Without this check, area.len() - 8 below would wrap.
    if (area.len() < 8) {
      return std::unexpected(io::Error::invalid_data(fmt::format(
          "version-3 sstable index area of {} bytes has no room for its FST length", area.len())));
    }
    const auto [index_bytes, store_offset_bytes] = area.split(area.len() - 8);
    const std::uint64_t store_offset = read_le(store_offset_bytes.as_slice(), 0, 8);
    if (store_offset == 0) {
      // A zero here means there is no index to load: one address, starting at ordinal 0, spans the
      // whole block area, and lookups scan it from the start.
      index.emplace(SSTableIndexV3Empty{BlockAddr{0, 0, index_offset}});
    } else {
      auto v3 = SSTableIndexV3::load(index_bytes, store_offset);
      if (!v3) return std::unexpected(corruption());
      index.emplace(std::move(*v3));
    }
  }
  return Dictionary(std::move(sstable_slice), std::make_shared<const SSTableIndex>(std::move(*index)),
                    num_terms, kind);
}

// Opens a reader confined to the given address. The start is compared with the end as well as the
// end with the area, because a reversed range could otherwise pass.
io::Result<DeltaReader> Dictionary::sstable_delta_reader_block(const BlockAddr& addr) const {
  if (addr.byte_range_start > addr.byte_range_end || addr.byte_range_end > sstable_slice_.len()) {
    return std::unexpected(damaged(fmt::format("block [{}, {}) lies outside the {} bytes of blocks",
                                               addr.byte_range_start, addr.byte_range_end,
                                               sstable_slice_.len())));
  }
  VX_ASSIGN_OR_RETURN(OwnedBytes bytes,
                      sstable_slice_.read_bytes_slice(ByteRange{static_cast<std::size_t>(addr.byte_range_start),
                                                                static_cast<std::size_t>(addr.byte_range_end)}));
  return DeltaReader(std::move(bytes), kind_);
}

// Reads a run of neighbouring blocks as one piece, from the start of first_block to the end of
// last_block. A missing side extends to that edge of the block area. A run that is empty or
// reversed, but inside the area, gives empty bytes and no error.
io::Result<OwnedBytes> Dictionary::file_slice_for_range(std::optional<std::uint64_t> first_block,
                                                        std::optional<std::uint64_t> last_block) const {
  std::uint64_t start = 0;
  std::uint64_t end = sstable_slice_.len();
  if (first_block) {
    const auto addr = sstable_index_->get_block(*first_block);
    if (!addr) return std::unexpected(damaged(fmt::format("block {} does not decode", *first_block)));
    start = addr->byte_range_start;
  }
  if (last_block) {
    const auto addr = sstable_index_->get_block(*last_block);
    if (!addr) return std::unexpected(damaged(fmt::format("block {} does not decode", *last_block)));
    end = addr->byte_range_end;
  }
  if (end > sstable_slice_.len() || start > sstable_slice_.len()) {
    return std::unexpected(damaged(fmt::format("blocks [{}, {}) lie past the {} bytes of blocks", start,
                                               end, sstable_slice_.len())));
  }
  if (start >= end) return OwnedBytes();
  return sstable_slice_.read_bytes_slice(
      ByteRange{static_cast<std::size_t>(start), static_cast<std::size_t>(end)});
}

// Finds the key without rebuilding any entry, tracking only how many leading bytes the last entry
// shares with it. For "abd" over ab, abc, abd: ab matches 2 bytes; abc keeps 2 and its c is below
// d; abd keeps 2 and matches the third byte, giving an exact hit at first ordinal + 2.
io::Result<TermOrdHit> Dictionary::term_ord_or_next(std::span<const std::uint8_t> key) const {
  VX_ASSIGN_OR_RETURN(const std::optional<BlockAddr> addr, sstable_index_->get_block_with_key(key));
  // With no block for the key, the result is the largest 64-bit value, not the term count, so
  // callers must not take it for the ordinal of a stored term.
  if (!addr) return TermOrdHit::next(std::numeric_limits<std::uint64_t>::max());
  VX_ASSIGN_OR_RETURN(DeltaReader reader, sstable_delta_reader_block(*addr));
  std::uint64_t ordinal = addr->first_ordinal;
  // The length of the prefix that the previous entry shares with the key.
  std::size_t ok_bytes = 0;
  while (true) {
    VX_ASSIGN_OR_RETURN(const bool advanced, reader.advance());
    if (!advanced) break;
    const std::size_t keep_len = reader.common_prefix_len();
    if (keep_len > ok_bytes) {
      // It keeps the byte where the previous entry fell below the key: still below.
      ++ordinal;
      continue;
    }
    // The entry changes a byte that the previous entry had in common with the key. As keys rise,
    // the new byte is larger, so this is the first entry above the key: for "abcd", abd after abc
    // keeps 2 of 3 matched bytes.
    if (keep_len < ok_bytes) return TermOrdHit::next(ordinal);
    const std::span<const std::uint8_t> suffix = reader.suffix();
    // ok_bytes is below key.size() here unless the key is empty, as a full match returns at once;
    // the subtraction cannot wrap.
    const std::size_t n = std::min(suffix.size(), key.size() - ok_bytes);
    std::size_t i = 0;
    while (i < n && suffix[i] == key[ok_bytes + i]) ++i;
    if (i < n) {
      if (suffix[i] > key[ok_bytes + i]) return TermOrdHit::next(ordinal);
      ok_bytes += i;
      ++ordinal;
      continue;
    }
    ok_bytes += i;
    // The whole key is matched. An entry of the same length is the key itself; a longer one
    // extends it and is the next term.
    if (ok_bytes == key.size()) {
      return keep_len + suffix.size() == key.size() ? TermOrdHit::exact(ordinal) : TermOrdHit::next(ordinal);
    }
    // The entry is a proper prefix of the key and so sorts below it.
    ++ordinal;
  }
  // Every entry of the block was below the key, so ordinal is now one past the block's last.
  return TermOrdHit::next(ordinal);
}

// An exact hit keeps the kind of its bound. A missing key falls between two terms, so its kind no
// longer matters: if the next term is 5, a lower bound becomes included 5 and an upper bound
// excluded 5.
io::Result<std::pair<Bound<std::uint64_t>, Bound<std::uint64_t>>> Dictionary::term_bounds_to_ord(
    const KeyBound& lower, const KeyBound& upper) const {
  const auto map = [&](const KeyBound& bound, bool is_lower) -> io::Result<Bound<std::uint64_t>> {
    if (bound.is_unbounded()) return Bound<std::uint64_t>::unbounded();
    VX_ASSIGN_OR_RETURN(const TermOrdHit hit, term_ord_or_next(*bound.value()));
    if (hit.kind == TermOrdHit::Kind::kExact) return Bound<std::uint64_t>::of_kind(bound.kind(), hit.ordinal);
    return is_lower ? Bound<std::uint64_t>::included(hit.ordinal) : Bound<std::uint64_t>::excluded(hit.ordinal);
  };
  VX_ASSIGN_OR_RETURN(Bound<std::uint64_t> low, map(lower, true));
  VX_ASSIGN_OR_RETURN(Bound<std::uint64_t> high, map(upper, false));
  return std::pair{std::move(low), std::move(high)};
}

io::Result<BlockAddr> Dictionary::block_of_ord(std::uint64_t ordinal) const {
  const std::optional<std::uint64_t> block = sstable_index_->locate_with_ord(ordinal);
  if (!block) return std::unexpected(damaged(fmt::format("no block holds ordinal {}", ordinal)));
  const std::optional<BlockAddr> addr = sstable_index_->get_block(*block);
  // Callers count up from first_ordinal. If it lay above the wanted ordinal, ord_to_term() would
  // run no step and return an empty key as found.
  if (!addr || addr->first_ordinal > ordinal) {
    return std::unexpected(damaged(fmt::format("block {} does not hold ordinal {}", *block, ordinal)));
  }
  return *addr;
}

// Replays the block from its first entry, since each key is stored relative to the one before.
// After an error, out may hold a partly built key.
io::Result<bool> Dictionary::ord_to_term(std::uint64_t ordinal, std::vector<std::uint8_t>& out) const {
  if (ordinal >= num_terms_) return false;
  VX_ASSIGN_OR_RETURN(const BlockAddr addr, block_of_ord(ordinal));
  VX_ASSIGN_OR_RETURN(DeltaReader reader, sstable_delta_reader_block(addr));
  // The key is rebuilt in place: each entry overwrites the bytes after its kept prefix.
  std::size_t len = 0;
  for (std::uint64_t i = addr.first_ordinal; i <= ordinal; ++i) {
    VX_ASSIGN_OR_RETURN(const bool advanced, reader.advance());
    if (!advanced) return std::unexpected(damaged(fmt::format("its block ends before ordinal {}", ordinal)));
    // The minimum of 8 covers the whole-word copy in write_suffix_into(): keeping 2 and adding 1
    // needs room for 10 bytes, though the key has 3. The final resize drops the surplus.
    const std::size_t room = reader.common_prefix_len() + std::max<std::size_t>(reader.suffix().size(), 8);
    if (out.size() < room) out.resize(std::max(room, 2 * out.size()));
    len = reader.write_suffix_into(out.data());
  }
  out.resize(len);
  return true;
}

// Rising ordinals in one block share a single pass over it. An ordinal past the last term returns
// false, but the callback has already run for those before it.
io::Result<bool> Dictionary::sorted_ords_to_term_cb(
    std::span<const std::uint64_t> ordinals,
    const std::function<void(std::span<const std::uint8_t>)>& callback) const {
  std::optional<DeltaReader> reader;
  std::optional<std::uint64_t> block;
  std::uint64_t next_ordinal = 0;  // of the entry the reader yields next
  std::vector<std::uint8_t> key;
  for (const std::uint64_t ordinal : ordinals) {
    if (ordinal >= num_terms_) return false;
    const std::optional<std::uint64_t> holder = sstable_index_->locate_with_ord(ordinal);
    // A reader only moves forward, so a repeated or smaller ordinal reopens the block: after
    // ordinal 5, next_ordinal is 6, and a second 5 starts again.
    if (!reader || holder != block || ordinal < next_ordinal) {
      VX_ASSIGN_OR_RETURN(const BlockAddr addr, block_of_ord(ordinal));
      VX_ASSIGN_OR_RETURN(DeltaReader opened, sstable_delta_reader_block(addr));
      reader.emplace(std::move(opened));
      block = holder;
      next_ordinal = addr.first_ordinal;
      key.clear();
    }
    while (next_ordinal <= ordinal) {
      VX_ASSIGN_OR_RETURN(const bool advanced, reader->advance());
      if (!advanced) return std::unexpected(damaged(fmt::format("its block ends before ordinal {}", ordinal)));
      key.resize(reader->common_prefix_len());
      key.insert(key.end(), reader->suffix().begin(), reader->suffix().end());
      ++next_ordinal;
    }
    // The span points into a buffer that the next ordinal overwrites, so the callback must copy
    // what it wants to keep.
    callback(key);
  }
  return true;
}

// Turns the prefix into a half-open key range by raising its last byte that is not 0xFF: "ab" ends
// before "ac", and 61 FF ends before 62. An empty or all-0xFF prefix has no such byte, so the
// range stays open above.
StreamerBuilder Dictionary::prefix_range(std::span<const std::uint8_t> prefix) const {
  StreamerBuilder builder(*this);
  builder.ge(prefix);
  std::vector<std::uint8_t> upper(prefix.begin(), prefix.end());
  while (!upper.empty() && upper.back() == 0xFF) upper.pop_back();
  if (!upper.empty()) {
    ++upper.back();
    builder.lt(upper);
  }
  return builder;
}

}  // namespace quarnel::sstable
