// columnar::TermMerger. One thread.
#include "quarnel/columnar/columnar/term_merger.h"

#include <algorithm>

namespace quarnel::columnar {

namespace {

// Heap order: the smallest key first, then the smallest segment ordinal (std heaps keep the
// largest on top, so this compares "comes later").
bool later(const TermsWithSegmentOrd& a, const TermsWithSegmentOrd& b) {
  // Keys compare as unsigned bytes, and a key that is a prefix of another comes before it.
  const auto ka = a.terms.key();
  const auto kb = b.terms.key();
  const auto order = std::lexicographical_compare_three_way(ka.begin(), ka.end(), kb.begin(), kb.end());
  if (order != 0) return order > 0;
  // Equal keys leave the heap by ascending ordinal, which is what gives matching_segments() its
  // order.
  return a.segment_ord > b.segment_ord;
}

}  // namespace

TermMerger::TermMerger(std::vector<sstable::Streamer> streams) {
  for (std::size_t i = 0; i < streams.size(); ++i) {
    // The streams have no key yet, so they wait in the current list, not in the heap; the first
    // advance() moves each to its first key.
    term_streams_with_segment_.push_back(TermsWithSegmentOrd{std::move(streams[i]), i});
  }
}

io::Result<void> TermMerger::advance_and_push(TermsWithSegmentOrd stream) {
  if (stream.terms.advance()) {
    heap_.push_back(std::move(stream));
    std::push_heap(heap_.begin(), heap_.end(), later);
    return {};
  }
  // A false advance() means either the end or a failure, and only the status tells them apart. A
  // stream that simply ended is dropped here and never returns to the heap.
  if (!stream.terms.status()) {
    return std::unexpected(io::Error::invalid_data(stream.terms.status().error().message()));
  }
  return {};
}

io::Result<bool> TermMerger::advance() {
  // Only the streams that held the previous key move on; the others are still in the heap at
  // larger keys.
  std::vector<TermsWithSegmentOrd> current = std::move(term_streams_with_segment_);
  term_streams_with_segment_.clear();
  for (TermsWithSegmentOrd& stream : current) VX_RETURN_IF_ERROR(advance_and_push(std::move(stream)));
  if (heap_.empty()) return false;
  std::pop_heap(heap_.begin(), heap_.end(), later);
  term_streams_with_segment_.push_back(std::move(heap_.back()));
  heap_.pop_back();
  const auto key = term_streams_with_segment_.front().terms.key();
  // Gathers the other streams at the same key. With segments 0 and 2 at "a" and segment 1 at "b",
  // it takes 2 after 0 and stops at "b".
  while (!heap_.empty()) {
    const auto top = heap_.front().terms.key();
    if (!std::equal(top.begin(), top.end(), key.begin(), key.end())) break;
    std::pop_heap(heap_.begin(), heap_.end(), later);
    term_streams_with_segment_.push_back(std::move(heap_.back()));
    heap_.pop_back();
  }
  return true;
}

// Needs a preceding advance() that returned true; otherwise the current list has no front to read.
std::span<const std::uint8_t> TermMerger::key() const {
  return term_streams_with_segment_.front().terms.key();
}

std::vector<std::pair<std::size_t, std::uint64_t>> TermMerger::matching_segments() const {
  std::vector<std::pair<std::size_t, std::uint64_t>> out;
  for (const TermsWithSegmentOrd& stream : term_streams_with_segment_) {
    out.emplace_back(stream.segment_ord, stream.terms.term_ord());
  }
  return out;
}

}  // namespace quarnel::columnar
