// DictionaryBuilder. One thread.
#include "quarnel/columnar/column/dictionary_builder.h"

#include <algorithm>

#include "quarnel/sstable/dictionary.h"
#include "src/util/error.h"

namespace quarnel::columnar {

// Gives each distinct key a dense id in a hash map whose entries live in the caller's arena, so
// serialize must be handed the arena the keys were added with. Serialize reads the key and id
// pairs back, sorts them by key, writes the table and inverts the order into a lookup from id to
// ordinal.
UnorderedId DictionaryBuilder::get_or_allocate_id(std::span<const std::uint8_t> key,
                                                  stacker::MemoryArena& arena) {
  // Taken before the insertion below raises the count, so ids run from 0 without gaps and can
  // index the table in serialize.
  const auto next_id = static_cast<UnorderedId>(dict_.len());
  UnorderedId id = 0;
  dict_.mutate_or_create<UnorderedId>(key, arena, [&](std::optional<UnorderedId> existing) {
    id = existing ? *existing : next_id;
    return id;
  });
  return id;
}

io::Result<TermIdMapping> DictionaryBuilder::serialize(const stacker::MemoryArena& arena,
                                                       Write& writer) const {
  std::vector<std::pair<std::span<const std::uint8_t>, UnorderedId>> entries;
  entries.reserve(dict_.len());
  auto it = dict_.iter(arena);
  while (auto entry = it.next()) {
    entries.emplace_back(entry->first, dict_.read<UnorderedId>(entry->second, arena));
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(), b.first.end());
  });
  std::vector<std::uint32_t> unordered_to_ord(entries.size());
  sstable::Writer table = sstable::Dictionary::builder<sstable::VoidSSTable>(writer);
  for (std::size_t ord = 0; ord < entries.size(); ++ord) {
    VX_RETURN_IF_ERROR(table.insert(entries[ord].first));
    // Keys arriving as "b", "a" have ids 0 and 1; sorted, "a" gets ordinal 0, so the table becomes
    // {1, 0}.
    unordered_to_ord[entries[ord].second] = static_cast<std::uint32_t>(ord);
  }
  VX_RETURN_IF_ERROR(std::move(table).finish());
  return TermIdMapping(std::move(unordered_to_ord));
}

}  // namespace quarnel::columnar
