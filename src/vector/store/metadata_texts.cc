// The record table's metadata texts and their read view.
#include "src/vector/store/metadata_texts.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "src/util/error.h"
#include "src/util/pool.h"

namespace vorbix {

// A kept tree is copied, while a text is parsed anew on each call, so repeated reads of one slot
// pay for the parse each time. The caller must know that metadata is present; value_or and dump
// also accept its absence.
util::Json StoredMetadata::value() const {
  VX_INVARIANT(present_, "metadata read from a slot without metadata");
  if (tree_ != nullptr) return *tree_;
  auto parsed = util::json_parse(text_);
  VX_INVARIANT(parsed.has_value(),
               fmt::format("stored metadata text does not parse: {}", parsed.error().message));
  return std::move(*parsed);
}

// `fields` must be sorted, since the lookup is a binary search. The result may hold more than was
// asked for: a kept tree comes back whole, and so does a text that is not an object.
util::Json StoredMetadata::value_of_fields(std::span<const std::string> fields) const {
  VX_INVARIANT(present_, "metadata read from a slot without metadata");
  if (tree_ != nullptr) return *tree_;
  // A stored text is json_dump's output: valid, within the depth limit and already normalised,
  // so the checks of json_parse have nothing to find; keys outside `fields` are dropped as they
  // are read.
  const auto keep = [fields](int depth, util::Json::parse_event_t event, util::Json& parsed) {
    // Depth 1 is where the keys of the outermost object are reported; deeper keys pass untested.
    // With fields {"b"}, the text {"a":1,"b":{"c":2}} becomes {"b":{"c":2}}: "a" is dropped, and
    // "c" stays because it is at depth 2.
    if (depth != 1 || event != util::Json::parse_event_t::key) return true;
    return std::binary_search(fields.begin(), fields.end(), parsed.get_ref<const std::string&>());
  };
  try {
    util::Json value = util::Json::parse(text_.begin(), text_.end(), keep);
    util::json_normalize(value);
    return value;
  } catch (const util::Json::exception& e) {
    VX_INVARIANT(false, fmt::format("stored metadata text does not parse: {}", e.what()));
  }
  return {};
}

util::Json StoredMetadata::value_or(util::Json fallback) const {
  return present_ ? value() : std::move(fallback);
}

// Only a kept tree is serialised here and can yield an error; a stored text is copied out as it
// is. Absent metadata gives the same text as a JSON null.
std::expected<std::string, util::JsonError> StoredMetadata::dump() const {
  if (!present_) return std::string("null");
  if (tree_ != nullptr) return util::json_dump(*tree_);
  return std::string(text_);
}

// Capacity doubles with the chunk's index until kDoublings is reached, so small tables stay small.
// If kChunkBytes were 8 times kFirstChunkBytes, indexes 0 to 3 would give 1, 2, 4 and 8 times the
// first size, and later ones 8. A larger text gets a chunk of its own size.
std::size_t MetadataTexts::chunk_capacity(std::size_t index, std::size_t text_size) {
  constexpr std::size_t kDoublings = std::countr_zero(kChunkBytes / kFirstChunkBytes);
  return std::max(text_size, kFirstChunkBytes << std::min(index, kDoublings));
}

// A text is never split: if the last chunk lacks room, its tail stays unused and a new chunk
// starts. Appending within the reserved capacity keeps the chunk's characters where they are.
MetadataTexts::Entry MetadataTexts::store_text(std::string_view text) {
  if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < text.size()) {
    chunks_.emplace_back();
    chunks_.back().reserve(chunk_capacity(chunks_.size() - 1, text.size()));
  }
  std::string& chunk = chunks_.back();
  const Entry entry{static_cast<uint32_t>(chunks_.size() - 1), static_cast<uint32_t>(chunk.size()),
                    static_cast<uint32_t>(text.size())};
  chunk.append(text);
  text_bytes_ += text.size();
  return entry;
}

MetadataTexts::Entry MetadataTexts::store(uint32_t slot, const util::Json* metadata) {
  // A discarded value is how callers once marked "none"; it has no text a flush could write.
  if (metadata == nullptr || metadata->is_discarded()) return Entry{0, 0, kNone};
  auto text = util::json_dump(*metadata);
  // A length equal to kTree would read as the marker, so such a text, like a value that json_dump
  // refuses, is kept as a tree under its slot.
  if (!text || text->size() >= kTree) {
    trees_.insert_or_assign(slot, *metadata);
    return Entry{0, 0, kTree};
  }
  return store_text(*text);
}

void MetadataTexts::push_back(const util::Json* metadata) {
  const auto slot = static_cast<uint32_t>(entries_.size());
  entries_.push_back(store(slot, metadata));
}

void MetadataTexts::push_back_text(std::string_view text) {
  entries_.push_back(store_text(text));
}

