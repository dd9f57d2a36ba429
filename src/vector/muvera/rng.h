// The seeded random stream behind the multi-vector encoder's hyperplanes and
// projection: a ChaCha12 block generator keyed from a 64-bit seed by PCG32,
// standard normals by a fixed-table ziggurat, and the exp/log it needs.
// Every operation is integer arithmetic or a correctly rounded IEEE basic
// operation, so a seed yields the same values on every machine and build; the
// planes are never stored, so this stream is frozen. A generator object is not
// shared between threads; the free functions are pure.
#pragma once

#include <array>
#include <cstdint>

namespace vorbix {

// ChaCha with 12 rounds over a 64-bit block counter (words 12-13) and a zero
// 64-bit stream id (words 14-15). The 32-byte key comes from the seed through
// eight PCG32 outputs; see seed_from_u64.
class ChaCha12Rng {
 public:
  static constexpr int kRounds = 12;

  // Key words k[i] = pcg32 output i, where the PCG32 state starts at `seed`
  // and is advanced (state * 6364136223846793005 + 1442695040888963407)
  // before each output.
  static ChaCha12Rng seed_from_u64(uint64_t seed);

  explicit ChaCha12Rng(const std::array<uint32_t, 8>& key);

  // Words of each 64-byte block in order; block counter starts at 0.
  uint32_t next_u32();
  // Two consecutive words, the first one low.
  uint64_t next_u64();

  const std::array<uint32_t, 8>& key() const { return key_; }

 private:
  void refill();

  std::array<uint32_t, 8> key_;
  uint64_t counter_ = 0;
  std::array<uint32_t, 16> block_{};
  unsigned index_ = 16;
};

// The ChaCha block function: `rounds` rounds (a multiple of 2) over the 16-word
// input, then the input added back. Exposed for the block-level tests.
std::array<uint32_t, 16> chacha_block(const std::array<uint32_t, 16>& input, int rounds);

// The PCG32 output permutation (xorshift-high, random rotation) of a state.
uint32_t pcg32_output(uint64_t state);

// One standard-normal value in double precision (ziggurat, 256 layers).
double sample_standard_normal(ChaCha12Rng& rng);

// exp and natural log from a fixed sequence of basic operations, never the
// system maths library, whose code path can differ by processor. Accurate to
// a few units in the last place; special values as IEEE exp/log.
double fixed_exp(double x);
double fixed_log(double x);

// Ziggurat tables, exposed for their consistency test: kLayerX[i] is the
// right edge of layer i (layer 0 holds the tail, its entry the pseudo-width
// V / f(r)), kLayerX[256] = 0; kLayerF[i] = exp(-kLayerX[i]^2 / 2), with
// kLayerF[256] = 1. Every layer has area kLayerArea.
inline constexpr int kZigguratLayers = 256;
extern const double kZigguratTailStart;
extern const double kZigguratLayerArea;
extern const double kZigguratX[kZigguratLayers + 1];
extern const double kZigguratF[kZigguratLayers + 1];

}  // namespace vorbix
