// Multi-vector stores: construction, the insert of a token set through its
// encoding, and the query dispatch over the approximate, MaxSim-reranked and
// exact paths. The insert needs the exclusive store lock; queries only read
// (the exact path scores on the shared pool) and share it.
#include <fmt/format.h>

#include <algorithm>

#include "src/vector/muvera/pooling.h"
#include "src/vector/store/store_parts.h"
#include "src/vector/store/vector_store.h"

namespace vorbix {
namespace {

// Stores up to this many live records are scored exactly, without the graph.
constexpr uint64_t kExactSearchMaxLive = 5'000;
// Candidates fetched per wanted result when the options name no factor: k = 5 asks the graph for
// 100.
constexpr uint64_t kDefaultRerankFactor = 20;

// The encoder and the token storage report util::Error; only its message text is carried over into
// the store's own error type.
StoreError muvera_error(const util::Error& error) { return StoreError(error.message); }

// A hit of a multi-vector path: the record's id and metadata (null when it
// has none), or a placeholder id for a slot that holds no record.
SearchResult multi_hit(const RecordStore& records, uint64_t slot, float distance) {
  // Slots arrive as 64 bits while the table is keyed by 32. Without this test the cast would wrap:
  // 4,294,967,296 would become slot 0 and return another record's id.
  if (slot <= UINT32_MAX) {
    // Both callers drop tombstoned slots before they come here, because this lookup is not the
    // place where deleted records are sorted out.
    if (const std::optional<RecordView> record = records.get_any(static_cast<uint32_t>(slot))) {
      return SearchResult{std::string(record->id), distance,
                          record->metadata.value_or(util::Json())};
    }
  }
  return SearchResult{fmt::format("__slot_{}", slot), distance, util::Json()};
}

// False for a slot beyond 32 bits too, so "not tombstoned" does not mean that a record exists.
// search_multi_rerank therefore adds its own bound against slot_count.
bool is_tombstoned(const RecordStore& records, uint64_t slot) {
  return slot <= UINT32_MAX && records.deleted().contains(static_cast<uint32_t>(slot));
}

// Stops at the first token of the wrong length and names its index. An empty set passes, which is
// why search_multi_internal refuses that case before calling.
StoreResult<void> check_query_tokens(std::span<const TokenView> tokens, uint64_t token_dim) {
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].size() != token_dim) {
      return store_error(fmt::format("Query token {} has dimension {} but expected {}", i,
                                     tokens[i].size(), token_dim));
    }
  }
  return {};
}

// The graph's beam for multi-vector queries: long encodings need a wider one.
uint64_t multi_ef(const VectorStore& store, uint64_t wanted) {
  // The largest of three wishes wins. With ef_search 100, an encoding of 2,048 values and 5 wanted
  // hits, the beam is max(100, 128, 5) = 128. The encoder is dereferenced unchecked, so the store
  // must be a multi-vector one.
  return std::max(
      {store.parts().hnsw_ef_search, store.parts().muvera_encoder->fde_dimension() / 16, wanted});
}

// Highest score first; equal scores keep their order. NaN scores go last, so
// the order is a strict weak one and equals the plain one without NaN.
void sort_by_score(std::vector<std::pair<SearchResult, float>>& scored) {
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    // Negating both sides turns the ascending comparison into a descending one: scores 3 and 1
    // compare as -3 before -1.
    return float_total_less(-a.second, -b.second);
  });
}

// A token entry that holds no token (padding, or a damaged entry) counts as
// none: such a record has nothing to score.
std::optional<std::vector<TokenView>> stored_tokens(const MultiVecStorage& storage,
                                                    uint64_t slot) {
  // Refused before the cast below, which would otherwise wrap onto the tokens of a different slot.
  if (slot > UINT32_MAX) return std::nullopt;
  std::optional<std::vector<TokenView>> tokens = storage.get_tokens(static_cast<uint32_t>(slot));
  if (tokens && tokens->empty()) return std::nullopt;
  return tokens;
}

