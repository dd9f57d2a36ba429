// SQ8 side of the node storage: buffering before training, training (or a
// quantizer given), quantized writes and the approximate squared Euclidean
// distance.
// Writers need exclusive access; the distance functions only read.
#include <algorithm>

#include "src/util/error.h"
#include "src/vector/hnsw/node_storage.h"

namespace vorbix::hnsw {

// Grows both side arrays on demand to id + 1 entries, so ids may arrive with gaps: a first write
// to id 5 leaves entries 0 to 4 at zero. The sum is formed in 64 bits, so the largest 32-bit id
// does not wrap to zero.
void NodeStorage::write_sq8_entry(uint32_t id, float norm, int32_t sum) {
  const uint64_t need = static_cast<uint64_t>(id) + 1;
  if (norms_.size() < need) norms_.resize(need);
  if (sq8_sums_.size() < need) sq8_sums_.resize(need);
  norms_[id] = norm;
  sq8_sums_[id] = sum;
}

std::expected<void, std::string> NodeStorage::set_vector_sq8(uint32_t id,
                                                             std::span<const float> vector) {
  if (sq8_trained_) {
    if (!sq8_params_) return std::unexpected(std::string("SQ8 params missing despite trained flag"));
    write_codes(id, vector);
    return {};
  }
  // The vector joins the buffer before the count below is taken, so the one being stored counts
  // towards the training threshold.
  training_buffer_.insert(training_buffer_.end(), vector.begin(), vector.end());
  std::byte* rec = record_mut(id);
  // Until training the floats live in the buffer; the record's code area reads as zeros.
  if (dimensions_ != 0) std::memset(rec + vector_offset_, 0, dimensions_);
  if (dimensions_ != 0 && training_buffer_.size() / dimensions_ >= compression::kSq8TrainingVectors) {
    return train_quantization();
  }
  return {};
}

std::expected<void, std::string> NodeStorage::train_quantization() {
  const uint64_t d = dimensions_;
  const uint64_t n = d == 0 ? 0 : training_buffer_.size() / d;
  std::vector<std::span<const float>> vectors;
  vectors.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    vectors.emplace_back(training_buffer_.data() + i * d, d);
  }
  auto trained = compression::ScalarParams::train(vectors);
  // Returning before set_sq8_params keeps the buffer and the untrained state as they were.
  if (!trained) return std::unexpected(std::move(trained).error());
  set_sq8_params(*trained);
  return {};
}

void NodeStorage::set_sq8_params(const compression::ScalarParams& params) {
  VX_INVARIANT(sq8_ && !sq8_trained_, "a quantizer for storage that is not untrained SQ8");
  // Must be set before the loop, because write_codes dereferences sq8_params_.
  sq8_params_ = params;
  sq8_trained_ = true;
  // Buffered vector i belongs to node i: every node gets exactly one
  // set_vector, in id order, before training.
  const uint64_t d = dimensions_;
  const uint64_t n = d == 0 ? 0 : training_buffer_.size() / d;
  for (uint64_t i = 0; i < n; ++i) {
    write_codes(static_cast<uint32_t>(i),
                std::span<const float>(training_buffer_.data() + i * d, d));
  }
  // Swapping with an empty temporary gives the memory back; clear() would keep the capacity.
  std::vector<float>().swap(training_buffer_);
}

void NodeStorage::write_codes(uint32_t id, std::span<const float> vector) {
  compression::QuantizedVector q = sq8_params_->quantize(vector);
  std::byte* rec = record_mut(id);
  if (!q.data.empty()) std::memcpy(rec + vector_offset_, q.data.data(), q.data.size());
  write_sq8_entry(id, q.norm_sq, q.sum);
}

void NodeStorage::flush_sq8_training() {
  if (sq8_ && !sq8_trained_ && !training_buffer_.empty()) (void)train_quantization();
}

std::optional<compression::QueryPrep> NodeStorage::prepare_query(
    std::span<const float> query) const {
  if (!sq8_params_) return std::nullopt;
  return sq8_params_->prepare_query(query);
}

std::optional<float> NodeStorage::distance_sq8(const compression::QueryPrep& prep,
                                               uint32_t id) const {
  if (!sq8_params_ || !sq8_trained_ || id >= len_) return std::nullopt;
  // The side arrays can be shorter than len_: a node that is allocated but has no codes written
  // yet has no entry.
  if (id >= norms_.size() || id >= sq8_sums_.size()) return std::nullopt;
  const uint32_t dot = compression::int_dot_product(
      std::span<const uint8_t>(prep.quantized.data(), std::min<uint64_t>(prep.quantized.size(), dimensions_)),
      std::span<const uint8_t>(codes_unchecked(id), dimensions_));
  // With a value read as code * s + o, the inner product expands to d*o*o + s*o*(both code sums) +
  // s*s*dot. For s = 0.5, o = 1, codes (2, 4) and (6, 0): c = 2, b = 12 * 0.5 = 6, a = 0.25 * 12 =
  // 3, so inner is 11, as (2, 3) times (4, 1) gives.
  const float s = sq8_params_->scale;
  const float o = sq8_params_->offset;
  // Exactly this order of single-precision operations: the result is part of
  // what searches report, so it must be the same everywhere.
  const float c = (o * o) * static_cast<float>(dimensions_);
  const float a = (s * s) * static_cast<float>(dot);
  const float b = static_cast<float>(sq8_sums_[id] + prep.sum) * (s * o);
  const float inner = c + (b + a);
  // Squared distance as |q|^2 + |x|^2 - 2 * inner: norms 13 and 17 with inner 11 give 8.
  return (prep.norm_sq + norms_[id]) - (inner + inner);
}

void NodeStorage::distance_sq8_batch(const compression::QueryPrep& prep,
                                     std::span<const uint32_t> ids, std::span<float> out) const {
  const size_t n = std::min(ids.size(), out.size());
  for (size_t i = 0; i < n; ++i) {
    // Fetches the codes two ids ahead while this one is computed; the test on n keeps the index
    // inside ids.
    if (i + 2 < n) prefetch_vector(ids[i + 2]);
    if (auto d = distance_sq8(prep, ids[i])) out[i] = *d;
  }
}

}  // namespace vorbix::hnsw
