// LoadedState: what an open's load of the records and its replay of the log hand to the index
// restore and to the open's last steps. Plain data, owned by the one thread that opens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/util/mmap.h"
#include "src/vector/store/edges.h"
#include "src/vector/store/record_store.h"
#include "src/vorb/replay.h"
#include "src/vorb/snapshot.h"

namespace vorbix {

// What the records and the log give, before the indexes are restored.
struct LoadedState {
  RecordStore records;
  vorb::VorbSnapshot snapshot;  // its blobs; vectors moved out
  bool snapshot_used = false;
  uint64_t slim_wal_epoch = 0;
  std::optional<vorb::WalReplayCutoff> cutoff;
  vorb::ReplayPlan plan;
  std::vector<uint32_t> dirty_list;
  std::vector<uint32_t> wal_modified_slots;  // replay order
  std::vector<std::pair<uint32_t, uint32_t>> moves;  // (old slot, new slot), replay order
  // The moves whose entry kept the record's vector (a metadata update). Token sets are not
  // logged, so a multi-vector record keeps its tokens across these moves only: any other entry
  // wrote tokens that are lost.
  std::vector<std::pair<uint32_t, uint32_t>> token_moves;
  // Slots the replay tombstoned (replaced or deleted records), replay order.
  std::vector<uint32_t> wal_tombstoned_slots;
  std::optional<EdgeStore> wal_edge_store;
  std::vector<EdgeTriple> wal_edge_deletes;
  // The replayed changes of texts, in log order: a set with text (the text) or a record delete
  // (none). The text index holds its last commit, which may lack any of them.
  std::vector<std::pair<std::string, std::optional<std::string>>> wal_text_changes;
  std::size_t replayed_entries = 0;
  bool salvaged = false;
  // The slots the loaded naming state covers (1 + the largest slot it names or tombstones).
  uint32_t extent = 0;
  // The same for the storage file's own naming state, whatever the records snapshot says.
  uint32_t vorb_extent = 0;
  // P.records exists but could not be read: its rows are kept on disk.
  bool records_unreadable = false;
  // The records snapshot's bytes, when it was used: the loaded ids and texts view them.
  util::Mmap records_map;
};

}  // namespace vorbix
