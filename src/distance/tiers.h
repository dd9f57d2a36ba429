// The instruction-set tiers of the distance kernels and each tier's functions,
// callable directly (tests compare them bit for bit). A tier's functions may
// run only on a processor that has the tier's features. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/util/cpu.h"

namespace vorbix::distance {

enum class Tier : uint8_t { kDefault, kSse41, kAvx2, kAvx512 };

using PairKernel = float (*)(const float* a, const float* b, std::size_t n);
using NormKernel = float (*)(const float* v, std::size_t n);

struct TierKernels {
  PairKernel dot_product;
  NormKernel norm_squared;
  PairKernel l2_distance_squared;
};

// Every tier, widest first.
inline constexpr Tier kAllTiers[] = {Tier::kAvx512, Tier::kAvx2, Tier::kSse41, Tier::kDefault};

std::string_view tier_name(Tier tier);

// Whether a processor with `features` can run `tier`:
//   AVX-512: AVX, AVX2, AVX-512F, F16C, FMA, SSE3, SSSE3, SSE4.1;
//   AVX2:    AVX, AVX2, FMA, SSE3, SSSE3, SSE4.1;
//   SSE4.1:  SSE3, SSSE3, SSE4.1;
//   default: always.
// The AVX2 tier needs FMA because it fuses in hardware; an AVX2 processor
// without FMA takes the SSE4.1 tier, with the same results.
bool tier_available(Tier tier, const util::CpuFeatures& features);

// The widest available tier.
Tier select_tier(const util::CpuFeatures& features);

// select_tier of this processor: the tier the public kernels run.
Tier active_tier();

const TierKernels& tier_kernels(Tier tier);

// Per-tier entry points.
namespace tier_default {
float dot_product(const float* a, const float* b, std::size_t n);
float norm_squared(const float* v, std::size_t n);
float l2_distance_squared(const float* a, const float* b, std::size_t n);
}  // namespace tier_default
namespace tier_sse41 {
float dot_product(const float* a, const float* b, std::size_t n);
float norm_squared(const float* v, std::size_t n);
float l2_distance_squared(const float* a, const float* b, std::size_t n);
}  // namespace tier_sse41
namespace tier_avx2 {
float dot_product(const float* a, const float* b, std::size_t n);
float norm_squared(const float* v, std::size_t n);
float l2_distance_squared(const float* a, const float* b, std::size_t n);
}  // namespace tier_avx2
namespace tier_avx512 {
float dot_product(const float* a, const float* b, std::size_t n);
float norm_squared(const float* v, std::size_t n);
float l2_distance_squared(const float* a, const float* b, std::size_t n);
}  // namespace tier_avx512

}  // namespace vorbix::distance
