// IndexReader, its builder and the searcher creation path. Thread-safe.
#include "quarnel/src/reader/index_reader.h"

#include "src/util/error.h"

namespace quarnel {

namespace {

// The reader of `segment` in `previous` when it shows the same segment with the same deletes.
const SegmentReader* reusable_reader(const Searcher* previous, const Segment& segment) {
  if (previous == nullptr) return nullptr;
  for (const SegmentReader& reader : previous->segment_readers()) {
    if (reader.segment_id() == segment.id() &&
        reader.delete_opstamp() == segment.meta().delete_opstamp()) {
      return &reader;
    }
  }
  return nullptr;
}

// The readers of the committed segments, opened under META_LOCK so that the file collector
// cannot pick their files meanwhile; the lock is released before anything else is opened.
// A segment unchanged since `previous` keeps its reader (and the views it already holds).
Result<std::vector<SegmentReader>> open_segment_readers(const Index& index,
                                                        const Searcher* previous) {
  auto lock = index.directory().acquire_lock(META_LOCK());
  if (!lock)
    return std::unexpected(QuarnelError::lock_failure(std::move(lock).error(), std::nullopt));
  VX_ASSIGN_OR_RETURN(std::vector<Segment> segments, index.searchable_segments());
  std::vector<SegmentReader> readers;
  readers.reserve(segments.size());
  for (const Segment& segment : segments) {
    if (const SegmentReader* kept = reusable_reader(previous, segment)) {
      readers.push_back(*kept);
      continue;
    }
    VX_ASSIGN_OR_RETURN(SegmentReader reader, SegmentReader::open(segment));
    readers.push_back(std::move(reader));
  }
  return readers;
}

}  // namespace

InnerIndexReader::InnerIndexReader(std::size_t doc_store_cache_num_blocks, Index index,
                                   std::shared_ptr<WarmingState> warming_state,
                                   SearcherGenerationInventory inventory, Searcher first)
    : doc_store_cache_num_blocks_(doc_store_cache_num_blocks),
      index_(std::move(index)),
      warming_state_(std::move(warming_state)),
      searcher_(std::make_shared<const Searcher>(std::move(first))),
      searcher_generation_inventory_(std::move(inventory)) {}

Result<Searcher> InnerIndexReader::create_searcher(
    const Index& index, std::size_t doc_store_cache_num_blocks,
    const std::shared_ptr<WarmingState>& warming_state, std::atomic<std::uint64_t>& counter,
    const SearcherGenerationInventory& inventory, const Searcher* previous) {
  VX_ASSIGN_OR_RETURN(std::vector<SegmentReader> readers, open_segment_readers(index, previous));
  const std::uint64_t generation_id = counter.fetch_add(1);
  std::shared_ptr<const SearcherGeneration> generation =
      inventory.track(SearcherGeneration::from_segment_readers(readers, generation_id));
  VX_ASSIGN_OR_RETURN(Searcher searcher,
                      Searcher::create(index, std::move(readers), std::move(generation),
                                       doc_store_cache_num_blocks));
  VX_RETURN_IF_ERROR(WarmingState::warm_new_searcher_generation(warming_state, searcher));
  return searcher;
}

Result<void> InnerIndexReader::reload() {
  std::lock_guard lock(reload_mu_);
  const std::shared_ptr<const Searcher> previous = searcher_.load();
  VX_ASSIGN_OR_RETURN(Searcher searcher,
                      create_searcher(index_, doc_store_cache_num_blocks_, warming_state_,
                                      *searcher_generation_counter_, searcher_generation_inventory_,
                                      previous.get()));
  searcher_.store(std::make_shared<const Searcher>(std::move(searcher)));
  return {};
}

Searcher IndexReader::searcher() const { return inner_->searcher(); }

Result<void> IndexReader::reload() const { return inner_->reload(); }

Result<IndexReader> IndexReaderBuilder::try_into() const {
  SearcherGenerationInventory inventory;
  auto warming_state = std::make_shared<WarmingState>(num_warming_threads_, warmers_, inventory);
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  VX_ASSIGN_OR_RETURN(Searcher first, InnerIndexReader::create_searcher(
                                          index_, doc_store_cache_num_blocks_, warming_state,
                                          *counter, inventory, nullptr));
  auto inner = std::make_shared<InnerIndexReader>(
      doc_store_cache_num_blocks_, index_, std::move(warming_state), inventory, std::move(first));
  // The first searcher took generation 0 from the builder's counter; the reader continues it.
  inner->generation_counter().store(counter->load());
  std::optional<WatchHandle> watch_handle;
  if (reload_policy_ == ReloadPolicy::kOnCommitWithDelay) {
    VX_ASSIGN_OR_RETURN(WatchHandle handle, index_.directory().watch([inner] {
      // A failed reload keeps the previous searcher; nobody waits for this result.
      (void)inner->reload();
    }));
    watch_handle.emplace(std::move(handle));
  }
  return IndexReader(std::move(inner), std::move(watch_handle));
}

IndexReaderBuilder Index::reader_builder() const { return IndexReaderBuilder(*this); }

}  // namespace quarnel