// Encodes the token set into one vector and takes the graph's order and distances as they come; no
// stored token is read. Token lengths must have been checked by the caller.
StoreResult<std::vector<SearchResult>> search_multi_approx(const VectorStore& store,
                                                           std::span<const TokenView> tokens,
                                                           uint64_t k) {
  const std::vector<float> fde = store.parts().muvera_encoder->encode_query(tokens);
  VX_ASSIGN_OR_RETURN(const std::vector<CandidatePair> candidates,
                      store.knn_search_ef(fde, k, multi_ef(store, k)));
  std::vector<SearchResult> results;
  results.reserve(candidates.size());
  for (const CandidatePair& c : candidates) {
    // A hit dropped here is not replaced by a further search, so the result can be shorter than k.
    if (is_tombstoned(store.parts().records, c.slot)) continue;
    results.push_back(multi_hit(store.parts().records, c.slot, c.distance));
  }
  return results;
}

// Scores each live record that has tokens, so the cost grows with the store and not with k. The
// vectors slots and documents are filled in step: scores[i] belongs to documents[i] and to the
// record at slots[i].
StoreResult<std::vector<SearchResult>> search_multi_bruteforce(const VectorStore& store,
                                                               std::span<const TokenView> tokens,
                                                               uint64_t k) {
  if (!store.parts().multivec_storage) return store_error("MultiVecStorage not initialized");
  std::vector<uint32_t> slots;
  std::vector<std::vector<TokenView>> documents;
  slots.reserve(store.parts().records.len());
  documents.reserve(store.parts().records.len());
  for (const auto& [slot, record] : store.parts().records.iter_live()) {
    std::optional<std::vector<TokenView>> doc =
        stored_tokens(*store.parts().multivec_storage, slot);
    // Skipping before either push keeps the two vectors aligned.
    if (!doc) continue;
    slots.push_back(slot);
    documents.push_back(std::move(*doc));
  }
  // A store whose records all lack tokens answers with an empty list, not an error.
  if (documents.empty()) return std::vector<SearchResult>{};

  const std::vector<float> scores = maxsim_batch_par(tokens, documents);
  // Positions are sorted instead of the scores, so that scores[i] still pairs with slots[i].
  // Scores 0.2, 0.9 and 0.5 give the order 1, 2, 0.
  std::vector<std::size_t> order(scores.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return float_total_less(-scores[a], -scores[b]);
  });
  std::vector<SearchResult> results;
  // k comes from the caller and may be huge, so the reservation is bounded by the number of scored
  // documents.
  results.reserve(std::min<uint64_t>(k, order.size()));
  for (std::size_t i : order) {
    if (results.size() >= k) break;
    const std::optional<RecordView> record = store.parts().records.get_by_slot(slots[i]);
    if (!record) continue;
    // The distance is the negated score, so a smaller distance means a better match, as with the
    // graph's inner-product distances.
    results.push_back(
        SearchResult{std::string(record->id), -scores[i],
                     record->metadata.value_or(util::Json())});
  }
  return results;
}

// Needs a store with an encoder, which query_with_options has checked. The order of the refusals
// decides which message a query with several problems gets: empty set, filter, max_distance, then
// token length.
StoreResult<std::vector<SearchResult>> search_multi_internal(const VectorStore& store,
                                                             std::span<const TokenView> tokens,
                                                             uint64_t k,
                                                             const SearchOptions& options) {
  if (tokens.empty()) return store_error("Cannot search with empty query tokens");
  if (options.filter) {
    return store_error("Metadata filters are not yet supported for multi-vector search");
  }
  if (options.max_distance) {
    return store_error("max_distance is not yet supported for multi-vector search");
  }
  // search_multi_approx and search_multi_bruteforce do no length check of their own and rely on
  // this one.
  VX_RETURN_IF_ERROR(check_query_tokens(tokens, store.parts().muvera_encoder->token_dimension()));
  // The options' ef plays no part: every path sizes its own beam.
  if (options.rerank.mode == Rerank::Mode::Off) return search_multi_approx(store, tokens, k);
  // Live records count here, not slots: 5,000 are still scored exactly, 5,001 go to the graph. An
  // empty store skips the exact path and falls through to the rerank.
  const uint64_t live = store.parts().records.len();
  if (live >= 1 && live <= kExactSearchMaxLive) return search_multi_bruteforce(store, tokens, k);
  const uint64_t factor =
      options.rerank.mode == Rerank::Mode::Factor ? options.rerank.factor : kDefaultRerankFactor;
  return store.search_multi_rerank(tokens, k, factor);
}

}  // namespace

