// Searcher construction, statistics and the generation inventory. Thread-safe.
#include "quarnel/src/reader/searcher.h"

#include "src/util/error.h"

namespace quarnel {

// The result depends on segment ids and delete opstamps, not on the order of the readers, as the
// map sorts by id. The same segment at opstamp 7 and at opstamp 9 gives unequal maps, so new
// deletes make a different view.
SearcherGeneration SearcherGeneration::from_segment_readers(
    const std::vector<SegmentReader>& readers, std::uint64_t generation_id) {
  SearcherGeneration generation;
  generation.generation_id = generation_id;
  for (const SegmentReader& reader : readers) {
    generation.segments.emplace(reader.segment_id(), reader.delete_opstamp());
  }
  return generation;
}

std::shared_ptr<const SearcherGeneration> SearcherGenerationInventory::track(
    SearcherGeneration generation) const {
  auto tracked = std::make_shared<const SearcherGeneration>(std::move(generation));
  std::lock_guard lock(registry_->mutex);
  // Expired entries are dropped only here, so the list holds at most the live generations and
  // those that died since the last `track`.
  std::erase_if(registry_->generations, [](const auto& weak) { return weak.expired(); });
  // The registry keeps a weak pointer: a strong one would keep each generation listed forever.
  registry_->generations.push_back(tracked);
  return tracked;
}

std::vector<std::shared_ptr<const SearcherGeneration>> SearcherGenerationInventory::list() const {
  std::vector<std::shared_ptr<const SearcherGeneration>> live;
  std::lock_guard lock(registry_->mutex);
  for (const auto& weak : registry_->generations) {
    // Locking the weak pointer either yields an owner or skips a generation that has just died.
    // The returned handles are owners too, so a caller that keeps them keeps those generations
    // listed.
    if (auto generation = weak.lock()) live.push_back(std::move(generation));
  }
  return live;
}

Result<Searcher> Searcher::create(Index index, std::vector<SegmentReader> segment_readers,
                                  std::shared_ptr<const SearcherGeneration> generation,
                                  std::size_t doc_store_cache_num_blocks) {
  // Only the segment maps are compared, so the id 0 given here is a filler. `generation` must not
  // be null.
  VX_INVARIANT(
      SearcherGeneration::from_segment_readers(segment_readers, 0).segments == generation->segments,
      "Set of segments referenced by this Searcher and its SearcherGeneration must match");
  std::vector<StoreReader> store_readers;
  store_readers.reserve(segment_readers.size());
  // Store readers are pushed in the order of the segment readers: one segment ordinal indexes both
  // vectors.
  for (const SegmentReader& reader : segment_readers) {
    VX_ASSIGN_OR_RETURN(StoreReader store, reader.get_store_reader(doc_store_cache_num_blocks));
    store_readers.push_back(std::move(store));
  }
  // The schema is taken out before `index` is moved from.
  Schema schema = index.schema();
  return Searcher(std::make_shared<const Inner>(
      Inner{std::move(schema), std::move(index), std::move(segment_readers),
            std::move(store_readers), std::move(generation)}));
}

const Executor& Searcher::executor() const {
  // The fallback is built once and shared by all searchers; being static, it outlives any
  // reference returned here.
  static const Executor kSingleThread = Executor::single_thread();
  const std::shared_ptr<const Executor>& executor = inner_->index.executor();
  return executor ? *executor : kSingleThread;
}

std::uint64_t Searcher::total_num_docs() const {
  std::uint64_t total = 0;
  // A segment of 10 documents with 3 deleted adds 10. Document frequencies count deleted documents
  // as well, so the two statistics stay comparable.
  for (const SegmentReader& reader : inner_->segment_readers) total += reader.max_doc();
  return total;
}

Result<std::uint64_t> Searcher::total_num_tokens(Field field) const {
  std::uint64_t total = 0;
  for (const SegmentReader& reader : inner_->segment_readers) {
    // The first call for a field may open its files, hence the error path; a field without
    // postings in a segment adds 0.
    VX_ASSIGN_OR_RETURN(std::shared_ptr<const InvertedIndexReader> inverted,
                        reader.inverted_index(field));
    total += inverted->total_num_tokens();
  }
  return total;
}

Result<std::uint64_t> Searcher::doc_freq(const Term& term) const {
  std::uint64_t total = 0;
  for (const SegmentReader& reader : inner_->segment_readers) {
    VX_ASSIGN_OR_RETURN(std::shared_ptr<const InvertedIndexReader> inverted,
                        reader.inverted_index(term.field()));
    VX_ASSIGN_OR_RETURN(const std::uint32_t doc_freq, inverted->doc_freq(term));
    // The 32-bit counts of the segments are summed in 64 bits, so the total may exceed what one
    // segment can count.
    total += doc_freq;
  }
  return total;
}

}  // namespace quarnel
