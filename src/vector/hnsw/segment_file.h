// The segment file: header, node records at a 64-byte boundary (mapped in
// place on load) and the auxiliary block; layout in doc/segment-file.md.
// Plain functions; reading and writing only touch the segment and the file.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/compression/scalar.h"
#include "src/types/metric.h"
#include "src/util/fs.h"
#include "src/vector/hnsw/error.h"
#include "src/vector/hnsw/node_storage.h"
#include "src/vector/hnsw/params.h"
#include "src/vector/hnsw/segment.h"

namespace vorbix::hnsw {

inline constexpr uint32_t kSegmentVersion = 2;
inline constexpr uint64_t kMaxSegmentBlobBytes = 4096;
inline constexpr uint64_t kMaxAuxiliaryBytes = 1073741824;
inline constexpr uint64_t kMaxAuxiliaryListLength = 1000000000;
inline constexpr size_t kSegmentIoBufferBytes = 8192;

struct SegmentHeader {
  uint32_t version = kSegmentVersion;
  uint64_t id = 0;
  std::optional<uint32_t> entry_point;
  Metric distance_fn = Metric::L2;
  HNSWParams params;
  RecordGeometry geometry;
  // Where the first node record starts (computed, not stored).
  uint64_t data_offset = 0;
};

// What the auxiliary block carries beside the records.
struct AuxiliaryData {
  bool sq8 = false;
  bool sq8_trained = false;
  std::optional<compression::ScalarParams> sq8_params;
  std::vector<float> norms;
  std::vector<int32_t> sq8_sums;
  NodeStorage::UpperMap upper_neighbors;
};

// The header and zero pad of a segment file for this index (multiple of 64
// bytes). Internal when a geometry field does not fit in 32 bits.
[[nodiscard]] std::expected<std::vector<uint8_t>, HNSWError> serialize_segment_header(
    const HNSWIndex& index, uint64_t id);
// The metric and parameter blobs alone.
std::vector<uint8_t> serialize_metric_blob(Metric metric);
std::vector<uint8_t> serialize_params_blob(const HNSWParams& params);

std::vector<uint8_t> serialize_auxiliary(const NodeStorage& storage);
// The block's fields; the SQ8 parameters get `dimensions`. Fails with the
// reader's message ("Data too short: ...", "... exceeds safety cap", the mode
// refusals). Never reserves more than the block's remaining bytes can fill.
[[nodiscard]] std::expected<AuxiliaryData, std::string> deserialize_auxiliary(
    std::span<const uint8_t> block, uint64_t dimensions);

// Reads the header from the start of `file`; end of file is Io.
[[nodiscard]] std::expected<SegmentHeader, HNSWError> parse_header(util::File& file);

// What the segment directory knows about a file before opening it.
struct SegmentExpectation {
  uint64_t id = 0;  // from the file name
  uint64_t dimensions = 0;
  Metric distance_fn = Metric::L2;
  bool sq8 = false;
};

// FrozenSegment::load_mmap, with the directory's cross-checks when given.
[[nodiscard]] std::expected<FrozenSegment, HNSWError> load_segment_file(
    const std::string& path, util::FileSystem& fs, const SegmentExpectation* expected);

}  // namespace vorbix::hnsw
