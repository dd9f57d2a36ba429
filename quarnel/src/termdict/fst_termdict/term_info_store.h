// The term info store: each term's TermInfo by ordinal, in blocks of 256. A block's first info is
// stored whole in a 39-byte block meta; the others as bit-packed differences from it, with
// per-block widths, so that a lookup reads one meta and at most five 8-byte words.
// Layout: doc/term-info-store.md. The writer belongs to one thread; an opened store is immutable,
// shares the file's bytes and may be read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quarnel/common/io_error.h"
#include "quarnel/common/owned_bytes.h"
#include "quarnel/common/write.h"
#include "quarnel/src/termdict/term_info.h"

namespace quarnel {

inline constexpr std::size_t kTermInfoBlockLen = 256;
inline constexpr std::size_t kTermInfoBlockMetaLen = 39;

class TermInfoStoreWriter {
 public:
  TermInfoStoreWriter();

  // Appends the next ordinal's info; a full block is flushed. Ranges never end before they
  // start, and start where the previous term's ranges end (so a block of 256 spans less than
  // 2^40 bytes and its widths stay below 56). A range longer than 4,294,967,295 bytes cannot be
  // stored: the call fails (kind other) and the info is not added.
  [[nodiscard]] io::Result<void> write_term_info(const TermInfo& term_info);
  // Writes the buffered block's meta and bit area (nothing when empty).
  void flush_block();
  // Writes the store section (u64 meta length, u64 term count, the metas, the bit areas) and
  // returns its length: 16 + metas + bit bytes.
  [[nodiscard]] io::Result<std::uint64_t> serialize(Write& output);

  std::uint64_t num_terms() const { return num_terms_; }

 private:
  std::vector<std::uint8_t> buffer_block_metas_;
  VecWrite buffer_term_infos_;
  std::vector<TermInfo> term_infos_;
  std::uint64_t num_terms_ = 0;
};

class TermInfoStore {
 public:
  // Opens a store section. Refused (invalid data): fewer than 16 bytes, a meta length beyond the
  // bytes, or one other than 39 bytes per block of 256 terms.
  [[nodiscard]] static io::Result<TermInfoStore> open(OwnedBytes data);

  std::size_t num_terms() const { return num_terms_; }

  // The info of ordinal `ord`. Fails (invalid data) instead of reading for an ordinal at or
  // beyond num_terms(), a block whose bits start past the bit area, widths beyond the format's
  // (56 for ranges, 32 for doc_freq), and ranges that end before they start or overflow.
  [[nodiscard]] io::Result<TermInfo> get(std::uint64_t ord) const;

 private:
  TermInfoStore(OwnedBytes block_meta_bytes, OwnedBytes term_info_bytes, std::size_t num_terms)
      : block_meta_bytes_(std::move(block_meta_bytes)),
        term_info_bytes_(std::move(term_info_bytes)),
        num_terms_(num_terms) {}

  OwnedBytes block_meta_bytes_;
  OwnedBytes term_info_bytes_;
  std::size_t num_terms_ = 0;
};

}  // namespace quarnel
