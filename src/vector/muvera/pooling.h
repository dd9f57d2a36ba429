// Token pooling: k-means (farthest-first seeding, at most 10 Lloyd rounds)
// shrinking a document's token set to about 1/pool_factor of its size, and
// MaxSim scoring of token sets. Pure functions; maxsim_batch_par fans out on
// the shared worker pool and may be called from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "src/vector/muvera/encoder.h"

namespace vorbix {

// Unchanged copies for factor 0, one token, or when ceil(n / factor) >= n;
// otherwise one mean token per non-empty cluster, in cluster order.
TokenList pool_tokens(std::span<const TokenView> tokens, uint8_t pool_factor);

// Sum over query tokens (from 0) of the best dot product with any document
// token (from the first one's; a NaN product never displaces a number);
// 0 for a document without tokens.
float maxsim(std::span<const TokenView> query, std::span<const TokenView> document);

// maxsim for every document, in document order, one pool task per document.
std::vector<float> maxsim_batch_par(std::span<const TokenView> query,
                                    std::span<const std::vector<TokenView>> documents);

}  // namespace vorbix
