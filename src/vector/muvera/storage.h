// Multi-vector token storage: every stored token in one flat float list and
// one (first token, token count) entry per record slot, with its two byte
// strings. No lock of its own: writers hold the store lock exclusively,
// readers share it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "src/util/error.h"
#include "src/vector/muvera/encoder.h"

namespace vorbix {

class MultiVecStorage {
 public:
  struct Offset {
    uint32_t first_token = 0;
    uint16_t token_count = 0;

    friend bool operator==(const Offset&, const Offset&) = default;
  };

  explicit MultiVecStorage(uint64_t dim) : dim_(dim) {}

  // The limits an add must pass, checked before the store changes anything:
  // "Multi-vector slot overflow (>4B docs)", "Multi-vector offset overflow",
  // "Token count overflow (>65K tokens per doc)".
  [[nodiscard]] util::Result<void> check_add(std::size_t token_count) const;
  // Appends the tokens (each of `dim` floats) and one entry; returns the
  // entry's index, which is the record slot it belongs to.
  [[nodiscard]] util::Result<uint64_t> add(std::span<const TokenView> tokens);

  // Brings the entries up to the record table's `slot_count` with empty
  // (0, 0) entries, so that the next add lands on the next slot: records that
  // reached the table without tokens (restored from the log, merged, lost
  // token bytes) keep every later slot in line. An entry count above
  // `slot_count` is refused with the slot-mismatch text, before any change.
  [[nodiscard]] util::Result<void> align_to(uint64_t slot_count);

  // Nothing beyond the entries; otherwise the slot's tokens (possibly none).
  // An entry reaching past the stored floats, as damaged bytes could hold,
  // gives an empty list: nothing is ever read past the floats. Callers treat
  // an empty list as "no tokens". Views are valid until the next change.
  std::optional<std::vector<TokenView>> get_tokens(uint32_t slot) const;

  // Renumbers for compaction: entry new = old entry's tokens, packed in new
  // slot order; slots without a kept entry get (0, 0).
  void compact(const std::unordered_map<uint32_t, uint32_t>& remap);

  // Byte layout: doc/multi-vector-storage.md.
  // f32 LE floats; 6-byte entries (u32 LE first token, u16 LE count).
  std::vector<uint8_t> vectors_to_bytes() const;
  std::vector<uint8_t> offsets_to_bytes() const;
  // The same two byte strings without writing them: the stored floats themselves, and the
  // offsets' byte form, kept as entries are added. Valid until the next change.
  std::span<const uint8_t> vector_bytes() const;
  const std::vector<uint8_t>& offset_bytes() const { return offset_bytes_; }
  // Checks, in order: "Vector bytes not aligned to f32", "Offset bytes not
  // aligned to (u32, u16)", "Vector count {} not divisible by dimension {}".
  [[nodiscard]] static util::Result<MultiVecStorage> from_bytes(std::span<const uint8_t> vectors,
                                                                std::span<const uint8_t> offsets,
                                                                uint64_t dim);

  uint64_t dim() const { return dim_; }
  std::size_t entry_count() const { return offsets_.size(); }
  const std::vector<float>& vectors() const { return vectors_; }
  const std::vector<Offset>& offsets() const { return offsets_; }

  friend bool operator==(const MultiVecStorage&, const MultiVecStorage&) = default;

 private:
  // The floats of an entry, or nothing when they lie past the stored floats.
  std::optional<std::span<const float>> entry_floats(const Offset& entry) const;

  // Rewrites offset_bytes_ from offsets_.
  void rewrite_offset_bytes();

  std::vector<float> vectors_;
  std::vector<Offset> offsets_;
  std::vector<uint8_t> offset_bytes_;  // offsets_to_bytes() of offsets_, always
  uint64_t dim_ = 0;
};

}  // namespace vorbix
