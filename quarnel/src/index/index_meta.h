// The content of "meta.json", the commit point of an index: IndexSettings, IndexMeta with its
// segment metas, the reader (load_metas) and the writers (save_metas, save_new_metas). Metas
// are plain values holding shared segment handles; load_metas takes no lock, relying on the
// atomic write.
// Byte layout: doc/text-engine-files.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quarnel/common/json.h"
#include "quarnel/src/core/compressor.h"
#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/directory/directory.h"
#include "quarnel/src/index/segment_meta.h"
#include "quarnel/src/schema/schema.h"

namespace quarnel {

struct IndexSettings {
  Compressor docstore_compression = Compressor::kLz4;
  bool docstore_compress_dedicated_thread = true;
  std::size_t docstore_blocksize = 16384;

  friend bool operator==(const IndexSettings&, const IndexSettings&) = default;
};

struct IndexMeta {
  IndexSettings index_settings;
  std::vector<SegmentMeta> segments;
  Schema schema;
  std::uint64_t opstamp = 0;
  std::optional<std::string> payload;

  // The text of "meta.json" without its final line feed: pretty JSON, two spaces per level,
  // keys in the fixed order.
  [[nodiscard]] io::Result<std::string> to_json_text() const;
};

// "meta.json" as parsed, before its segments are tracked.
struct UntrackedIndexMeta {
  std::vector<InnerSegmentMeta> segments;
  IndexSettings index_settings;
  Schema schema;
  std::uint64_t opstamp = 0;
  std::optional<std::string> payload;

  // By the reading rules (keys in any order, unknown keys ignored, duplicates and trailing
  // characters refused). The error is the JSON reader's.
  [[nodiscard]] static std::expected<UntrackedIndexMeta, JsonError> parse(std::string_view text);
  IndexMeta track(const SegmentMetaInventory& inventory) &&;
};

// Reads "meta.json": a read failure is OpenReadError; bytes that are not UTF-8 or do not parse
// are DataCorruption naming "meta.json". The segments are registered in `inventory`.
[[nodiscard]] Result<IndexMeta> load_metas(const Directory& directory,
                                           const SegmentMetaInventory& inventory);

// Writes "meta.json": serialise with a final line feed, sync the folder, atomic write, sync the
// folder again so the new commit point is durable when this returns. Failures are IoError.
[[nodiscard]] Result<void> save_metas(const IndexMeta& meta, const Directory& directory);

// A failed save_metas and whether the new "meta.json" had already replaced the old one: then
// only the folder sync after the rename failed, and the new commit point is visible but may not
// survive a crash.
struct SaveMetasFailure {
  QuarnelError error;
  bool replaced = false;
};
// save_metas, telling a failure before the rename from one after it.
[[nodiscard]] std::expected<void, SaveMetasFailure> save_metas_telling_replacement(
    const IndexMeta& meta, const Directory& directory);

// The first "meta.json": no segments, opstamp 0, no payload.
[[nodiscard]] Result<void> save_new_metas(const Schema& schema, const IndexSettings& settings,
                                          const Directory& directory);

}  // namespace quarnel
