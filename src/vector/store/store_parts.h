// StoreParts: what a vector store is made of (the record table, the graph segments, the metadata
// index, the storage file, the optional side indexes and the settings), with the byte forms a
// flush writes of the side indexes and the sparse-only records every graph build leaves out. The open
// assembles the parts and hands them to VectorStore::from_parts in one piece; from then on the
// store alone changes them, and its owners read them through VectorStore::parts(). Not
// thread-safe: the store's owner holds the store lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "src/types/metric.h"
#include "src/util/bitmap.h"
#include "src/util/byte_chain.h"
#include "src/vector/hnsw/segment_manager.h"
#include "src/vector/metadata/metadata_index.h"
#include "src/vector/muvera/encoder.h"
#include "src/vector/muvera/storage.h"
#include "src/vector/sparse/index.h"
#include "src/vector/store/edges.h"
#include "src/vector/store/record_store.h"
#include "src/vector/store/storage_file.h"
#include "src/vector/store/text_index.h"
#include "src/vector/store/vector_store.h"

namespace vorbix {

// What a store is made of. The open assembles one and hands it to VectorStore::from_parts in one
// piece; the store keeps its parts private from then on.
struct StoreParts {
  RecordStore records;
  std::unique_ptr<hnsw::SegmentManager> segments;  // absent until vectors are indexed
  MetadataIndex metadata_index;
  std::unique_ptr<StorageFile> storage;  // present: persistent store
  std::optional<std::string> storage_path;
  std::unique_ptr<TextIndex> text_index;
  std::optional<TextSearchConfig> text_search_config;
  bool pending_quantization = false;
  uint64_t hnsw_m = 16;
  uint64_t hnsw_ef_construction = 100;
  uint64_t hnsw_ef_search = 100;
  Metric distance_metric = Metric::L2;
  std::optional<MuveraEncoder> muvera_encoder;
  std::optional<MultiVecStorage> multivec_storage;
  std::optional<SparseIndex> sparse_index;
  std::optional<EdgeStore> edge_store;
  std::optional<uint64_t> segment_capacity;
  bool rescore = false;
  float oversample = 3.0f;
  std::optional<uint64_t> max_memory_bytes;
  float auto_compact_threshold = 0.25f;

  // The configuration of every manager and graph a store of these settings builds.
  hnsw::SegmentConfig segment_config(uint64_t dimensions) const;
};

// The side indexes' byte forms, as encode_side_indexes gives them.
struct SideIndexBytes {
  util::ByteChain metadata_index;
  std::optional<util::ByteChain> sparse_index;
  std::optional<util::ByteChain> edge_store;
};

// The slots of the sparse-only records: those set_sparse made for a new id, whose dense vector
// is a placeholder of zeros. They stay out of every graph (writes, builds, rebuilds,
// compaction, the open); dense searches reach them by the exact scan alone. Every other record
// is in a graph, whatever its dense vector holds.
util::Bitmap sparse_only_slots(const SparseIndex* sparse);
// For an index read from bytes that do not list its sparse-only slots: marks them as the writer
// decided, which was from the dense vectors (a slot's sparse vector beside an all-zero dense
// vector). Run on the slots as the bytes name them, before a replay moves any.
void mark_zero_vector_records(const RecordStore& records, SparseIndex& sparse);
// Whether a flush must list the sparse-only slots in the sparse index's bytes: some record with
// a sparse vector and an all-zero dense vector is in a graph, which a reader deciding from the
// dense vectors would leave out.
bool sparse_only_needs_listing(const RecordStore& records, const SparseIndex& sparse);

}  // namespace vorbix
