// Searcher: a point-in-time view of an index, one segment reader and one document store reader
// per committed segment, frozen when it was built and tracked as a SearcherGeneration while any
// copy lives. SearcherGenerationInventory lists the generations still alive. A Searcher is a
// cheap shared handle; copies may be used from any thread at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/index/index.h"
#include "quarnel/src/index/segment_id.h"
#include "quarnel/src/reader/executor.h"
#include "quarnel/src/reader/segment_reader.h"
#include "quarnel/src/schema/schema.h"
#include "quarnel/src/schema/term.h"
#include "quarnel/src/store/store_reader.h"

namespace quarnel {

class Query;

// Exactly which segments, with which deletes, one searcher sees.
struct SearcherGeneration {
  std::map<SegmentId, std::optional<std::uint64_t>> segments;
  std::uint64_t generation_id = 0;

  static SearcherGeneration from_segment_readers(const std::vector<SegmentReader>& readers,
                                                 std::uint64_t generation_id);
};

// The generations some searcher still holds. Thread-safe; copies share the list.
class SearcherGenerationInventory {
 public:
  // Registers the generation for as long as the returned handle (or a copy) lives.
  std::shared_ptr<const SearcherGeneration> track(SearcherGeneration generation) const;
  std::vector<std::shared_ptr<const SearcherGeneration>> list() const;

 private:
  struct Registry {
    mutable std::mutex mutex;
    std::vector<std::weak_ptr<const SearcherGeneration>> generations;  // guarded by mutex
  };
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
};

class Searcher {
 public:
  // Checks that the readers and the generation name the same segments and deletes (an
  // InvariantViolation otherwise), then opens one store reader per segment reader with its own
  // cache of `doc_store_cache_num_blocks` blocks (an error is IoError).
  [[nodiscard]] static Result<Searcher> create(Index index,
                                               std::vector<SegmentReader> segment_readers,
                                               std::shared_ptr<const SearcherGeneration> generation,
                                               std::size_t doc_store_cache_num_blocks);

  const Schema& schema() const { return inner_->schema; }
  const Index& index() const { return inner_->index; }
  const std::vector<SegmentReader>& segment_readers() const { return inner_->segment_readers; }
  const SegmentReader& segment_reader(std::uint32_t segment_ord) const {
    return inner_->segment_readers.at(segment_ord);
  }
  const StoreReader& store_reader(std::uint32_t segment_ord) const {
    return inner_->store_readers.at(segment_ord);
  }
  const SearcherGeneration& generation() const { return *inner_->generation; }
  // The index's executor (single-thread unless the index was given a pool).
  const Executor& executor() const;

  // BM25 statistics of the whole view: sums over the segments. total_num_docs counts deleted
  // documents too; the others return the first segment's error.
  std::uint64_t total_num_docs() const;
  [[nodiscard]] Result<std::uint64_t> total_num_tokens(Field field) const;
  [[nodiscard]] Result<std::uint64_t> doc_freq(const Term& term) const;

  // Compiles the query once (with scores when the collector asks for them, from this
  // searcher's statistics), runs the collector over every segment on the executor and merges
  // the per-segment results in segment order. The first error ends the search. Defined with
  // the collector interface (quarnel/src/query/collector.h), which callers include.
  template <typename C>
  [[nodiscard]] Result<typename C::Fruit> search(const Query& query, const C& collector) const;

 private:
  struct Inner {
    Schema schema;
    Index index;
    std::vector<SegmentReader> segment_readers;
    std::vector<StoreReader> store_readers;
    std::shared_ptr<const SearcherGeneration> generation;
  };
  explicit Searcher(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<const Inner> inner_;
};

}  // namespace quarnel
