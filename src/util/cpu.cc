// CPUID/XGETBV based feature detection. The cached result is a function-local
// static, initialised once under the language's thread-safe static guarantee.
#include "src/util/cpu.h"

#include <cpuid.h>

namespace vorbix::util {
namespace {

// CPUID leaf 1, ECX.
constexpr uint32_t kSse3 = 1u << 0;
constexpr uint32_t kSsse3 = 1u << 9;
constexpr uint32_t kFma = 1u << 12;
constexpr uint32_t kSse41 = 1u << 19;
constexpr uint32_t kOsxsave = 1u << 27;
constexpr uint32_t kAvx = 1u << 28;
constexpr uint32_t kF16c = 1u << 29;
// CPUID leaf 7 sub-leaf 0, EBX.
constexpr uint32_t kAvx2 = 1u << 5;
constexpr uint32_t kAvx512f = 1u << 16;
// XCR0: SSE (1) and AVX (2) state; opmask (5), ZMM0-15 upper halves (6),
// ZMM16-31 (7).
constexpr uint64_t kXcr0Ymm = 0x6;
constexpr uint64_t kXcr0Zmm = 0xE0;

uint64_t read_xcr0() {
  uint32_t eax = 0;
  uint32_t edx = 0;
  // xgetbv with ECX = 0; encoded by hand so that no target flag is needed.
  __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<uint64_t>(edx) << 32) | eax;
}

}  // namespace

CpuFeatures decode_cpu_features(const CpuidWords& words) {
  const uint32_t ecx = words.leaf1_ecx;
  const uint32_t ebx7 = words.leaf7_ebx;
  const bool ymm_saved = (ecx & kOsxsave) && (words.xcr0 & kXcr0Ymm) == kXcr0Ymm;
  const bool zmm_saved = ymm_saved && (words.xcr0 & kXcr0Zmm) == kXcr0Zmm;

  CpuFeatures f;
  f.sse3 = ecx & kSse3;
  f.ssse3 = ecx & kSsse3;
  f.sse41 = ecx & kSse41;
  f.avx = ymm_saved && (ecx & kAvx);
  f.avx2 = f.avx && (ebx7 & kAvx2);
  f.fma = f.avx && (ecx & kFma);
  f.f16c = f.avx && (ecx & kF16c);
  f.avx512f = zmm_saved && f.avx && (ebx7 & kAvx512f);
  return f;
}

CpuidWords read_cpuid_words() {
  CpuidWords words;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  const unsigned max_leaf = __get_cpuid_max(0, nullptr);
  if (max_leaf >= 1 && __get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    words.leaf1_ecx = ecx;
    // XGETBV faults unless the OS has set CR4.OSXSAVE, which CPUID reports.
    if (ecx & kOsxsave) words.xcr0 = read_xcr0();
  }
  if (max_leaf >= 7 && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
    words.leaf7_ebx = ebx;
  }
  return words;
}

const CpuFeatures& cpu_features() {
  static const CpuFeatures features = decode_cpu_features(read_cpuid_words());
  return features;
}

std::string describe(const CpuFeatures& f) {
  std::string out;
  auto add = [&out](bool present, const char* name) {
    if (!present) return;
    if (!out.empty()) out += ' ';
    out += name;
  };
  add(f.sse3, "sse3");
  add(f.ssse3, "ssse3");
  add(f.sse41, "sse4.1");
  add(f.avx, "avx");
  add(f.avx2, "avx2");
  add(f.fma, "fma");
  add(f.f16c, "f16c");
  add(f.avx512f, "avx512f");
  return out;
}

}  // namespace vorbix::util
