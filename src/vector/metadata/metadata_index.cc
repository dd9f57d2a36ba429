// The metadata index: updates, range lookups and the byte form (layout in
// doc/metadata-index.md). No locking of its own; callers hold the store lock.
#include "src/vector/metadata/metadata_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "src/util/coding.h"

namespace vorbix {

namespace {

using util::Bitmap;
using util::Json;

// Reader limits: nothing larger is allocated for one count or length, whatever
// the bytes claim.
constexpr uint64_t kMaxFieldCount = 10000;
// A byte length, applied to field names and to keyword terms alike. The check is inclusive: 65536
// bytes pass and 65537 fail.
constexpr uint64_t kMaxNameLength = 65536;
// This and the entries count only bound a loop. Nothing is reserved for them, so a damaged count
// of 100 million fails at the first entry that is not there.
constexpr uint64_t kMaxTermCount = 100000000;
constexpr uint64_t kMaxBitmapLength = 16777216;
constexpr uint64_t kMaxEntriesCount = 100000000;

util::Error corrupt(std::string message) { return util::Error::corruption(std::move(message)); }

util::Error truncated() { return corrupt("failed to fill whole buffer"); }

// Reports every failed read with the one truncation message; the reader's own error is not passed
// on.
template <typename T>
util::Result<T> or_truncated(util::CodingResult<T> value) {
  if (!value) return std::unexpected(truncated());
  return std::move(*value);
}

util::Result<void> check_len(std::string_view label, uint64_t value, uint64_t limit) {
  if (value > limit)
    return std::unexpected(corrupt(fmt::format("{} too large: {} > {}", label, value, limit)));
  return {};
}

// Reads a u32 count or length and checks it against its limit before anything
// is done with it.
util::Result<uint32_t> read_len(util::ByteReader& in, std::string_view label, uint64_t limit) {
  VX_ASSIGN_OR_RETURN(uint32_t value, or_truncated(in.read_u32()));
  VX_RETURN_IF_ERROR(check_len(label, value, limit));
  return value;
}

// The length must have passed read_len already. The returned string owns its bytes, so it does not
// depend on the input buffer, and `what` names the text only for the error message.
util::Result<std::string> read_text(util::ByteReader& in, uint32_t length, std::string_view what) {
  VX_ASSIGN_OR_RETURN(auto bytes, or_truncated(in.read_bytes(length)));
  if (!util::is_valid_utf8(bytes)) {
    return std::unexpected(corrupt(fmt::format("invalid UTF-8 in metadata index {}", what)));
  }
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A bitmap framed by its byte length. The Roaring bytes must fill the frame
// exactly: bytes the writer never produces mean the frame is damaged.
util::Result<Bitmap> read_bitmap(util::ByteReader& in, std::string_view label) {
  VX_ASSIGN_OR_RETURN(uint32_t length, read_len(in, label, kMaxBitmapLength));
  VX_ASSIGN_OR_RETURN(auto bytes, or_truncated(in.read_bytes(length)));
  auto decoded = Bitmap::deserialize_prefix(bytes);
  // The decoder's message is kept, but the error is rewrapped so that callers of from_bytes see
  // the corruption kind.
  if (!decoded) return std::unexpected(corrupt(decoded.error().message()));
  if (decoded->size != length) {
    return std::unexpected(corrupt(fmt::format(
        "metadata index bitmap framed as {} bytes occupies {}", length, decoded->size)));
  }
  return std::move(decoded->bitmap);
}

void write_u32(std::vector<uint8_t>& out, uint32_t value) { util::write_u32(out, value); }

// The check comes before the write, so a value that does not fit adds no bytes of its own. What
// earlier calls appended stays in `out`.
util::Result<void> write_len(std::vector<uint8_t>& out, std::string_view label, uint64_t value) {
  VX_ASSIGN_OR_RETURN(uint32_t v, metadata_detail::to_u32(label, value));
  write_u32(out, v);
  return {};
}

// A u32 byte length followed by the bytes, with no terminator. "red" takes 4 + 3 = 7 bytes, which
// is the first part of what KeywordEntryCodec::size counts.
util::Result<void> write_text(std::vector<uint8_t>& out, std::string_view label,
                              std::string_view text) {
  VX_RETURN_IF_ERROR(write_len(out, label, text.size()));
  util::write_bytes(out, text);
  return {};
}

// The length goes in front of the bitmap, so the bitmap is serialised into a scratch buffer first
// and measured there. read_bitmap checks that same length against what the decoder consumes.
util::Result<void> write_bitmap(std::vector<uint8_t>& out, std::string_view label,
                                const Bitmap& bitmap) {
  std::vector<uint8_t> scratch = bitmap.serialize();
  VX_RETURN_IF_ERROR(write_len(out, label, scratch.size()));
  util::write_bytes(out, std::span<const uint8_t>(scratch));
  return {};
}

// Fields in name order, so that the same index always gives the same bytes.
template <typename Fields>
auto fields_by_name(Fields& fields) {
  // The element type follows the constness of `fields`: to_bytes gets pointers to const entries,
  // encode gets mutable ones. The pointers refer to the map's own nodes, so no entry may be erased
  // while the result is in use.
  std::vector<decltype(&*fields.begin())> sorted;
  sorted.reserve(fields.size());
  for (auto& entry : fields) sorted.push_back(&entry);
  // Names are unique in the map, so no two elements compare equal and the unstable sort still has
  // a single outcome.
  std::sort(sorted.begin(), sorted.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  return sorted;
}

// The order, true then false, is the only thing that tells the two bitmaps apart in the bytes;
// deserialize_boolean reads them in the same order. Both to_bytes and encode_field go through
// here, so their boolean bodies agree.
util::Result<void> serialize_boolean(std::vector<uint8_t>& out, const BooleanIndex& index) {
  VX_RETURN_IF_ERROR(write_bitmap(out, "true bitmap", index.true_docs()));
  VX_RETURN_IF_ERROR(write_bitmap(out, "false bitmap", index.false_docs()));
  return {};
}

// A field's name, kind and, for the sorted kinds, its entry count.
util::Result<void> write_field_frame(std::vector<uint8_t>& out, const std::string& name,
                                     const FieldIndex& field) {
  VX_RETURN_IF_ERROR(write_text(out, "field name", name));
  // The kind byte is the position of the held alternative in FieldIndex's variant. Reordering the
  // alternatives or FieldKind would change the meaning of stored bytes.
  util::write_u8(out, static_cast<uint8_t>(field.kind()));
  // A boolean field gets no count, because its body is two bitmaps whatever they hold.
  if (const KeywordIndex* index = field.as_keyword()) {
    VX_RETURN_IF_ERROR(write_len(out, "term count", index->terms().size()));
  } else if (const NumericIndex* index = field.as_numeric()) {
    VX_RETURN_IF_ERROR(write_len(out, "entries count", index->entries().size()));
  }
  return {};
}

// Each entry that held the slot is reported to `encoded` before it may go.
template <typename Map, typename Encoded>
void drop_slot_everywhere(Map& map, Encoded& encoded, uint32_t slot) {
  for (auto it = map.begin(); it != map.end();) {
    if (!it->second.remove_checked(slot)) {
      ++it;
      continue;
    }
    // Must come before the erase below, which destroys the key that it->first refers to.
    encoded.changed(it->first);
    if (it->second.empty()) {
      // erase returns the following entry, so the loop must not advance again on this path.
      it = map.erase(it);
    } else {
      ++it;
    }
  }
}

template <typename Map, typename Encoded, typename Key>
void drop_slot_under(Map& map, Encoded& encoded, const Key& key, uint32_t slot) {
  auto it = map.find(key);
  // An absent key and a slot that was not under it are both a silent no-op, and neither marks the
  // byte form as changed.
  if (it == map.end() || !it->second.remove_checked(slot)) return;
  encoded.changed(it->first);
  if (it->second.empty()) map.erase(it);
}

// One key for every value the index treats as equal: -0.0 joins 0.0.
double canonical_key(double value) { return value == 0.0 ? 0.0 : value; }

}  // namespace

namespace metadata_detail {

// The largest value that passes is 4294967295; 4294967296 fails. The error is of the
// invalid-argument kind, since it concerns data being written, unlike the reader's corruption
// errors.
util::Result<uint32_t> to_u32(std::string_view label, uint64_t value) {
  if (value > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(
        util::Error::invalid_argument(fmt::format("{} exceeds u32::MAX: {}", label, value)));
  }
  return static_cast<uint32_t>(value);
}

}  // namespace metadata_detail

// ---------------------------------------------------------------------------
// Entry codecs

std::size_t KeywordEntryCodec::size(const std::string& term, const Bitmap& slots) {
  // Must stay in step with write(): term length, term, bitmap length, bitmap. For the term "red"
  // that is 4 + 3 + 4 = 11 bytes plus the bitmap.
  return 4 + term.size() + 4 + slots.serialized_size();
}

util::Result<void> KeywordEntryCodec::write(std::vector<uint8_t>& out, const std::string& term,
                                            const Bitmap& slots) {
  VX_RETURN_IF_ERROR(write_text(out, "term length", term));
  return write_bitmap(out, "bitmap length", slots);
}

std::size_t NumericEntryCodec::size(double, const Bitmap& slots) {
  // The key has a fixed width, so its value does not matter: 8 bytes of key and 4 of length make
  // 12 plus the bitmap.
  return 8 + 4 + slots.serialized_size();
}

util::Result<void> NumericEntryCodec::write(std::vector<uint8_t>& out, double key,
                                            const Bitmap& slots) {
  // Writes the bit pattern rather than a decimal form, so from_bytes gets back exactly the same
  // double through the opposite bit_cast.
  util::write_u64(out, std::bit_cast<uint64_t>(key));
  return write_bitmap(out, "bitmap length", slots);
}

// ---------------------------------------------------------------------------
// KeywordIndex

void KeywordIndex::insert(std::string_view term, uint32_t slot) {
  // The map's transparent comparison lets the view be searched as it is; a std::string is built
  // only for a term not yet held.
  auto it = terms_.find(term);
  if (it == terms_.end()) it = terms_.emplace(std::string(term), Bitmap()).first;
  // Adding a slot that is already there changes nothing, so the kept byte form of the term stays
  // valid.
  if (it->second.add_checked(slot)) encoded_.changed(it->first);
}

void KeywordIndex::remove(uint32_t slot) { drop_slot_everywhere(terms_, encoded_, slot); }

void KeywordIndex::remove_term(std::string_view term, uint32_t slot) {
  drop_slot_under(terms_, encoded_, term, slot);
}

const Bitmap* KeywordIndex::find(std::string_view term) const {
  auto it = terms_.find(term);
  return it == terms_.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------
// BooleanIndex

void BooleanIndex::insert(bool value, uint32_t slot) {
  // A slot is moved, not just added: after insert(true, 7) followed by insert(false, 7), slot 7 is
  // only in false_docs_.
  Bitmap& to = value ? true_docs_ : false_docs_;
  Bitmap& from = value ? false_docs_ : true_docs_;
  const bool added = to.add_checked(slot);
  // The removal stands on the left of the || on purpose. With `added` first, a successful add
  // would skip it and leave the slot in both bitmaps.
  if (from.remove_checked(slot) || added) encoded_.reset();
}

void BooleanIndex::remove(uint32_t slot) {
  const bool was_true = true_docs_.remove_checked(slot);
  // As in insert, the removal comes first so that it runs even when was_true already settles the
  // condition.
  if (false_docs_.remove_checked(slot) || was_true) encoded_.reset();
}

// ---------------------------------------------------------------------------
// NumericIndex

void NumericIndex::insert(double value, uint32_t slot) {
  // A NaN key would also make the byte form unreadable, as from_bytes rejects it.
  if (std::isnan(value)) return;
  // The column mirrors entries_, so it is dropped on every path that may change them. Here that
  // happens even if the slot turns out to be present already, which costs a rebuild but never
  // gives a stale answer.
  column_.reset();
  const double key = canonical_key(value);
  // operator[] creates an empty bitmap for a new key; the add right after it keeps the rule that
  // no empty bitmap stays in the map.
  if (entries_[key].add_checked(slot)) encoded_.changed(key);
}

void NumericIndex::remove(uint32_t slot) {
  column_.reset();
  drop_slot_everywhere(entries_, encoded_, slot);
}

void NumericIndex::remove_key(double value, uint32_t slot) {
  if (std::isnan(value)) return;
  column_.reset();
  drop_slot_under(entries_, encoded_, canonical_key(value), slot);
}

Bitmap NumericIndex::union_of(Entries::const_iterator first, Entries::const_iterator last) const {
  // Uniting one bitmap per key costs a few hundred nanoseconds a key; past a
  // few dozen keys the column's contiguous run of slots is cheaper, whatever
  // the number of slots per key.
  constexpr std::size_t kFewKeys = 48;
  std::vector<const Bitmap*> parts;
  for (auto it = first; it != last; ++it) {
    // Reached only when a 49th key exists: a range of exactly 48 keys ends the loop and is united
    // directly. Counting while collecting avoids walking a long range of the tree just to learn
    // its length; the parts gathered so far are then unused.
    if (parts.size() == kFewKeys) {
      const NumericColumn::Pairs& pairs = column_.pairs(entries_);
      // Turns a map position into an offset in the column, whose keys and slots run in parallel in
      // key order. With keys 1, 1, 2, 5 and slots 7, 9, 3, 7, the range from key 2 to the end is
      // offsets 2 to 4, so slots 3 and 7. The end position has no key to read and is handled
      // first.
      const auto at = [&](Entries::const_iterator key) {
        if (key == entries_.end()) return pairs.keys.size();
        return static_cast<std::size_t>(
            std::lower_bound(pairs.keys.begin(), pairs.keys.end(), key->first, NumericKeyLess{}) -
            pairs.keys.begin());
      };
      const std::size_t begin = at(first);
      const std::size_t end = at(last);
      // Slots are not in order across keys, and one slot may appear under several keys, so the run
      // cannot be treated as a sorted set.
      return Bitmap::of_unsorted(std::span(pairs.slots).subspan(begin, end - begin));
    }
    parts.push_back(&it->second);
  }
  return Bitmap::or_many(std::span<const Bitmap* const>(parts));
}

Bitmap NumericIndex::get_range(double lower, double upper) const {
  // Needed for more than speed. With keys 1, 3, 6 and the bounds 5 to 2, `first` would be key 6
  // and `last` key 3, and union_of would walk past the end. A NaN lower bound with a numeric upper
  // bound also stops here, since NaN sorts above every number.
  if (!std::isnan(upper) && NumericKeyLess{}(upper, lower)) return Bitmap();
  auto first = entries_.lower_bound(lower);
  auto last = std::isnan(upper) ? entries_.end() : entries_.upper_bound(upper);
  return union_of(first, last);
}

// With keys 1, 3, 6 and threshold 3 this gives the slots of 6 only, and get_below gives those of
// 1. For a NaN threshold nothing lies above, while get_below returns every key.
Bitmap NumericIndex::get_above(double threshold) const {
  return union_of(entries_.upper_bound(threshold), entries_.end());
}

Bitmap NumericIndex::get_below(double threshold) const {
  return union_of(entries_.begin(), entries_.lower_bound(threshold));
}

// The pointer refers into entries_ and is good only until the key is dropped, which happens when
// its last slot is removed.
const Bitmap* NumericIndex::find(double key) const {
  if (std::isnan(key)) return nullptr;
  auto it = entries_.find(canonical_key(key));
  return it == entries_.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------
// FieldIndex

void FieldIndex::remove(uint32_t slot) {
  std::visit([slot](auto& index) { index.remove(slot); }, index_);
}

// ---------------------------------------------------------------------------
// MetadataIndex

FieldIndex& MetadataIndex::field_or_create(std::string_view name, FieldIndex (*make)()) {
  // An existing field is returned whatever its kind, and `make` is not called. The three accessors
  // below then ask for their own kind and get null on a mismatch, which is how the first value
  // fixes a field's kind.
  auto it = fields_.find(name);
  if (it == fields_.end()) it = fields_.emplace(std::string(name), make()).first;
  return it->second;
}

KeywordIndex* MetadataIndex::keyword_index(std::string_view name) {
  return field_or_create(name, &FieldIndex::keyword).as_keyword();
}

BooleanIndex* MetadataIndex::boolean_index(std::string_view name) {
  return field_or_create(name, &FieldIndex::boolean).as_boolean();
}

NumericIndex* MetadataIndex::numeric_index(std::string_view name) {
  return field_or_create(name, &FieldIndex::numeric).as_numeric();
}

// Does not take the slot out of earlier keyword terms or numbers. If slot 4 goes from "red" to
// "blue" without a removal in between, it is found under both, so the old metadata must be removed
// first.
void MetadataIndex::index_json(uint32_t slot, const Json& metadata) {
  if (!metadata.is_object()) return;
  for (const auto& [key, value] : metadata.items()) {
    if (value.is_string()) {
      if (KeywordIndex* index = keyword_index(key)) {
        index->insert(value.get_ref<const std::string&>(), slot);
      }
    } else if (value.is_boolean()) {
      if (BooleanIndex* index = boolean_index(key)) index->insert(value.get<bool>(), slot);
    } else if (value.is_number()) {
      std::optional<double> view = util::json_number_as_f64(value);
      // The field is looked up, and created if absent, before `view` is tested. A number without a
      // float view therefore still creates the numeric field but adds no slot.
      if (NumericIndex* index = numeric_index(key); index && view) index->insert(*view, slot);
    }
    // Null, arrays and objects are not indexed at any depth.
  }
}

void MetadataIndex::remove(uint32_t slot) {
  // Emptied fields keep their kind, so a value of another kind stays unindexed under that name
  // afterwards.
  for (auto& [name, field] : fields_) field.remove(slot);
}

// Follows the branches of index_json case by case, with the same kind tests and number conversion.
// A change to what one of them accepts has to be made in the other, or slots would be left behind.
void MetadataIndex::remove_indexed(uint32_t slot, const Json& metadata) {
  if (!metadata.is_object()) return;
  for (const auto& [key, value] : metadata.items()) {
    // Uses a plain lookup instead of the keyword, boolean and numeric accessors, because those
    // would create a missing field during a removal.
    auto it = fields_.find(std::string_view(key));
    if (it == fields_.end()) continue;
    FieldIndex& field = it->second;
    if (value.is_string()) {
      if (KeywordIndex* index = field.as_keyword()) {
        index->remove_term(value.get_ref<const std::string&>(), slot);
      }
    } else if (value.is_boolean()) {
      // The removal looks in both bitmaps, so the boolean's value is not needed.
      if (BooleanIndex* index = field.as_boolean()) index->remove(slot);
    } else if (value.is_number()) {
      std::optional<double> view = util::json_number_as_f64(value);
      if (NumericIndex* index = field.as_numeric(); index && view) index->remove_key(*view, slot);
    }
  }
}

const FieldIndex* MetadataIndex::field(std::string_view name) const {
  auto it = fields_.find(name);
  return it == fields_.end() ? nullptr : &it->second;
}

std::size_t MetadataIndex::memory_bytes() const {
  // Per hash-map or tree node: the node itself and its bucket or links.
  constexpr std::size_t kNodeOverhead = 4 * sizeof(void*);
  // One pointer for each hash bucket; the nodes themselves are added in the loop.
  std::size_t total = fields_.bucket_count() * sizeof(void*);
  for (const auto& [name, field] : fields_) {
    total += kNodeOverhead + sizeof(FieldIndex) + name.capacity();
    if (const KeywordIndex* index = field.as_keyword()) {
      for (const auto& [term, bitmap] : index->terms()) {
        total += kNodeOverhead + sizeof(std::string) + term.capacity() + sizeof(Bitmap) +
                 bitmap.serialized_size();
      }
    } else if (const BooleanIndex* index = field.as_boolean()) {
      total += index->true_docs().serialized_size() + index->false_docs().serialized_size();
    } else if (const NumericIndex* index = field.as_numeric()) {
      for (const auto& [key, bitmap] : index->entries()) {
        total += kNodeOverhead + sizeof(double) + sizeof(Bitmap) + bitmap.serialized_size();
      }
    }
  }
  return total;
}

util::Result<std::vector<uint8_t>> MetadataIndex::to_bytes() const {
  std::vector<uint8_t> out;
  VX_RETURN_IF_ERROR(write_len(out, "field count", fields_.size()));
  // Only the fields need sorting here. Terms and numeric keys come from ordered maps and are
  // already in the order the byte form uses.
  for (const auto* entry : fields_by_name(fields_)) {
    const auto& [name, field] = *entry;
    VX_RETURN_IF_ERROR(write_field_frame(out, name, field));
    if (const KeywordIndex* index = field.as_keyword()) {
      for (const auto& [term, slots] : index->terms()) {
        VX_RETURN_IF_ERROR(KeywordEntryCodec::write(out, term, slots));
      }
    } else if (const BooleanIndex* index = field.as_boolean()) {
      VX_RETURN_IF_ERROR(serialize_boolean(out, *index));
    } else if (const NumericIndex* index = field.as_numeric()) {
      for (const auto& [key, slots] : index->entries()) {
        VX_RETURN_IF_ERROR(NumericEntryCodec::write(out, key, slots));
      }
    }
  }
  return out;
}

// `out` refers to the buffers given to it, so `frame` and the field's kept byte form must outlive
// the chain. That is why the frame belongs to the index and is passed in.
util::Result<void> MetadataIndex::encode_field(const std::string& name, FieldIndex& field,
                                               std::vector<uint8_t>& frame,
                                               util::ByteChain& out) {
  // The frame is written anew on every call, as the count in it may have changed; only the bodies
  // are kept between calls.
  VX_RETURN_IF_ERROR(write_field_frame(frame, name, field));
  out.append(frame);
  if (KeywordIndex* index = field.as_keyword()) {
    return index->encoded_.encode(index->terms_, out);
  }
  if (BooleanIndex* index = field.as_boolean()) {
    if (!index->encoded_) {
      std::vector<uint8_t> body;
      VX_RETURN_IF_ERROR(serialize_boolean(body, *index));
      // The body moves into the index before it is appended, since the chain would otherwise point
      // into a local vector that is about to be destroyed.
      index->encoded_ = std::move(body);
    }
    out.append(*index->encoded_);
    return {};
  }
  // The two other kinds have returned above, so the pointer is not null here.
  NumericIndex* index = field.as_numeric();
  return index->encoded_.encode(index->entries_, out);
}

util::Result<util::ByteChain> MetadataIndex::encode() {
  const auto fields = fields_by_name(fields_);
  // Sized in full before the tasks start, because each of them writes into its own element.
  // Element 0 is the field count and field f uses element f + 1. This replaces the frames of the
  // previous call, so a caller should finish with one chain before asking for the next.
  frames_.assign(fields.size() + 1, {});
  VX_RETURN_IF_ERROR(write_len(frames_[0], "field count", fields.size()));
  // Fields keep their byte forms apart, so they are brought up to date side by side.
  std::vector<util::ByteChain> parts(fields.size());
  // The tasks share no mutable state: each has its own field, frame and part. A new member touched
  // by encode_field would have to keep to this.
  VX_RETURN_IF_ERROR(util::parallel_for(0, fields.size(), 1, [&](std::size_t f) {
    return encode_field(fields[f]->first, fields[f]->second, frames_[f + 1], parts[f]);
  }));
  util::ByteChain out(frames_[0]);
  // Joined by position, not by which task finished first, so the fields stay in name order and the
  // bytes match those of to_bytes.
  for (const util::ByteChain& part : parts) out.append(part);
  return out;
}

// Decoders of the per-kind bodies; a friend of the index classes.
struct MetadataIndexCodec {
  // Builds a local index that is returned only after the last term, so a failure on the way leaves
  // nothing half filled. `field` serves the error message alone.
  static util::Result<KeywordIndex> deserialize_keyword(util::ByteReader& in,
                                                        const std::string& field) {
    VX_ASSIGN_OR_RETURN(uint32_t count, read_len(in, "term count", kMaxTermCount));
    KeywordIndex index;
    for (uint32_t i = 0; i < count; ++i) {
      VX_ASSIGN_OR_RETURN(uint32_t length, read_len(in, "term length", kMaxNameLength));
      VX_ASSIGN_OR_RETURN(std::string term, read_text(in, length, "term"));
      VX_ASSIGN_OR_RETURN(Bitmap bitmap, read_bitmap(in, "bitmap length"));
      // Terms are written in byte order, so each one goes in at the end.
      const std::size_t before = index.terms_.size();
      index.terms_.emplace_hint(index.terms_.end(), std::move(term), std::move(bitmap));
      // An insertion with a hint leaves the map as it was when the term exists, so an unchanged
      // size reveals the duplicate. Order itself is not checked: a term out of place is still
      // inserted correctly, only more slowly.
      if (index.terms_.size() == before) {
        return std::unexpected(
            corrupt(fmt::format("duplicate term in metadata index field '{}'", field)));
      }
    }
    // Restores the rule that no empty bitmap is held. Doing it after the loop means that a term
    // with an empty bitmap still counts when duplicates are looked for.
    std::erase_if(index.terms_, [](const auto& term) { return term.second.empty(); });
    return index;
  }

  static util::Result<BooleanIndex> deserialize_boolean(util::ByteReader& in) {
    VX_ASSIGN_OR_RETURN(Bitmap true_docs, read_bitmap(in, "true bitmap"));
    VX_ASSIGN_OR_RETURN(Bitmap false_docs, read_bitmap(in, "false bitmap"));
    // The kept byte form starts out as none, so the first encode after loading writes this body
    // again.
    BooleanIndex index;
    index.true_docs_ = std::move(true_docs);
    index.false_docs_ = std::move(false_docs);
    return index;
  }
};

// Reads the field count, then a name, a kind byte and a body for each field. The kind alone says
// how the body is laid out, and every error returns before the local index is handed out.
util::Result<MetadataIndex> MetadataIndex::from_bytes(std::span<const uint8_t> bytes) {
  util::ByteReader in(bytes);
  VX_ASSIGN_OR_RETURN(uint32_t field_count, read_len(in, "field count", kMaxFieldCount));
  MetadataIndex index;
  index.fields_.reserve(field_count);
  for (uint32_t f = 0; f < field_count; ++f) {
    VX_ASSIGN_OR_RETURN(uint32_t name_length, read_len(in, "field name length", kMaxNameLength));
    VX_ASSIGN_OR_RETURN(std::string name, read_text(in, name_length, "field name"));
    VX_ASSIGN_OR_RETURN(uint8_t kind, or_truncated(in.read_u8()));
    // FieldIndex has no default constructor, so the optional holds the place until the kind is
    // known.
    std::optional<FieldIndex> field;
    switch (kind) {
      case static_cast<uint8_t>(FieldKind::kKeyword): {
        VX_ASSIGN_OR_RETURN(KeywordIndex keyword,
                            MetadataIndexCodec::deserialize_keyword(in, name));
        field.emplace(std::move(keyword));
        break;
      }
      case static_cast<uint8_t>(FieldKind::kBoolean): {
        VX_ASSIGN_OR_RETURN(BooleanIndex boolean, MetadataIndexCodec::deserialize_boolean(in));
        field.emplace(std::move(boolean));
        break;
      }
      case static_cast<uint8_t>(FieldKind::kNumeric): {
        VX_ASSIGN_OR_RETURN(uint32_t count, read_len(in, "entries count", kMaxEntriesCount));
        NumericIndex numeric;
        std::optional<double> previous;
        for (uint32_t i = 0; i < count; ++i) {
          VX_ASSIGN_OR_RETURN(uint64_t bits, or_truncated(in.read_u64()));
          const double key = std::bit_cast<double>(bits);
          // Keys are written strictly ascending and are never NaN; anything
          // else would let one value sit under two keys.
          if (std::isnan(key) || (previous && !NumericKeyLess{}(*previous, key))) {
            return std::unexpected(corrupt(fmt::format(
                "numeric keys of metadata index field '{}' are not strictly ascending", name)));
          }
          previous = key;
          VX_ASSIGN_OR_RETURN(Bitmap bitmap, read_bitmap(in, "bitmap length"));
          // A key stored as -0.0 is accepted and held as 0.0. That does not change its place in
          // the order, so the hint at the end still fits.
          numeric.entries_.emplace_hint(numeric.entries_.end(), canonical_key(key),
                                        std::move(bitmap));
        }
        std::erase_if(numeric.entries_, [](const auto& entry) { return entry.second.empty(); });
        field.emplace(std::move(numeric));
        break;
      }
      default:
        // A body carries no total length, so an unknown kind cannot be skipped to reach the next
        // field.
        return std::unexpected(corrupt(fmt::format("Unknown field index type: {}", kind)));
    }
    // The name is moved only here, after the decoders have had it for their messages. emplace
    // refuses a name that is already present, which makes the whole input fail rather than letting
    // one field win.
    if (!index.fields_.emplace(std::move(name), std::move(*field)).second) {
      return std::unexpected(corrupt("duplicate field name in metadata index"));
    }
  }
  return index;
}

}  // namespace vorbix
