// Metric parsing, names and comparison distances. Pure; thread-safe.
#include "src/types/metric.h"

#include <cmath>

#include "src/distance/ops.h"

namespace vorbix {

// Only ASCII letters are folded, so the result does not depend on the locale. The whole text must
// match: "l2 " with a trailing space is refused.
std::expected<Metric, std::string> Metric::parse(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "l2" || lower == "euclidean") return Metric(L2);
  if (lower == "cosine" || lower == "cos") return Metric(Cosine);
  if (lower == "ip" || lower == "dot" || lower == "inner_product") return Metric(InnerProduct);
  return std::unexpected(fmt::format("Unknown metric: {}", text));
}

std::string_view Metric::name() const {
  switch (value_) {
    case L2:
      return "L2";
    case Cosine:
      return "Cosine";
    case InnerProduct:
      return "InnerProduct";
  }
  // The three enumerators return above; a value outside them reads as L2, as in from_byte.
  return "L2";
}

float Metric::distance_for_comparison(std::span<const float> a, std::span<const float> b) const {
  switch (value_) {
    case Cosine:
      return distance::cosine_distance(a, b);
    case InnerProduct:
      // Negated so that smaller means closer: dot products of 4 and 1 become -4 and -1, and the 4
      // sorts first.
      return -distance::dot_product(a, b);
    case L2:
      break;
  }
  return distance::l2_distance_squared(a, b);
}

// The caller must pass a's true norm, which is not checked here; comparing one a with many b then
// computes it only once.
float Metric::distance_for_comparison_precomputed(std::span<const float> a,
                                                  std::span<const float> b, float norm_a) const {
  switch (value_) {
    case Cosine:
      return distance::cosine_distance_precomputed(a, b, norm_a);
    case InnerProduct:
      return -distance::dot_product(a, b);
    case L2:
      break;
  }
  return distance::l2_distance_squared(a, b);
}

float Metric::comparison_to_actual(float d) const {
  // The inner product stays negated here, so a dot product of 4 is reported as -4.
  if (value_ != L2) return d;
  // Exact squared distances are never negative, but SQ8 approximations of
  // near-duplicates can be; their square root would report NaN.
  return std::sqrt(d < 0.0f ? 0.0f : d);
}

}  // namespace vorbix
