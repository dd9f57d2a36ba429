// The storage file seam's default batch append. Called under the exclusive store lock.
#include "src/vector/store/storage_file.h"

namespace vorbix {

StoreResult<void> StorageFile::wal_append_inserts(std::span<const WalInsert> entries) {
  const WalMark mark = wal_mark();
  for (const WalInsert& entry : entries) {
    StoreResult<void> appended =
        entry.with_text ? wal_append_insert_with_text(entry.id, entry.vector,
                                                      entry.metadata_json, entry.inline_text)
                        : wal_append_insert(entry.id, entry.vector, entry.metadata_json);
    if (!appended) {
      // The failure is what the caller reports; a failed cut leaves the log refusing appends.
      (void)wal_rollback(mark);
      return appended;
    }
  }
  return {};
}

}  // namespace vorbix
