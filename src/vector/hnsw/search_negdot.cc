// The plain layer search instantiated for the NegDot marker.
// Reads the index only; uses the calling thread's QueryBuffers.
#include "src/vector/hnsw/layer_search.h"

namespace vorbix::hnsw {

template <Distance D>
std::expected<std::vector<Candidate>, HNSWError> search_layer_mono(
    const NodeStorage& storage, const DistanceContext<D>& ctx,
    std::span<const uint32_t> entry_points, uint64_t ef, uint8_t level) {
  return run_layer_search(storage, ctx, entry_points, ef, level, StandardCollector(storage),
                          ResultOrder::kDistanceThenId);
}

template std::expected<std::vector<Candidate>, HNSWError> search_layer_mono<NegDot>(
    const NodeStorage&, const DistanceContext<NegDot>&, std::span<const uint32_t>, uint64_t, uint8_t);

}  // namespace vorbix::hnsw
