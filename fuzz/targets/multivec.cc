// Fuzz target: the multi-vector token storage bytes and the "muvera_" settings
// of the storage file. Input: a settings header (flags, repetitions,
// partition_bits, d_proj, pool_factor, seed, token_dim, max_tokens, vector
// byte length), the vector bytes, then the offset bytes. Single-threaded.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "src/vector/muvera/encoder.h"
#include "src/vector/muvera/pooling.h"
#include "src/vector/muvera/storage.h"

namespace {

using vorbix::MultiVecStorage;
using vorbix::MultiVectorConfig;
using vorbix::MuveraEncoder;
using vorbix::TokenView;

// Encodings and pooling only run below these sizes, so that one input stays
// far inside the time and memory limits; decoding and the encoder's own
// checks see every value.
constexpr uint64_t kMaxEncodedFloats = uint64_t{1} << 20;
constexpr size_t kMaxEncodedTokens = 64;
constexpr uint64_t kMaxEncodeWork = uint64_t{1} << 24;
constexpr uint64_t kMaxDrawnFloats = uint64_t{1} << 18;
constexpr uint64_t kEncoderDrawLimit = uint64_t{1} << 24;  // the encoder's own limit

bool known_refusal(const std::string& message) {
  static const char* kTexts[] = {"cannot exceed token_dim", "repetitions must be greater than 0",
                                 "too large", "fde_dim must be greater than 0"};
  for (const char* t : kTexts) {
    if (message.find(t) != std::string::npos) return true;
  }
  return false;
}

void check_storage(const MultiVecStorage& storage, std::span<const uint8_t> vectors,
                   std::span<const uint8_t> offsets) {
  // decode(encode(x)) == x, byte for byte (NaN payloads included).
  VORBIX_FUZZ_CHECK(storage.vectors_to_bytes() ==
                    std::vector<uint8_t>(vectors.begin(), vectors.end()));
  VORBIX_FUZZ_CHECK(storage.offsets_to_bytes() ==
                    std::vector<uint8_t>(offsets.begin(), offsets.end()));

  // Every record's token range is readable, and every float of it is touched.
  float sink = 0.0f;
  for (size_t slot = 0; slot < storage.entry_count(); ++slot) {
    auto tokens = storage.get_tokens(static_cast<uint32_t>(slot));
    VORBIX_FUZZ_CHECK(tokens.has_value());
    VORBIX_FUZZ_CHECK(tokens->empty() || tokens->size() == storage.offsets()[slot].token_count);
    for (const TokenView& t : *tokens) {
      VORBIX_FUZZ_CHECK(t.size() == storage.dim());
      for (float x : t) sink += x;
    }
  }
  VORBIX_FUZZ_CHECK(!storage.get_tokens(static_cast<uint32_t>(storage.entry_count())));
  (void)sink;

  MultiVecStorage copy = storage;
  // Renumbering keeps every even slot's tokens under half its number.
  std::unordered_map<uint32_t, uint32_t> remap;
  for (uint32_t slot = 0; slot < storage.entry_count() && slot < 256; slot += 2) {
    remap[slot] = slot / 2;
  }
  copy.compact(remap);
  for (const auto& [old_slot, new_slot] : remap) {
    auto before = storage.get_tokens(old_slot);
    auto after = copy.get_tokens(new_slot);
    VORBIX_FUZZ_CHECK(after && before->size() == after->size());
    for (size_t t = 0; t < before->size(); ++t) {
      VORBIX_FUZZ_CHECK(std::memcmp((*before)[t].data(), (*after)[t].data(), 4 * storage.dim()) ==
                        0);
    }
  }
  VORBIX_FUZZ_CHECK(copy.align_to(copy.entry_count() + 3).has_value());
  VORBIX_FUZZ_CHECK(copy.get_tokens(static_cast<uint32_t>(copy.entry_count() - 1))->empty());
}

void check_encoder(const MuveraEncoder& encoder, const MultiVectorConfig& config,
                   uint64_t token_dim, const MultiVecStorage& storage) {
  const uint64_t proj = config.d_proj ? *config.d_proj : token_dim;
  VORBIX_FUZZ_CHECK(encoder.proj_dim() == proj);
  VORBIX_FUZZ_CHECK(encoder.fde_dimension() ==
                    (uint64_t{config.repetitions} << config.partition_bits) * proj);
  VORBIX_FUZZ_CHECK(encoder.fde_dimension() <= UINT32_MAX && encoder.fde_dimension() > 0);
  if (encoder.fde_dimension() > kMaxEncodedFloats || token_dim > kMaxEncodedFloats ||
      storage.dim() != token_dim) {
    return;
  }
  // The first record with tokens is encoded as a document and as a query.
  for (size_t slot = 0; slot < storage.entry_count(); ++slot) {
    auto tokens = *storage.get_tokens(static_cast<uint32_t>(slot));
    if (tokens.empty()) continue;
    if (tokens.size() > kMaxEncodedTokens) tokens.resize(kMaxEncodedTokens);
    const uint64_t per_token = (config.d_proj ? token_dim * proj : 0) +
                               uint64_t{config.repetitions} * (config.partition_bits + 1) * proj;
    if (per_token * tokens.size() > kMaxEncodeWork) return;
    const auto doc = encoder.encode_document(tokens);
    const auto query = encoder.encode_query(tokens);
    VORBIX_FUZZ_CHECK(doc.size() == encoder.fde_dimension() && query.size() == doc.size());
    // The planes are drawn again from the seed: a second encoder agrees bit for bit.
    auto twin = MuveraEncoder::create(token_dim, config);
    VORBIX_FUZZ_CHECK(twin.has_value());
    const auto doc2 = twin->encode_document(tokens);
    VORBIX_FUZZ_CHECK(std::memcmp(doc.data(), doc2.data(), 4 * doc.size()) == 0);
    if (config.pool_factor) {
      const auto pooled = vorbix::pool_tokens(tokens, *config.pool_factor);
      VORBIX_FUZZ_CHECK(!pooled.empty() && pooled.size() <= tokens.size());
      for (const auto& t : pooled) VORBIX_FUZZ_CHECK(t.size() == token_dim);
    }
    (void)vorbix::maxsim(tokens, tokens);
    break;
  }
  const auto empty = encoder.encode_query({});
  VORBIX_FUZZ_CHECK(empty.size() == encoder.fde_dimension());
  for (float x : empty) VORBIX_FUZZ_CHECK(x == 0.0f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorbix::fuzz::FuzzInput in(data, size);
  const auto flags = in.take_u8();
  MultiVectorConfig config;
  config.repetitions = in.take_u8();
  config.partition_bits = in.take_u8();
  const auto d_proj = in.take_u8();
  const auto pool_factor = in.take_u8();
  config.seed = in.take_u64();
  const auto token_dim = in.take_u64();
  const auto max_tokens = in.take_u64();
  config.d_proj = (flags & 1) ? std::optional<uint8_t>(d_proj) : std::nullopt;
  config.pool_factor = (flags & 2) ? std::optional<uint8_t>(pool_factor) : std::nullopt;
  config.max_tokens = (flags & 4) ? std::optional<uint64_t>(max_tokens) : std::nullopt;
  const auto vector_length = in.take_u32();
  const std::span<const uint8_t> vectors = in.take_bytes(vector_length);
  const std::span<const uint8_t> offsets = in.take_rest();

  auto storage = MultiVecStorage::from_bytes(vectors, offsets, token_dim);
  if (storage) {
    VORBIX_FUZZ_CHECK(storage->dim() == token_dim);
    check_storage(*storage, vectors, offsets);
  } else {
    VORBIX_FUZZ_CHECK(vectors.size() % 4 != 0 || offsets.size() % 6 != 0 || token_dim == 0 ||
                      (vectors.size() / 4) % token_dim != 0);
  }

  // Valid settings with large tables cost a draw of every float; the refusal
  // above the encoder's limit is cheap and is always exercised.
  const uint64_t proj = config.d_proj ? *config.d_proj : token_dim;
  const bool huge = token_dim > UINT32_MAX;
  const uint64_t drawn = huge ? 0
                              : (config.d_proj ? *config.d_proj * token_dim : 0) +
                                    uint64_t{config.repetitions} * config.partition_bits * proj;
  if (drawn > kMaxDrawnFloats && drawn <= kEncoderDrawLimit) return 0;
  auto encoder = MuveraEncoder::create(token_dim, config);
  if (!encoder) {
    VORBIX_FUZZ_CHECK(known_refusal(encoder.error().message));
    return 0;
  }
  check_encoder(*encoder, config, token_dim, storage ? *storage : MultiVecStorage(0));
  return 0;
}
