// slots_matching: the index's candidates or every slot, tested in chunks on
// the pool and joined in slot order. The tasks only read the record table.
#include "src/vector/store/filter_matches.h"

#include <algorithm>
#include <span>
#include <string>

#include "src/util/pool.h"

namespace vorbix {
namespace {

// Slots of the smallest pool task: a test is bound by parsing the record's
// metadata text, a few hundred nanoseconds.
constexpr uint64_t kMinChunk = 2048;

// The slots among `count` positions (slot_at(i) for i < count, ascending)
// whose record passes `accepts`, cut into a few chunks per pool thread.
template <typename SlotAt, typename Accepts>
std::vector<uint32_t> select_on_pool(uint64_t count, const SlotAt& slot_at,
                                     const Accepts& accepts) {
  const uint64_t max_chunks = 4 * uint64_t(std::max(1, util::pool_concurrency()));
  const uint64_t chunk = std::max(kMinChunk, (count + max_chunks - 1) / max_chunks);
  const std::size_t chunks = std::size_t((count + chunk - 1) / chunk);
  std::vector<std::vector<uint32_t>> parts(chunks);
  auto run_chunk = [&](std::size_t c) {
    const uint64_t end = std::min<uint64_t>(count, (c + 1) * chunk);
    for (uint64_t i = c * chunk; i < end; ++i) {
      const uint32_t slot = slot_at(i);
      if (accepts(slot)) parts[c].push_back(slot);
    }
  };
  if (chunks == 1) {
    run_chunk(0);
  } else if (chunks > 1) {
    util::parallel_for(0, chunks, 1, run_chunk);
  }
  std::vector<uint32_t> out;
  for (const std::vector<uint32_t>& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace

std::vector<uint32_t> slots_matching(const RecordStore& records, const MetadataIndex& index,
                                     const MetadataFilter& filter) {
  const std::vector<std::string> fields = filter.field_names();
  const auto accepts = [&](uint32_t slot) {
    if (!records.is_live(slot) || !records.has_metadata(slot)) return false;
    return filter.matches(records.get_metadata(slot).value_of_fields(fields));
  };
  std::optional<MetadataFilter::IndexCandidates> candidates = filter.index_candidates(index);
  if (!candidates) {
    return select_on_pool(
        records.slot_count(), [](uint64_t i) { return static_cast<uint32_t>(i); }, accepts);
  }
  if (candidates->decided) {
    std::vector<uint32_t> out;
    for (uint32_t slot : candidates->slots) {
      if (records.is_live(slot) && records.has_metadata(slot)) out.push_back(slot);
    }
    return out;
  }
  const std::vector<uint32_t> slots = candidates->slots.to_vector();
  return select_on_pool(
      slots.size(), [&](uint64_t i) { return slots[i]; }, accepts);
}

}  // namespace vorbix
