// The distance metric shared by the index, the store and the files: L2,
// Cosine or InnerProduct, with its codes, text forms and comparison distances.
// A plain value; safe to use from any thread.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorbix {

// Every distance orders smaller as closer: the (squared) Euclidean distance,
// one minus the cosine similarity, or the negated inner product.
class Metric {
 public:
  // The variant codes are part of the file formats: 0, 1, 2.
  enum Value : uint8_t { L2 = 0, Cosine = 1, InnerProduct = 2 };

  constexpr Metric() = default;
  constexpr Metric(Value value) : value_(value) {}  // NOLINT: implicit by design
  constexpr operator Value() const { return value_; }

  // A stored metric byte: 1 is Cosine, 2 is InnerProduct, and every other
  // value (0 and 3-255 alike) is L2. This is how file headers read it.
  static constexpr Metric from_byte(uint8_t byte) {
    return byte == 1 ? Cosine : (byte == 2 ? InnerProduct : L2);
  }

  // The variant index of a compact record (written as a varint); nullopt for
  // an index above 2, which the caller reports as malformed.
  static constexpr std::optional<Metric> from_index(uint64_t index) {
    if (index > 2) return std::nullopt;
    return Metric(static_cast<Value>(index));
  }

  // Lower-cases `text`, then: "l2"/"euclidean" -> L2, "cosine"/"cos" ->
  // Cosine, "ip"/"dot"/"inner_product" -> InnerProduct. Anything else fails
  // with "Unknown metric: {}" carrying the text as given.
  [[nodiscard]] static std::expected<Metric, std::string> parse(std::string_view text);

  constexpr uint8_t code() const { return value_; }
  constexpr Value value() const { return value_; }

  // "L2", "Cosine" or "InnerProduct".
  std::string_view name() const;

  // Node-to-node comparison distance: the squared Euclidean distance, the
  // cosine distance, or minus the dot product.
  float distance_for_comparison(std::span<const float> a, std::span<const float> b) const;
  // As distance_for_comparison with a's Euclidean norm supplied (Cosine only
  // uses it).
  float distance_for_comparison_precomputed(std::span<const float> a, std::span<const float> b,
                                            float norm_a) const;
  // A comparison distance as reported to callers: under L2 the square root of
  // max(0, d), so that an approximate (SQ8) distance that came out slightly
  // negative reports 0 rather than NaN (NaN stays NaN); unchanged otherwise.
  float comparison_to_actual(float d) const;

 private:
  Value value_ = L2;
};

}  // namespace vorbix

template <>
struct fmt::formatter<vorbix::Metric> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(vorbix::Metric metric, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(metric.name(), ctx);
  }
};
