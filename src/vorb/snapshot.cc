// The slot metadata a load takes from its stored texts. The check runs on the worker pool; the
// rare texts to write anew are written on the calling thread.
#include "src/vorb/snapshot.h"

#include "src/util/pool.h"

namespace vorbix::vorb {

SlotMetadata SlotMetadata::from_stored(std::span<const Entry> stored) {
  std::vector<std::uint8_t> compact(stored.size(), 0);
  util::parallel_for(0, stored.size(), 1024, [&](std::size_t i) {
    compact[i] = util::json_is_compact(stored[i].second) ? 1 : 0;
  });
  SlotMetadata out;
  out.entries_.reserve(stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (compact[i] != 0) {
      out.entries_.push_back(stored[i]);
    } else if (std::optional<std::string> text = compact_metadata_text(stored[i].second)) {
      out.entries_.emplace_back(stored[i].first, out.rewritten_.emplace_back(std::move(*text)));
    }
  }
  keep_last_entry_per_slot(out.entries_);
  return out;
}

}  // namespace vorbix::vorb
