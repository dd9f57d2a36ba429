// ExactVectors: where a segment manager finds the vector each record was given, by record slot
// (the store's record table). SQ8 segments keep codes that clip whatever lies outside their own
// quantizer's range; the manager retrains merged segments from these vectors and ranks the hits
// of differently quantized segments by them. Read under the caller's lock only: by any number of
// searches at once, never while the vectors change.
#pragma once

#include <cstdint>
#include <span>

namespace vorbix::hnsw {

class ExactVectors {
 public:
  virtual ~ExactVectors() = default;
  // The vector of the record in `slot`, tombstoned or not; empty when there is none.
  virtual std::span<const float> exact_vector(uint32_t slot) const = 0;

 protected:
  ExactVectors() = default;
  ExactVectors(const ExactVectors&) = default;
  ExactVectors& operator=(const ExactVectors&) = default;
};

}  // namespace vorbix::hnsw
