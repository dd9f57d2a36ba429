// Run-time choice of the kernel tier and the distances built on the kernels.
// Each public kernel calls through an atomic function pointer that starts at
// its resolver; the first call stores the chosen tier's function (relaxed: the
// code it points to needs no other published data). Two threads resolving at
// once store the same pointer, so the race is harmless.
#include "src/distance/ops.h"

#include <atomic>
#include <cmath>
#include <limits>

#include "src/distance/tiers.h"
#include "src/util/cpu.h"

namespace vorbix::distance {

std::string_view tier_name(Tier tier) {
  switch (tier) {
    case Tier::kDefault:
      return "default";
    case Tier::kSse41:
      return "sse4.1";
    case Tier::kAvx2:
      return "avx2";
    case Tier::kAvx512:
      return "avx512";
  }
  // Reached only by a value outside the enumerators.
  return "unknown";
}

bool tier_available(Tier tier, const util::CpuFeatures& f) {
  const bool sse = f.sse3 && f.ssse3 && f.sse41;
  switch (tier) {
    case Tier::kDefault:
      return true;
    case Tier::kSse41:
      return sse;
    case Tier::kAvx2:
      return sse && f.avx && f.avx2 && f.fma;
    case Tier::kAvx512:
      // These conditions include all of the AVX2 tier's, so a processor lacking only F16C or
      // AVX-512F still gets AVX2.
      return sse && f.avx && f.avx2 && f.avx512f && f.f16c && f.fma;
  }
  return false;
}

// The first match wins, so the result is the widest tier only while kAllTiers stays ordered widest
// first.
Tier select_tier(const util::CpuFeatures& features) {
  for (Tier tier : kAllTiers) {
    if (tier_available(tier, features)) return tier;
  }
  return Tier::kDefault;
}

Tier active_tier() { return select_tier(util::cpu_features()); }

// Returns a table with static lifetime, so callers may keep the reference. The processor is not
// checked here: check tier_available before calling through the table.
const TierKernels& tier_kernels(Tier tier) {
  static constexpr TierKernels kDefault{&tier_default::dot_product, &tier_default::norm_squared,
                                        &tier_default::l2_distance_squared};
  static constexpr TierKernels kSse41{&tier_sse41::dot_product, &tier_sse41::norm_squared,
                                      &tier_sse41::l2_distance_squared};
  static constexpr TierKernels kAvx2{&tier_avx2::dot_product, &tier_avx2::norm_squared,
                                     &tier_avx2::l2_distance_squared};
  static constexpr TierKernels kAvx512{&tier_avx512::dot_product, &tier_avx512::norm_squared,
                                       &tier_avx512::l2_distance_squared};
  switch (tier) {
    case Tier::kDefault:
      return kDefault;
    case Tier::kSse41:
      return kSse41;
    case Tier::kAvx2:
      return kAvx2;
    case Tier::kAvx512:
      return kAvx512;
  }
  return kDefault;
}

namespace {

// Declared ahead because the pointers below start at these functions, whose bodies in turn store
// into the pointers.
float resolve_dot(const float* a, const float* b, std::size_t n);
float resolve_norm(const float* v, std::size_t n);
float resolve_l2(const float* a, const float* b, std::size_t n);

// Constant-initialised, so they hold their resolvers before any code runs.
std::atomic<PairKernel> g_dot{&resolve_dot};
std::atomic<NormKernel> g_norm{&resolve_norm};
std::atomic<PairKernel> g_l2{&resolve_l2};

// Has the kernel's own signature so that it can sit in g_dot. It replaces itself there and then
// forwards the arguments, so the first caller also gets a real result; a thread that loaded the
// old pointer just resolves again.
float resolve_dot(const float* a, const float* b, std::size_t n) {
  const PairKernel f = tier_kernels(active_tier()).dot_product;
  g_dot.store(f, std::memory_order_relaxed);
  return f(a, b, n);
}

float resolve_norm(const float* v, std::size_t n) {
  const NormKernel f = tier_kernels(active_tier()).norm_squared;
  g_norm.store(f, std::memory_order_relaxed);
  return f(v, n);
}

float resolve_l2(const float* a, const float* b, std::size_t n) {
  const PairKernel f = tier_kernels(active_tier()).l2_distance_squared;
  g_l2.store(f, std::memory_order_relaxed);
  return f(a, b, n);
}

}  // namespace

float dot_product(const float* a, const float* b, std::size_t n) {
  return g_dot.load(std::memory_order_relaxed)(a, b, n);
}

float norm_squared(const float* v, std::size_t n) {
  return g_norm.load(std::memory_order_relaxed)(v, n);
}

float l2_distance_squared(const float* a, const float* b, std::size_t n) {
  return g_l2.load(std::memory_order_relaxed)(a, b, n);
}

// Empty spans give -0.0, since the square root of -0.0 keeps its sign.
float l2_distance(std::span<const float> a, std::span<const float> b) {
  return std::sqrt(l2_distance_squared(a, b));
}

float cosine_distance(std::span<const float> a, std::span<const float> b) {
  const float dot = dot_product(a, b);
  const float na = dot_product(a, a);
  const float nb = dot_product(b, b);
  // Tests the squared norms, so a nonzero vector whose squares all underflow to zero also gives
  // NaN. Empty spans do too, as -0.0 equals 0.0f.
  if (na == 0.0f || nb == 0.0f) return std::numeric_limits<float>::quiet_NaN();
  // Taking each root before multiplying keeps the product in range: with na = nb = 1e20, na * nb
  // would overflow a float, while the roots multiply to 1e20.
  const float denom = std::sqrt(na) * std::sqrt(nb);
  return 1.0f - dot / denom;
}

// norm_a is the norm itself, not its square, and is not checked against a. For a = b = {3, 4} the
// caller passes 5, giving 1 - 25 / (5 * 5) = 0; passing 25 would give 0.8.
float cosine_distance_precomputed(std::span<const float> a, std::span<const float> b,
                                  float norm_a) {
  const float dot = dot_product(a, b);
  const float nb = std::sqrt(dot_product(b, b));
  if (norm_a == 0.0f || nb == 0.0f) return std::numeric_limits<float>::quiet_NaN();
  const float denom = nb * norm_a;
  return 1.0f - dot / denom;
}

}  // namespace vorbix::distance
