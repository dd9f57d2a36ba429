// The replay of the log at an open: the pending entries the loaded state lacks, inserts
// verified and decoded on the worker pool, then every entry applied to the record table in log
// order. Runs on the opening thread before the store is shared.
#include "src/vorb/store/store_replay.h"

#include <fmt/format.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "src/util/json.h"
#include "src/util/pool.h"
#include "src/vorb/replay.h"
#include "src/vorb/store/store_family.h"
#include "src/vorb/store/store_storage.h"

namespace vorbix {

namespace {

using vorb::VorbFile;

// A log insert, verified and decoded off the replay's order.
struct DecodedInsert {
  std::optional<vorb::WalInsertData> data;
  std::optional<util::Json> metadata;
  std::optional<std::string> text;  // of a record written with its text
  std::optional<std::string> fault;  // why it does not verify or decode
};

// An entry that the log's framing kept but that fails its checksum or does not decode: the
// writer writes neither, so the log is damaged, and skipping it would open the store as less.
StoreError damaged_entry(const VorbFile& file, const vorb::WalEntry& entry, std::string_view why) {
  return StoreError(fmt::format(
      "The write-ahead log {} is damaged: its entry with timestamp {} {}: the database was not "
      "opened and the log was left as it is",
      file.wal().path(), entry.header.timestamp, why));
}

std::string decode_fault(const vorb::StorageError& e) {
  return fmt::format("does not decode ({})", e.message());
}

// Inserts, nearly all of a log, are verified and decoded on the pool; an entry that is not an
// insert has no data, one that does not verify or parse has its fault.
std::vector<DecodedInsert> decode_inserts(std::span<const vorb::WalEntry> entries) {
  std::vector<DecodedInsert> inserts(entries.size());
  util::parallel_for(0, entries.size(), 256, [&](std::size_t i) {
    const vorb::WalEntry& entry = entries[i];
    if (entry.header.entry_type != vorb::WalEntryType::InsertNode) return;
    if (!entry.verify()) {
      inserts[i].fault = "fails its checksum";
      return;
    }
    auto data = vorb::parse_wal_insert(entry.data);
    if (!data) {
      inserts[i].fault = decode_fault(data.error());
      return;
    }
    inserts[i].metadata = parse_logged_metadata(data->metadata);
    if (data->with_text) inserts[i].text = logged_text(*data, inserts[i].metadata);
    inserts[i].data = std::move(*data);
  });
  return inserts;
}

// One decoded insert into the table, its slot's moves and text change noted.
StoreResult<void> replay_insert(DecodedInsert& insert, RecordStore& records, LoadedState& st) {
  // The first vector of a table without dimensions fixes them, and the
  // records loaded or replayed without a vector take zeros of that length.
  const std::optional<uint32_t> old_slot = records.get_slot(insert.data->id);
  const bool same_vector = old_slot && records.is_live(*old_slot) &&
                           same_floats(records.get_vector(*old_slot), insert.data->vector);
  VX_ASSIGN_OR_RETURN(const uint32_t slot, records.set(insert.data->id, insert.data->vector,
                                                       std::move(insert.metadata)));
  st.wal_modified_slots.push_back(slot);
  if (old_slot) {
    st.moves.emplace_back(*old_slot, slot);
    st.wal_tombstoned_slots.push_back(*old_slot);
  }
  if (same_vector) st.token_moves.emplace_back(*old_slot, slot);
  if (insert.text) st.wal_text_changes.emplace_back(insert.data->id, std::move(insert.text));
  ++st.replayed_entries;
  return {};
}

// One verified entry that is not an insert: a delete, or an edge added or deleted; the fault
// of one that does not decode.
template <typename Data>
std::optional<std::string> replay_decoded(vorb::StorageResult<Data> data,
                                          const std::function<void(Data&)>& apply) {
  if (!data) return decode_fault(data.error());
  apply(*data);
  return std::nullopt;
}

std::optional<std::string> replay_other(const vorb::WalEntry& entry, RecordStore& records,
                                        LoadedState& st) {
  switch (entry.header.entry_type) {
    case vorb::WalEntryType::DeleteNode:
      return replay_decoded<vorb::WalDeleteData>(
          vorb::parse_wal_delete(entry.data), [&](vorb::WalDeleteData& data) {
            if (const std::optional<uint32_t> removed = records.remove(data.id)) {
              st.wal_tombstoned_slots.push_back(*removed);
            }
            st.wal_text_changes.emplace_back(std::move(data.id), std::nullopt);
            ++st.replayed_entries;
          });
    case vorb::WalEntryType::InsertEdge:
      return replay_decoded<vorb::WalInsertEdgeData>(
          vorb::parse_wal_insert_edge(entry.data), [&](vorb::WalInsertEdgeData& data) {
            if (!st.wal_edge_store) st.wal_edge_store.emplace();
            st.wal_edge_store->add_edge(Edge{std::move(data.from_id), std::move(data.to_id),
                                             std::move(data.edge_type), data.weight,
                                             parse_logged_metadata(data.metadata)});
            ++st.replayed_entries;
          });
    case vorb::WalEntryType::DeleteEdge:
      return replay_decoded<vorb::WalDeleteEdgeData>(
          vorb::parse_wal_delete_edge(entry.data), [&](vorb::WalDeleteEdgeData& data) {
            if (st.wal_edge_store) {
              (void)st.wal_edge_store->remove_edge(data.from_id, data.to_id, data.edge_type);
            }
            st.wal_edge_deletes.push_back(EdgeTriple{std::move(data.from_id),
                                                     std::move(data.to_id),
                                                     std::move(data.edge_type)});
            ++st.replayed_entries;
          });
    case vorb::WalEntryType::InsertNode:  // replay_insert's
      return std::nullopt;
    case vorb::WalEntryType::Checkpoint:  // the log's walk keeps none
      break;
  }
  return std::string("is of a kind the writer never writes");
}

}  // namespace

bool same_floats(std::optional<std::span<const float>> stored, std::span<const float> logged) {
  return stored && stored->size() == logged.size() &&
         std::memcmp(stored->data(), logged.data(), logged.size_bytes()) == 0;
}

StoreResult<void> replay_log(VorbFile& file, RecordStore& records, LoadedState& st) {
  const uint64_t log_epoch = file.wal_truncation_epoch();
  // Pending entries.
  st.plan = vorb::plan_replay(st.snapshot_used, st.slim_wal_epoch, log_epoch, st.cutoff);
  if (st.plan.scope == vorb::ReplayScope::kAllCovered) return {};
  auto pending = file.pending_wal_entries();
  if (!pending) return std::unexpected(storage_error(pending.error()));
  std::vector<vorb::WalEntry> scratch;
  const std::span<const vorb::WalEntry> entries =
      vorb::entries_to_replay(st.plan, *pending, scratch);

  std::vector<DecodedInsert> inserts = decode_inserts(entries);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const vorb::WalEntry& entry = entries[i];
    if (inserts[i].fault) return std::unexpected(damaged_entry(file, entry, *inserts[i].fault));
    if (entry.header.entry_type == vorb::WalEntryType::InsertNode) {
      VX_RETURN_IF_ERROR(replay_insert(inserts[i], records, st));
      continue;
    }
    if (!entry.verify()) return std::unexpected(damaged_entry(file, entry, "fails its checksum"));
    if (auto fault = replay_other(entry, records, st)) {
      return std::unexpected(damaged_entry(file, entry, *fault));
    }
  }
  return {};
}

}  // namespace vorbix
