// StoreParts: what a vector store is made of (the record table, the graph segments, the metadata
// index, the storage file, the optional side indexes and the settings), with the byte forms a
// flush writes of the side indexes and the sparse-only rule every graph build keeps. The open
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

// Whether the live record in `slot` is sparse-only: its dense vector is all zeros and it has a
// sparse vector, as set_sparse gives a new id. Such a record stays out of every graph (writes,
// builds, rebuilds, compaction, the open); dense searches reach it by the exact scan alone.
bool is_sparse_only(const RecordStore& records, const SparseIndex* sparse, uint32_t slot);
// The live sparse-only slots.
util::Bitmap sparse_only_slots(const RecordStore& records, const SparseIndex* sparse);

}  // namespace vorbix
