// MetadataIndex::rebuild_parallel: every slot range indexes each field under every kind it
// meets, remembering where each kind first appeared; the join keeps, per field, the kind seen
// first in slot order and unites that kind's bitmaps. Ranges are disjoint, so the union is the
// serial build's result. Runs on the worker pool; the caller's metadata source must allow
// concurrent reads.
#include <algorithm>
#include <array>
#include <limits>

#include "src/util/pool.h"
#include "src/vector/metadata/metadata_index.h"

namespace vorbix {

namespace {

constexpr uint32_t kRebuildSlots = 16384;
constexpr uint32_t kNever = std::numeric_limits<uint32_t>::max();

// One field as one slot range saw it, under all three kinds.
struct PartialField {
  std::array<uint32_t, 3> first{kNever, kNever, kNever};  // by FieldKind
  KeywordIndex keyword;
  BooleanIndex boolean;
  NumericIndex numeric;
};

using PartialFields =
    std::unordered_map<std::string, PartialField, StringKeyHash, std::equal_to<>>;

PartialField& partial_field(PartialFields& fields, std::string_view name, FieldKind kind,
                            uint32_t slot) {
  auto it = fields.find(name);
  if (it == fields.end()) it = fields.emplace(std::string(name), PartialField()).first;
  uint32_t& first = it->second.first[static_cast<std::size_t>(kind)];
  first = std::min(first, slot);
  return it->second;
}

// index_json's value rules, with every kind kept.
void index_all_kinds(PartialFields& fields, uint32_t slot, const util::Json& metadata) {
  if (!metadata.is_object()) return;
  for (const auto& [key, value] : metadata.items()) {
    if (value.is_string()) {
      partial_field(fields, key, FieldKind::kKeyword, slot)
          .keyword.insert(value.get_ref<const std::string&>(), slot);
    } else if (value.is_boolean()) {
      partial_field(fields, key, FieldKind::kBoolean, slot).boolean.insert(value.get<bool>(), slot);
    } else if (value.is_number()) {
      PartialField& field = partial_field(fields, key, FieldKind::kNumeric, slot);
      if (std::optional<double> view = util::json_number_as_f64(value)) {
        field.numeric.insert(*view, slot);
      }
    }
  }
}

FieldKind first_kind(const std::array<uint32_t, 3>& first) {
  const auto at = std::min_element(first.begin(), first.end()) - first.begin();
  return static_cast<FieldKind>(at);
}

}  // namespace

MetadataIndex MetadataIndex::rebuild_parallel(
    uint32_t slot_count, const std::function<const util::Json*(uint32_t)>& metadata_of) {
  const std::size_t ranges = (std::size_t{slot_count} + kRebuildSlots - 1) / kRebuildSlots;
  std::vector<PartialFields> parts(ranges);
  util::parallel_for(0, ranges, 1, [&](std::size_t r) {
    const auto begin = static_cast<uint32_t>(r * kRebuildSlots);
    const uint32_t end = begin + std::min(kRebuildSlots, slot_count - begin);
    for (uint32_t slot = begin; slot < end; ++slot) {
      if (const util::Json* metadata = metadata_of(slot)) index_all_kinds(parts[r], slot, *metadata);
    }
  });

  // Each field's kind: the one whose first value has the lowest slot.
  std::unordered_map<std::string, std::array<uint32_t, 3>, StringKeyHash, std::equal_to<>> first;
  for (const PartialFields& part : parts) {
    for (const auto& [name, field] : part) {
      auto [it, fresh] = first.try_emplace(name, field.first);
      if (!fresh) {
        for (std::size_t k = 0; k < 3; ++k) it->second[k] = std::min(it->second[k], field.first[k]);
      }
    }
  }
  MetadataIndex index;
  index.fields_.reserve(first.size());
  for (const auto& [name, kinds] : first) {
    const FieldKind kind = first_kind(kinds);
    FieldIndex joined = kind == FieldKind::kKeyword   ? FieldIndex::keyword()
                        : kind == FieldKind::kBoolean ? FieldIndex::boolean()
                                                      : FieldIndex::numeric();
    for (PartialFields& part : parts) {
      auto it = part.find(name);
      if (it == part.end()) continue;
      PartialField& field = it->second;
      if (KeywordIndex* keyword = joined.as_keyword()) {
        for (auto& [term, slots] : field.keyword.terms_) keyword->terms_[term] |= slots;
      } else if (BooleanIndex* boolean = joined.as_boolean()) {
        boolean->true_docs_ |= field.boolean.true_docs_;
        boolean->false_docs_ |= field.boolean.false_docs_;
      } else if (NumericIndex* numeric = joined.as_numeric()) {
        for (auto& [key, slots] : field.numeric.entries_) numeric->entries_[key] |= slots;
      }
    }
    index.fields_.emplace(name, std::move(joined));
  }
  return index;
}

}  // namespace vorbix