// Builds an ordinary store over the encodings, then attaches the encoder and an empty token
// storage. The encoder comes first because its output length sets the store's dimensions, and a
// bad config is thus refused before a store is built.
StoreResult<VectorStore> VectorStore::multi_vector_with(uint64_t token_dim,
                                                        const MultiVectorConfig& config) {
  auto encoder = MuveraEncoder::create(token_dim, config);
  if (!encoder) return std::unexpected(muvera_error(encoder.error()));
  VectorStoreOptions options;
  options.dimensions = encoder->fde_dimension();
  // The inner product of two encodings approximates the MaxSim score of their token sets, so the
  // graph must rank by it.
  options.metric = Metric::InnerProduct;
  options.rescore = false;
  VX_ASSIGN_OR_RETURN(VectorStore store, VectorStoreOptions::build(options));
  // The encoder's presence is what the methods below test to tell a multi-vector store from a
  // regular one.
  store.parts_->muvera_encoder = std::move(*encoder);
  store.parts_->multivec_storage.emplace(token_dim);
  return store;
}

// The token checks come before set, the first call that adds a record; the token entry follows,
// under the slot that set returned. Storing an existing id again goes to a new slot with its own
// token entry.
StoreResult<void> VectorStore::store(std::string_view id, std::span<const TokenView> tokens,
                                     util::Json metadata) {
  if (!parts_->muvera_encoder) {
    return store_error(
        "Cannot store token embeddings in regular store. Pass a single vector (a list of floats "
        "or a 1-D numpy array) instead, or create a multi-vector store with "
        "VectorStore::multi_vector().");
  }
  if (tokens.empty()) return store_error("Cannot store empty token set");
  const uint64_t token_dim = parts_->muvera_encoder->token_dimension();
  // Runs on the caller's tokens before any pooling, so the index in the message is an index into
  // the set that was passed in.
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].size() != token_dim) {
      return store_error(fmt::format("Token {} has dimension {} but expected {}", i,
                                     tokens[i].size(), token_dim));
    }
  }

  const MultiVectorConfig& config = parts_->muvera_encoder->config();
  // Declared outside the branch because kept may point into pooled_views, whose views refer to
  // pooled; both must live until the tokens are added.
  TokenList pooled;
  std::vector<TokenView> pooled_views;
  std::span<const TokenView> kept = tokens;
  if (config.pool_factor) {
    pooled = pool_tokens(tokens, *config.pool_factor);
    pooled_views = token_views(pooled);
    kept = pooled_views;
  }
  // The cap applies to what remains after pooling: four tokens pooled by a factor of 2 to two pass
  // a cap of 3.
  if (config.max_tokens && kept.size() > *config.max_tokens) {
    return store_error(
        fmt::format("Token count {} exceeds max_tokens {}", kept.size(), *config.max_tokens));
  }
  if (!parts_->multivec_storage) return store_error("MultiVecStorage not initialized");
  // Asked before set, so that a token count the storage cannot take leaves no record behind
  // without its tokens.
  if (auto fits = parts_->multivec_storage->check_add(kept.size()); !fits) {
    return std::unexpected(muvera_error(fits.error()));
  }
  // Token entries are indexed by slot. Records can reach the table without
  // tokens (restored from the log, merged, replaced through update, or after
  // lost token bytes), so the storage may lag behind and is padded below;
  // being ahead of the table is a fault that no padding can mend.
  if (parts_->multivec_storage->entry_count() > parts_->records.slot_count()) {
    return store_error(fmt::format(
        "Internal error: slot mismatch RecordStore={} MultiVecStorage={}. This indicates a bug - "
        "please report it.",
        parts_->records.slot_count(), parts_->multivec_storage->entry_count()));
  }

  // The encoding is made from the same pooled tokens that are stored below, so the graph and
  // MaxSim judge the same set.
  const std::vector<float> fde = parts_->muvera_encoder->encode_document(kept);
  // This can still refuse, for example an encoding with NaN, and the token storage is untouched at
  // that point. It must run before the token insert because it decides the slot.
  VX_ASSIGN_OR_RETURN(const uint32_t slot, set(id, fde, std::move(metadata)));
  // Fills the gap up to the slot with entries that hold no tokens. With 4 entries and slot 6,
  // entries 4 and 5 are padding and the next add lands on 6.
  if (auto aligned = parts_->multivec_storage->align_to(slot); !aligned) {
    return std::unexpected(muvera_error(aligned.error()));
  }
  auto added = parts_->multivec_storage->add(kept);
  if (!added) return std::unexpected(muvera_error(added.error()));
  // Lookups use the slot as the entry's index, so any difference would pair a record with another
  // one's tokens.
  if (*added != slot) {
    return store_error(fmt::format(
        "Internal error: slot mismatch RecordStore={} MultiVecStorage={}. This indicates a bug - "
        "please report it.",
        slot, *added));
  }
  return {};
}

