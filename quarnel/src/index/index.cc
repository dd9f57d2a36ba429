// Index creation and opening. Thread-safe: nothing here holds state beyond the handles.
#include "quarnel/src/index/index.h"

#include "quarnel/src/directory/mmap_directory.h"
#include "quarnel/src/directory/ram_directory.h"
#include "quarnel/src/index/segment.h"
#include "src/util/error.h"

namespace quarnel {

// Both tokenizer managers start as the defaults. IndexBuilder::create replaces them afterwards,
// but an index returned by open() still has the defaults, so a caller with its own tokenizers must
// set them again.
Index::Index(ManagedDirectory directory, Schema schema, IndexSettings settings,
             SegmentMetaInventory inventory)
    : directory_(std::move(directory)),
      schema_(std::move(schema)),
      settings_(settings),
      tokenizers_(TokenizerManager::make_default()),
      fast_field_tokenizers_(TokenizerManager::make_default()),
      inventory_(std::move(inventory)) {}

Index Index::open_from_metas(ManagedDirectory directory, const IndexMeta& metas,
                             SegmentMetaInventory inventory) {
  return Index(std::move(directory), metas.schema, metas.index_settings, std::move(inventory));
}

Result<Index> Index::create_in_dir(const std::string& path, Schema schema) {
  return IndexBuilder().schema(std::move(schema)).create_in_dir(path);
}

// Throws InvariantViolation on failure instead of returning an error as create_in_dir does. The
// schema is always set, so validate() cannot be the cause.
Index Index::create_in_ram(Schema schema) {
  auto index = IndexBuilder().schema(std::move(schema)).create_in_ram();
  VX_INVARIANT(index.has_value(), "creating an index in memory failed");
  return std::move(*index);
}

Result<bool> Index::exists(const Directory& directory) {
  // Only the meta file decides: a folder that holds other files but not this one counts as having
  // no index.
  auto found = directory.exists(kMetaFilepath);
  if (!found) return std::unexpected(QuarnelError(std::move(found).error()));
  return *found;
}

Result<Index> Index::open(std::unique_ptr<Directory> directory) {
  VX_ASSIGN_OR_RETURN(ManagedDirectory managed, ManagedDirectory::wrap(std::move(directory)));
  SegmentMetaInventory inventory;
  // The qualified name is needed because Index has a load_metas member of its own, which would
  // hide the free function. The inventory passed in is the one the index then keeps, so
  // new_segment() works with the same inventory as the loaded metas.
  VX_ASSIGN_OR_RETURN(IndexMeta metas, quarnel::load_metas(managed, inventory));
  return open_from_metas(std::move(managed), metas, std::move(inventory));
}

namespace {

Result<std::unique_ptr<Directory>> open_folder(const std::string& path) {
  auto folder = MmapDirectory::open(path);
  if (!folder) return std::unexpected(QuarnelError(std::move(folder).error()));
  // The opened folder is a local of this function, so callers receive a heap-allocated clone that
  // they own.
  return folder->box_clone();
}

}  // namespace

Result<Index> Index::open_in_dir(const std::string& path) {
  VX_ASSIGN_OR_RETURN(std::unique_ptr<Directory> folder, open_folder(path));
  return open(std::move(folder));
}

Result<std::vector<SegmentMeta>> Index::searchable_segment_metas() const {
  VX_ASSIGN_OR_RETURN(IndexMeta metas, load_metas());
  return std::move(metas.segments);
}

Result<std::vector<Segment>> Index::searchable_segments() const {
  VX_ASSIGN_OR_RETURN(std::vector<SegmentMeta> metas, searchable_segment_metas());
  std::vector<Segment> segments;
  segments.reserve(metas.size());
  // The metas are a local copy, so each can be moved into its segment; the segments keep the order
  // of the metas.
  for (SegmentMeta& meta : metas) segments.push_back(segment(std::move(meta)));
  return segments;
}

Segment Index::segment(SegmentMeta meta) const { return Segment(*this, std::move(meta)); }

Segment Index::new_segment() const {
  // A new segment starts with a random id and a document count of 0.
  return segment(inventory_.new_segment_meta(SegmentId::generate_random(), 0));
}

IndexBuilder::IndexBuilder()
    : tokenizer_manager_(TokenizerManager::make_default()),
      fast_field_tokenizer_manager_(TokenizerManager::make_default()) {}

Result<void> IndexBuilder::validate() const {
  if (!schema_) return std::unexpected(QuarnelError::invalid_argument(kNoSchemaPassedText));
  return {};
}

Result<Schema> IndexBuilder::get_expect_schema() const {
  if (!schema_)
    return std::unexpected(QuarnelError(QuarnelError::IndexBuilderMissingArgument{"schema"}));
  // Returns a copy, so the builder keeps its schema and can create another index.
  return *schema_;
}

Result<Index> IndexBuilder::create(std::unique_ptr<Directory> directory) const {
  // Runs before the directory is wrapped, so a builder without a schema fails with an invalid
  // argument before ManagedDirectory is involved.
  VX_RETURN_IF_ERROR(validate());
  VX_ASSIGN_OR_RETURN(ManagedDirectory managed, ManagedDirectory::wrap(std::move(directory)));
  VX_ASSIGN_OR_RETURN(Schema schema, get_expect_schema());
  // The metas are saved before the Index is built, so a failed save returns no index. The schema
  // is moved only after this call has used it, and the metas assembled below carry the same schema
  // and settings.
  VX_RETURN_IF_ERROR(save_new_metas(schema, index_settings_, managed));
  IndexMeta metas;
  metas.index_settings = index_settings_;
  metas.schema = std::move(schema);
  Index index = Index::open_from_metas(std::move(managed), metas, SegmentMetaInventory());
  // open_from_metas has installed the default managers; these two calls put the builder's in their
  // place.
  index.set_tokenizers(tokenizer_manager_);
  index.set_fast_field_tokenizers(fast_field_tokenizer_manager_);
  return index;
}

Result<Index> IndexBuilder::create_in_dir(const std::string& path) const {
  VX_ASSIGN_OR_RETURN(std::unique_ptr<Directory> folder, open_folder(path));
  VX_ASSIGN_OR_RETURN(const bool exists, Index::exists(*folder));
  // create() does not look for an existing index itself, so this check has to come before it,
  // while `folder` has not been moved yet.
  if (exists) return std::unexpected(QuarnelError(QuarnelError::IndexAlreadyExists{}));
  return create(std::move(folder));
}

Result<Index> IndexBuilder::create_in_ram() const {
  // The directory is newly created, so no check for an existing index is needed.
  return create(std::make_unique<RamDirectory>(RamDirectory::create()));
}

}  // namespace quarnel
