// Feature decoding from raw CPUID/XCR0 words, and the detected set against the
// compiler runtime's own detection.
#include "src/util/cpu.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace vorbix::util {
namespace {

// ECX bits of CPUID leaf 1 from bit 0 up: SSE3, SSSE3, FMA, SSE4.1, OSXSAVE, AVX and F16C. The
// cases clear one bit at a time, such as 27 for OSXSAVE.
constexpr uint32_t kLeaf1All =
    (1u << 0) | (1u << 9) | (1u << 12) | (1u << 19) | (1u << 27) | (1u << 28) | (1u << 29);
// EBX bits of CPUID leaf 7: AVX2 at bit 5 and AVX-512F at bit 16.
constexpr uint32_t kLeaf7All = (1u << 5) | (1u << 16);
constexpr uint64_t kXcr0Full = 0x7 | 0xE0;  // x87, SSE, AVX, opmask, ZMM halves, ZMM16-31

TEST(CpuFeaturesTest, WiderStateCountsOnlyWhenTheOsSavesIt) {
  struct Case {
    const char* name;
    CpuidWords words;
    CpuFeatures expected;
  };
  const CpuFeatures sse_only{.sse3 = true, .ssse3 = true, .sse41 = true};
  CpuFeatures avx_family = sse_only;
  avx_family.avx = avx_family.avx2 = avx_family.fma = avx_family.f16c = true;
  CpuFeatures everything = avx_family;
  everything.avx512f = true;

  // The third word moves the result between the three sets. 0x7 | 0x20 adds the opmask bit alone,
  // so AVX2 stays and AVX-512F goes; 0x3 | 0xE0 lacks the YMM bit, so the whole AVX family goes
  // even though the ZMM bits are set.
  const Case cases[] = {
      {"all present and saved", {kLeaf1All, kLeaf7All, kXcr0Full}, everything},
      {"ZMM state not saved", {kLeaf1All, kLeaf7All, 0x7}, avx_family},
      {"opmask saved but not the ZMM halves", {kLeaf1All, kLeaf7All, 0x7 | 0x20}, avx_family},
      {"YMM state not saved", {kLeaf1All, kLeaf7All, 0x3 | 0xE0}, sse_only},
      {"OS never enabled XSAVE", {kLeaf1All & ~(1u << 27), kLeaf7All, kXcr0Full}, sse_only},
      {"nothing", {0, 0, 0}, CpuFeatures{}},
      {"AVX2 without FMA",
       {kLeaf1All & ~(1u << 12), 1u << 5, 0x7},
       [&] {
         CpuFeatures f = avx_family;
         f.fma = false;
         return f;
       }()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_cpu_features(c.words), c.expected) << c.name;
  }
}

TEST(CpuFeaturesTest, MatchesTheCompilerRuntimeAndIsCached) {
  const CpuFeatures& f = cpu_features();
  __builtin_cpu_init();
  EXPECT_EQ(f.sse3, bool(__builtin_cpu_supports("sse3")));
  EXPECT_EQ(f.ssse3, bool(__builtin_cpu_supports("ssse3")));
  EXPECT_EQ(f.sse41, bool(__builtin_cpu_supports("sse4.1")));
  EXPECT_EQ(f.avx, bool(__builtin_cpu_supports("avx")));
  EXPECT_EQ(f.avx2, bool(__builtin_cpu_supports("avx2")));
  EXPECT_EQ(f.fma, bool(__builtin_cpu_supports("fma")));
  EXPECT_EQ(f.avx512f, bool(__builtin_cpu_supports("avx512f")));
  // Equal addresses show that a second call returns the same object, not another decoded copy.
  EXPECT_EQ(&cpu_features(), &f);
  std::printf("cpu features: %s\n", describe(f).c_str());
}

}  // namespace
}  // namespace vorbix::util
