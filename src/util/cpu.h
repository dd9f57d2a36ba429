// Processor feature detection for the distance kernels: which instruction-set
// extensions the processor has and the operating system lets us use.
// Detected once per process; safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace vorbix::util {

struct CpuFeatures {
  bool sse3 = false;
  bool ssse3 = false;
  bool sse41 = false;
  bool avx = false;
  bool avx2 = false;
  bool fma = false;
  bool f16c = false;
  bool avx512f = false;

  friend bool operator==(const CpuFeatures&, const CpuFeatures&) = default;
};

// The raw words that feature detection reads: CPUID leaf 1 ECX, leaf 7
// (sub-leaf 0) EBX, and XCR0 (0 when the OS has not enabled XSAVE).
struct CpuidWords {
  uint32_t leaf1_ecx = 0;
  uint32_t leaf7_ebx = 0;
  uint64_t xcr0 = 0;
};

// Decodes the words into usable features. The VEX-encoded extensions (AVX,
// AVX2, FMA, F16C) count only when the OS saves the YMM state (XCR0 bits 1-2),
// and AVX-512F only when it also saves the opmask and ZMM state (bits 5-7):
// executing them otherwise faults, or loses register halves on a context switch.
CpuFeatures decode_cpu_features(const CpuidWords& words);

// Reads CPUID and XCR0 of the running processor.
CpuidWords read_cpuid_words();

// The features of this processor, detected on the first call (a thread-safe
// static) and cached for the life of the process. No environment variable
// changes the result.
const CpuFeatures& cpu_features();

// "sse3 ssse3 sse4.1 avx avx2 fma f16c avx512f" restricted to what is present.
std::string describe(const CpuFeatures& features);

}  // namespace vorbix::util