// `text_of` is asked twice for each index, first in order for the sizes and then from pool threads
// for the bytes, so both answers must agree.
void MetadataTexts::append_texts(std::size_t count, const TextOf& text_of) {
  // The entries are laid out as store_text would lay them out one by one, then the texts are
  // copied to their places side by side.
  const std::size_t first = entries_.size();
  // The chunks the append fills: the last one there is, then new ones.
  const std::size_t base = chunks_.empty() ? 0 : chunks_.size() - 1;
  std::vector<std::size_t> sizes;
  std::vector<std::size_t> capacities;
  if (!chunks_.empty()) {
    sizes.push_back(chunks_.back().size());
    capacities.push_back(chunks_.back().capacity());
  }
  entries_.reserve(first + count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::optional<std::string_view> text = text_of(i);
    if (!text) {
      entries_.push_back(Entry{0, 0, kNone});
      continue;
    }
    if (sizes.empty() || capacities.back() - sizes.back() < text->size()) {
      sizes.push_back(0);
      capacities.push_back(chunk_capacity(base + sizes.size() - 1, text->size()));
    }
    entries_.push_back(Entry{static_cast<uint32_t>(base + sizes.size() - 1),
                             static_cast<uint32_t>(sizes.back()),
                             static_cast<uint32_t>(text->size())});
    sizes.back() += text->size();
    text_bytes_ += text->size();
  }
  // All chunks get their final size before the copying starts, so no task can move a buffer
  // another one writes to. Reserving first keeps the planned spare room for later appends.
  chunks_.resize(base + sizes.size());
  for (std::size_t c = 0; c < sizes.size(); ++c) {
    std::string& chunk = chunks_[base + c];
    if (chunk.capacity() < capacities[c]) chunk.reserve(capacities[c]);
    chunk.resize(sizes[c]);
  }
  // Each task writes only its own entry's byte range, and these ranges do not overlap, so no lock
  // is needed.
  util::parallel_for(0, count, 4096, [&](std::size_t i) {
    const Entry& e = entries_[first + i];
    if (e.length == kNone || e.length == 0) return;
    const std::optional<std::string_view> text = text_of(i);
    std::memcpy(chunks_[e.chunk].data() + e.offset, text->data(), text->size());
  });
}

// The characters stay in their chunk and merely move from the live count to the stale one;
// compaction reclaims them.
void MetadataTexts::release(uint32_t slot) {
  Entry& entry = entries_[slot];
  if (entry.length == kTree) {
    trees_.erase(slot);
  } else if (entry.length != kNone) {
    text_bytes_ -= entry.length;
    stale_bytes_ += entry.length;
  }
  entry = Entry{0, 0, kNone};
}

void MetadataTexts::assign(uint32_t slot, const util::Json* metadata) {
  release(slot);
  entries_[slot] = store(slot, metadata);
  compact_if_sparse();
}

// Does not compact, unlike assign: the replaced bytes remain stale until compact_if_sparse next
// runs.
void MetadataTexts::set_text(uint32_t slot, std::string_view text) {
  release(slot);
  entries_[slot] = store_text(text);
}

void MetadataTexts::compact_if_sparse() {
  // Rewriting waits until stale text amounts to at least kChunkBytes and at least the live text,
  // so a pass copies no more bytes than it discards.
  if (stale_bytes_ < kChunkBytes || stale_bytes_ < text_bytes_) return;
  MetadataTexts fresh;
  // Trees are keyed by slot and slots keep their numbers, so the map moves over unchanged. Texts
  // get new chunks and offsets, which ends any string_view into the old ones.
  fresh.trees_ = std::move(trees_);
  fresh.entries_.reserve(entries_.size());
  for (const Entry& entry : entries_) {
    if (entry.length == kNone || entry.length == kTree) {
      fresh.entries_.push_back(entry);
    } else {
      fresh.entries_.push_back(fresh.store_text(
          std::string_view(chunks_[entry.chunk]).substr(entry.offset, entry.length)));
    }
  }
  *this = std::move(fresh);
}

StoredMetadata MetadataTexts::get(uint32_t slot) const {
  const Entry& entry = entries_[slot];
  if (entry.length == kNone) return {};
  if (entry.length == kTree) return StoredMetadata::of_tree(&trees_.at(slot));
  return StoredMetadata::of_text(
      std::string_view(chunks_[entry.chunk]).substr(entry.offset, entry.length));
}

namespace {

// Heap bytes of a JSON value, roughly: each node and the text it owns.
std::size_t json_bytes(const util::Json& value) {
  std::size_t total = 0;
  std::vector<const util::Json*> stack{&value};
  while (!stack.empty()) {
    const util::Json* v = stack.back();
    stack.pop_back();
    if (v->is_object()) {
      for (const auto& [key, child] : v->items()) {
        total += 4 * sizeof(void*) + sizeof(std::string) + key.capacity() + sizeof(util::Json);
        stack.push_back(&child);
      }
      total += sizeof(util::Json::object_t);
    } else if (v->is_array()) {
      total += sizeof(util::Json::array_t) + v->size() * sizeof(util::Json);
      for (const util::Json& child : *v) stack.push_back(&child);
    } else if (v->is_string()) {
      total += sizeof(std::string) + v->get_ref<const std::string&>().capacity();
    }
  }
  return total;
}

}  // namespace

// Chunks count at full capacity, so stale text and unused tails are included.
std::size_t MetadataTexts::memory_bytes() const {
  std::size_t total = entries_.capacity() * sizeof(Entry) + chunks_.capacity() * sizeof(std::string);
  for (const std::string& chunk : chunks_) total += chunk.capacity();
  for (const auto& [slot, tree] : trees_) {
    total += 4 * sizeof(void*) + sizeof(util::Json) + json_bytes(tree);
  }
  return total;
}

}  // namespace vorbix
