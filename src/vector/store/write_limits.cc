// What a persistent store refuses to write because its log or storage files could not read it
// back: the sizes of a record or an edge, measured before anything changes. Reads only; callers
// hold the store lock.
#include "src/vector/store/store_parts.h"
#include "src/vector/store/vector_store.h"

namespace vorbix {
namespace {

// The metadata's compact JSON bytes: a bound (a walk) or the exact count (a write). A value the
// writer refuses counts as none here; the write reports that refusal itself.
std::size_t metadata_bound(const util::Json* metadata) {
  return metadata == nullptr ? 0 : util::json_compact_length_bound(*metadata);
}
std::size_t metadata_exact(const util::Json* metadata) {
  if (metadata == nullptr) return 0;
  auto text = util::json_dump(*metadata);
  return text ? text->size() : 0;
}

// Whether the log takes `text` from the metadata's "text" rather than inline.
bool text_in_metadata(const util::Json* metadata, std::string_view text) {
  if (metadata == nullptr || !metadata->is_object()) return false;
  const auto it = metadata->find("text");
  return it != metadata->end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

// Passes on the bound, which nearly every record does at once; only a record the bound fails is
// measured exactly, so that the limits hold to the byte.
template <typename Check>
StoreResult<void> check_metadata_sizes(const util::Json* metadata, Check&& check) {
  if (check(metadata_bound(metadata))) return {};
  return check(metadata_exact(metadata));
}

}  // namespace

StoreResult<void> VectorStore::check_record_fits(
    std::string_view id, std::size_t dimensions, const util::Json* metadata,
    std::optional<std::string_view> indexed_text) const {
  if (parts_->storage == nullptr) return {};
  LoggedRecordSize size{id.size(), dimensions, 0, indexed_text.has_value(), std::nullopt};
  if (indexed_text && !text_in_metadata(metadata, *indexed_text)) {
    size.inline_text_bytes = indexed_text->size();
  }
  return check_metadata_sizes(metadata, [&](std::size_t bytes) {
    size.metadata_bytes = bytes;
    return parts_->storage->check_record_fits(size);
  });
}

StoreResult<void> VectorStore::check_record_fits(std::string_view id, std::size_t dimensions,
                                                 const StoredMetadata& metadata) const {
  if (parts_->storage == nullptr) return {};
  if (const util::Json* tree = metadata.tree()) return check_record_fits(id, dimensions, tree);
  const std::size_t bytes = metadata.text() ? metadata.text()->size() : 0;
  return parts_->storage->check_record_fits(LoggedRecordSize{id.size(), dimensions, bytes});
}

StoreResult<void> VectorStore::check_edge_fits(std::string_view from_id, std::string_view to_id,
                                               std::string_view edge_type,
                                               const std::optional<util::Json>& metadata) const {
  if (parts_->storage == nullptr) return {};
  return check_metadata_sizes(metadata ? &*metadata : nullptr, [&](std::size_t bytes) {
    return parts_->storage->check_edge_fits(from_id, to_id, edge_type, bytes);
  });
}

}  // namespace vorbix
