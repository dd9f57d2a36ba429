// Distances from one query to a group of stored vectors at once. Each result
// is bit-identical to the per-pair kernel (same chunks, same accumulators,
// same lane and tail order); only the group's loads and sums are interleaved,
// so the query is read once per chunk and the vectors' latencies overlap.
// Pure functions; safe to call from any number of threads.
#pragma once

#include <cstddef>

namespace vorbix::hnsw {

// The group size the interleaved versions take.
inline constexpr std::size_t kDistanceGroup = 4;

// out[i] = distance::l2_distance_squared(query, vectors[i], n), i < count.
void l2_squared_group(const float* query, const float* const* vectors, std::size_t count,
                      std::size_t n, float* out);
// out[i] = distance::dot_product(query, vectors[i], n), i < count.
void dot_product_group(const float* query, const float* const* vectors, std::size_t count,
                       std::size_t n, float* out);

}  // namespace vorbix::hnsw