// The kind of query must match the kind of store, and each mismatch has its own message. The
// single-vector path passes on filter, ef and max_distance but not the rerank option; the token
// path refuses the first and last of these and ignores ef.
StoreResult<std::vector<SearchResult>> VectorStore::query_with_options(
    const QueryData& query, uint64_t k, const SearchOptions& options) const {
  if (const auto* vector = std::get_if<std::span<const float>>(&query.value)) {
    if (parts_->muvera_encoder) {
      return store_error(
          "Cannot query multi-vector store with single vector. Pass token embeddings (a list of "
          "float lists or a 2-D numpy array) instead.");
    }
    return search_with_options(*vector, k, options.filter ? &*options.filter : nullptr,
                               options.ef, options.max_distance);
  }
  const auto tokens = std::get<std::span<const TokenView>>(query.value);
  if (!parts_->muvera_encoder) {
    return store_error(
        "Cannot query regular store with token embeddings. Pass a single vector (a list of "
        "floats or a 1-D numpy array) instead.");
  }
  return search_multi_internal(*this, tokens, k, options);
}

// Fetches k x factor candidates by encoding, rescores them by MaxSim on their stored tokens and
// returns the best k. The rerank only reorders what the graph found: a record missed by the walk
// cannot come back, which is what a larger factor guards against.
StoreResult<std::vector<SearchResult>> VectorStore::search_multi_rerank(
    std::span<const TokenView> tokens, uint64_t k, uint64_t factor) const {
  if (!parts_->muvera_encoder) {
    return store_error(
        "Store not configured for multi-vector. Use VectorStore::multi_vector()");
  }
  if (!parts_->multivec_storage) return store_error("MultiVecStorage not initialized");
  // Repeated here because this method can be called directly, without the checks of
  // query_with_options.
  VX_RETURN_IF_ERROR(check_query_tokens(tokens, parts_->muvera_encoder->token_dimension()));

  // Saturating, because a wrapped product of a large k and factor could ask the graph for only a
  // handful of candidates.
  const uint64_t candidates_wanted = saturating_mul(k, factor);
  const std::vector<float> fde = parts_->muvera_encoder->encode_query(tokens);
  VX_ASSIGN_OR_RETURN(const std::vector<CandidatePair> hits,
                      knn_search_ef(fde, candidates_wanted, multi_ef(*this, candidates_wanted)));

  std::vector<std::pair<SearchResult, float>> scored;
  scored.reserve(hits.size());
  for (const CandidatePair& hit : hits) {
    // The second test drops hits beyond the record table, which multi_hit would otherwise return
    // under a placeholder id.
    if (is_tombstoned(parts_->records, hit.slot) || hit.slot >= parts_->records.slot_count())
      continue;
    const std::optional<std::vector<TokenView>> doc =
        stored_tokens(*parts_->multivec_storage, hit.slot);
    if (!doc) continue;
    const float score = maxsim(tokens, *doc);
    // The result carries the negated score as its distance, while the plain score stays beside it
    // as the sort key.
    scored.emplace_back(multi_hit(parts_->records, hit.slot, -score), score);
  }
  sort_by_score(scored);
  std::vector<SearchResult> results;
  results.reserve(std::min<uint64_t>(k, scored.size()));
  for (auto& [result, score] : scored) {
    if (results.size() >= k) break;
    results.push_back(std::move(result));
  }
  return results;
}

}  // namespace vorbix
