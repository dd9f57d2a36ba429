// serialize_u64_based_column_values. One thread.
#include "quarnel/columnar/column_values/u64_based/serialize.h"

#include <vector>

#include "quarnel/columnar/column_values/u64_based/bitpacked.h"
#include "quarnel/columnar/column_values/u64_based/blockwise_linear.h"
#include "quarnel/columnar/column_values/u64_based/linear.h"
#include "src/util/error.h"

namespace quarnel::columnar {

std::unique_ptr<ColumnCodecEstimator> make_estimator(CodecType codec) {
  switch (codec) {
    case CodecType::kBitpacked: return std::make_unique<BitpackedCodecEstimator>();
    case CodecType::kLinear: return std::make_unique<LinearCodecEstimator>();
    case CodecType::kBlockwiseLinear: return std::make_unique<BlockwiseLinearEstimator>();
  }
  VX_INVARIANT(false, "unknown codec type");
  return nullptr;
}

// The first walk feeds the statistics and every candidate together; estimates are asked for
// afterwards because they need the finished statistics. The second walk goes to the winner alone,
// so `values` has to yield the same sequence both times.
io::Result<void> serialize_u64_based_column_values(const Iterable<std::uint64_t>& values,
                                                   std::span<const CodecType> codec_types,
                                                   Write& writer) {
  std::vector<std::unique_ptr<ColumnCodecEstimator>> estimators;
  estimators.reserve(codec_types.size());
  for (CodecType codec : codec_types) estimators.push_back(make_estimator(codec));

  StatsCollector stats_collector;
  {
    auto it = values.boxed_iter();
    while (auto value = it->next()) {
      stats_collector.collect(*value);
      for (auto& estimator : estimators) estimator->collect(*value);
    }
  }
  for (auto& estimator : estimators) estimator->finalize();
  const ColumnStats stats = stats_collector.stats();

  // Kept apart from the figure so that an estimate of 0 is not taken for "none yet".
  std::optional<std::size_t> best;
  std::uint64_t best_estimate = 0;
  for (std::size_t i = 0; i < estimators.size(); ++i) {
    const std::optional<std::uint64_t> estimate = estimators[i]->estimate(stats);
    // No estimate means that the codec does not apply, as with linear for fewer than 512 values.
    if (!estimate) continue;
    if (!best || *estimate < best_estimate) {
      best = i;
      best_estimate = *estimate;
    }
  }
  // An empty codec list ends here too.
  if (!best) return std::unexpected(io::Error::invalid_data(kNoApplicableCodecText));

  const std::uint8_t codec_byte[1] = {static_cast<std::uint8_t>(codec_types[*best])};
  // The byte is written here and not by the estimator; if serialize then fails, it has already
  // gone to the writer.
  VX_RETURN_IF_ERROR(writer.write_all(codec_byte));
  auto second_pass = values.boxed_iter();
  return estimators[*best]->serialize(stats, *second_pass, writer);
}

}  // namespace quarnel::columnar
