// CRC-32 through zlib's table-driven crc32 (IEEE polynomial, not CRC-32C), and on x86-64 CPUs
// with carry-less multiplication a folding loop over 64-byte blocks that gives the same value
// several times faster (the storage file's checksum covers hundreds of megabytes per flush).
// Stateless; safe from any thread.
#include "src/util/crc32.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vorbix::util {

namespace {

#if defined(__x86_64__)

#define VORBIX_FOLD_TARGET __attribute__((target("pclmul,sse4.1")))

VORBIX_FOLD_TARGET inline __m128i crc_load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// One 128-bit lane moved forward by the distance `k` stands for, with the next bytes added.
VORBIX_FOLD_TARGET inline __m128i crc_fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), next),
                       _mm_clmulepi64_si128(x, k, 0x00));
}

// The folding of "Fast CRC Computation for Generic Polynomials Using PCLMULQDQ" for the
// bit-reflected IEEE polynomial: four 128-bit lanes fold 64 bytes per step, then into one lane,
// then 16 bytes per step, and a Barrett reduction to 32 bits. `crc` and the result are the
// register (the inverted CRC); `len` is a multiple of 16, at least 64.
VORBIX_FOLD_TARGET uint32_t fold_crc(const uint8_t* buf, std::size_t len, uint32_t crc) {
  alignas(16) static const uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
  alignas(16) static const uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
  alignas(16) static const uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
  alignas(16) static const uint64_t poly[] = {0x01db710641, 0x01f7011641};

  __m128i x1 = _mm_xor_si128(crc_load16(buf), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = crc_load16(buf + 16);
  __m128i x3 = crc_load16(buf + 32);
  __m128i x4 = crc_load16(buf + 48);
  buf += 64;
  len -= 64;
  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
  for (; len >= 64; buf += 64, len -= 64) {
    x1 = crc_fold(x1, k, crc_load16(buf));
    x2 = crc_fold(x2, k, crc_load16(buf + 16));
    x3 = crc_fold(x3, k, crc_load16(buf + 32));
    x4 = crc_fold(x4, k, crc_load16(buf + 48));
  }
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  x1 = crc_fold(x1, k, x2);
  x1 = crc_fold(x1, k, x3);
  x1 = crc_fold(x1, k, x4);
  for (; len >= 16; buf += 16, len -= 16) x1 = crc_fold(x1, k, crc_load16(buf));

  // 128 bits to 64, then the Barrett reduction.
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  __m128i x = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k, 0x10));
  k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), k, 0x00), _mm_srli_si128(x, 4));
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, low32), k, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), k, 0x00);
  return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, t), 1));
}

#undef VORBIX_FOLD_TARGET

bool can_fold() {
  static const bool supported =
      __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return supported;
}

#endif

}  // namespace

uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return crc;
#if defined(__x86_64__)
  if (bytes.size() >= 64 && can_fold()) {
    const std::size_t folded = bytes.size() & ~std::size_t{15};
    crc = ~fold_crc(bytes.data(), folded, ~crc);
    bytes = bytes.subspan(folded);
    if (bytes.empty()) return crc;
  }
#endif
  // crc32_z takes a size_t length, so buffers above 4 GiB need no splitting.
  return static_cast<uint32_t>(::crc32_z(crc, bytes.data(), bytes.size()));
}

uint32_t crc32(std::span<const uint8_t> bytes) { return crc32_update(0, bytes); }

uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b) {
  return static_cast<uint32_t>(
      ::crc32_combine64(crc_a, crc_b, static_cast<z_off64_t>(length_b)));
}

uint32_t crc32(std::string_view bytes) {
  return crc32_update(0, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

void Crc32::update(std::string_view bytes) {
  crc_ =
      crc32_update(crc_, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace vorbix::util
