// Store operations of the Python interface; see store_ops.h.
#include "python/src/store_ops.h"

#include <utility>

#include "src/text/text_search.h"
#include "src/vorb/store/persistence.h"

namespace vorbix::py {

// Passes each store operation of the Python interface on to the store, persistence or text layer
// and returns that layer's StoreResult unchanged, so errors travel as values and become Python
// exceptions only in the caller. The work done here is adapting arguments: an empty prefix becomes
// no prefix, a bare number becomes a config, and token vectors become token views. No lock is
// taken here.
StoreResult<VectorStore> open_store(const std::string& path) { return ::vorbix::open_store(path); }

StoreResult<VectorStore> open_store_with_dimensions(const std::string& path, uint64_t dimensions) {
  return ::vorbix::open_store_with_dimensions(path, dimensions);
}

StoreResult<VectorStore> open_store_with_options(const std::string& path,
                                                 const VectorStoreOptions& options) {
  return ::vorbix::open_store_with_options(path, options);
}

StoreResult<VectorStore> multi_vector_store(uint64_t token_dimensions,
                                            const MultiVectorConfig& config) {
  return VectorStore::multi_vector_with(token_dimensions, config);
}

StoreResult<void> persist_store(VectorStore& store, const std::string& path) {
  // The persistence call takes the store as an rvalue and hands back the store to go on with,
  // which is why the result is moved into the caller's object before success is reported.
  auto persisted = ::vorbix::persist_store(std::move(store), path);
  if (!persisted) return std::unexpected(std::move(persisted).error());
  store = std::move(*persisted);
  return {};
}

StoreResult<void> flush_store(VectorStore& store) { return ::vorbix::flush_store(store); }

StoreResult<uint64_t> compact_store(VectorStore& store) { return store.compact(); }

StoreResult<uint64_t> optimize_store(VectorStore& store) { return store.optimize(); }

StoreResult<uint64_t> merge_store_from(VectorStore& store, const VectorStore& other,
                                       std::string_view key_prefix) {
  std::optional<std::string_view> prefix;
  // An empty string is passed on as nullopt, so the store sees "no prefix" and not a prefix of
  // length 0.
  if (!key_prefix.empty()) prefix = key_prefix;
  return store.merge_from_with_prefix(other, prefix);
}

namespace {

std::vector<TokenView> token_views(std::span<const std::vector<float>> tokens) {
  // Builds one TokenView from each token vector, in the same order; an empty input gives an empty
  // list, which is left to the store to judge.
  return std::vector<TokenView>(tokens.begin(), tokens.end());
}

}  // namespace

StoreResult<void> store_multi_vector(VectorStore& store, std::string_view id,
                                     std::span<const std::vector<float>> tokens,
                                     util::Json metadata) {
  const std::vector<TokenView> views = token_views(tokens);
  return store.store(id, views, std::move(metadata));
}

StoreResult<void> enable_text_search(VectorStore& store, std::optional<uint64_t> buffer_mb) {
  std::optional<TextSearchConfig> config;
  // Only a given budget builds a config. Without one the nullopt itself goes down, which keeps
  // "not given" apart from every number, 0 included.
  if (buffer_mb) config = TextSearchConfig{*buffer_mb};
  return text::enable_text_search_with_config(store, config);
}

StoreResult<uint32_t> set_with_text(VectorStore& store, std::string_view id,
                                    std::span<const float> vector, std::string_view text,
                                    util::Json metadata) {
  return text::set_with_text(store, id, vector, text, std::move(metadata));
}

StoreResult<void> set_list_with_text(VectorStore& store, std::vector<ListItem> items) {
  return text::set_list_with_text(store, std::move(items));
}

StoreResult<std::vector<SearchResult>> query_multi_vector(
    const VectorStore& store, std::span<const std::vector<float>> tokens, uint64_t k,
    const SearchOptions& options) {
  // A named local, so that the view list lives until the query has returned.
  const std::vector<TokenView> views = token_views(tokens);
  return store.query_with_options(QueryData::multi(views), k, options);
}

}  // namespace vorbix::py
