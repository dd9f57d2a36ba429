// The record table's metadata, one entry per slot, held as each value's compact JSON text
// (json_dump's form, the storage file's form too) in chunked byte arenas, and the read view of
// one entry. A parsed tree costs a few hundred heap bytes for a two-key object; its text costs
// its length plus twelve bytes. Not thread-safe for writes; concurrent const use is safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/util/json.h"

namespace vorbix {

// One slot's metadata as stored: absent, a compact JSON text, or (for a value json_dump refuses:
// bad UTF-8, nesting too deep) the tree itself, so that such a value still reads back and still
// fails where it is written out. Valid until the table changes.
class StoredMetadata {
 public:
  StoredMetadata() = default;  // no metadata
  static StoredMetadata of_text(std::string_view text) { return StoredMetadata(text, nullptr); }
  static StoredMetadata of_tree(const util::Json* tree) { return StoredMetadata({}, tree); }

  bool has_value() const { return present_; }
  explicit operator bool() const { return present_; }
  // The compact text; null when absent or held as a tree.
  std::optional<std::string_view> text() const {
    if (!present_ || tree_ != nullptr) return std::nullopt;
    return text_;
  }
  // The tree of a value without text; null otherwise.
  const util::Json* tree() const { return tree_; }

  // The value, parsed (a fresh tree the caller owns). Absent metadata, or a stored text that does
  // not parse, is a broken invariant: it throws util::InvariantViolation.
  util::Json value() const;
  // The value, or `fallback` when absent.
  util::Json value_or(util::Json fallback) const;
  // The value with only the top-level keys in `fields` (sorted) kept when it is an object; any
  // other value whole. What a filter that reads only those fields needs, without the tree
  // nodes of the rest. Absent metadata is a broken invariant, as for value().
  util::Json value_of_fields(std::span<const std::string> fields) const;
  // The compact JSON text (json_dump's result for the value).
  std::expected<std::string, util::JsonError> dump() const;

 private:
  StoredMetadata(std::string_view text, const util::Json* tree)
      : text_(text), tree_(tree), present_(true) {}

  std::string_view text_;
  const util::Json* tree_ = nullptr;
  bool present_ = false;
};

class MetadataTexts {
 public:
  // Appends an entry for the next slot.
  // A null `metadata` (or a discarded value) is none.
  void push_back(const util::Json* metadata);
  // Appends an entry from a text already in compact form (as json_dump wrote it).
  void push_back_text(std::string_view text);
  void push_back_none() { entries_.push_back(Entry{0, 0, kNone}); }
  // Appends an entry for each of the next `count` slots, as push_back_text (a text) or
  // push_back_none (nothing) would for text_of(i), copying the texts on the worker pool.
  // `text_of` is called from several threads at once and must answer the same each time.
  using TextOf = std::function<std::optional<std::string_view>(std::size_t)>;
  void append_texts(std::size_t count, const TextOf& text_of);
  void reserve(std::size_t slots) { entries_.reserve(slots); }
  std::size_t size() const { return entries_.size(); }

  void assign(uint32_t slot, const util::Json* metadata);
  // Replaces the entry with a text already in compact form (as json_dump wrote it).
  void set_text(uint32_t slot, std::string_view text);

  bool has_value(uint32_t slot) const { return entries_[slot].length != kNone; }
  StoredMetadata get(uint32_t slot) const;

  // Heap bytes: entries, arenas at their capacity, and the trees of values without text.
  std::size_t memory_bytes() const;

 private:
  // A length that marks the entry: no metadata, or a value held in trees_.
  static constexpr uint32_t kNone = UINT32_MAX;
  static constexpr uint32_t kTree = UINT32_MAX - 1;
  // Arena chunk sizes: the first chunks are small so that a small table holds little, each next
  // one twice the last up to kChunkBytes; a longer text gets a chunk of its own. Chunks never
  // grow past their first capacity, so the entries' offsets stay small.
  static constexpr std::size_t kFirstChunkBytes = std::size_t{4} << 10;
  static constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
  // The capacity of chunk number `index` when it is made for a text of `text_size` bytes.
  static std::size_t chunk_capacity(std::size_t index, std::size_t text_size);

  struct Entry {
    uint32_t chunk;
    uint32_t offset;
    uint32_t length;
  };

  Entry store_text(std::string_view text);
  Entry store(uint32_t slot, const util::Json* metadata);
  void release(uint32_t slot);
  // Copies the texts still referenced into fresh arenas once more than half of the arena
  // bytes are texts that were replaced.
  void compact_if_sparse();

  std::vector<Entry> entries_;
  std::vector<std::string> chunks_;
  std::unordered_map<uint32_t, util::Json> trees_;
  std::size_t text_bytes_ = 0;   // bytes of the texts entries refer to
  std::size_t stale_bytes_ = 0;  // bytes of replaced texts still in the arenas
};

}  // namespace vorbix
