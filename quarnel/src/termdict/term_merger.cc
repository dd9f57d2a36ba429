// TermMerger. See term_merger.h.
#include "quarnel/src/termdict/term_merger.h"

#include <algorithm>

namespace quarnel {

namespace {

// Merges several term streams through an FST union and keeps a dictionary per stream to look up
// infos later. A stream's position in the input vector serves as its segment ordinal throughout:
// it is the union's index and the index into the dictionaries.
std::vector<TermDictionary> dictionaries_of(const std::vector<TermStreamer>& streams) {
  std::vector<TermDictionary> dictionaries;
  dictionaries.reserve(streams.size());
  for (const TermStreamer& stream : streams) dictionaries.push_back(stream.term_dictionary());
  return dictionaries;
}

}  // namespace

fst::Union TermMerger::make_union(std::vector<TermStreamer>& streams) {
  fst::OpBuilder builder;
  for (TermStreamer& stream : streams) builder.push(std::move(stream).into_fst_stream());
  return std::move(builder).into_union();
}

// The dictionaries must be copied before `make_union` moves the FST streams out; the members'
// declaration order in the class ensures this, not the order written here.
TermMerger::TermMerger(std::vector<TermStreamer> streams)
    : dictionaries_(dictionaries_of(streams)), union_(make_union(streams)) {}

bool TermMerger::advance() {
  const auto item = union_.next();
  if (!item) {
    current_key_.clear();
    current_segment_and_term_ordinals_.clear();
    return false;
  }
  current_key_.assign(item->key.begin(), item->key.end());
  current_segment_and_term_ordinals_.clear();
  for (const fst::IndexedValue& value : item->values) {
    current_segment_and_term_ordinals_.emplace_back(value.index, value.value);
  }
  // The union orders a term's entries by output; merges need them by segment.
  std::sort(current_segment_and_term_ordinals_.begin(), current_segment_and_term_ordinals_.end());
  return true;
}

io::Result<std::vector<std::pair<std::size_t, TermInfo>>>
TermMerger::current_segment_ords_and_term_infos() const {
  std::vector<std::pair<std::size_t, TermInfo>> infos;
  infos.reserve(current_segment_and_term_ordinals_.size());
  for (const auto& [segment, term_ord] : current_segment_and_term_ordinals_) {
    // One damaged info fails the whole call, so a caller gets no partial list.
    VX_ASSIGN_OR_RETURN(TermInfo info, dictionaries_[segment].term_info_from_ord(term_ord));
    infos.emplace_back(segment, info);
  }
  return infos;
}

}  // namespace quarnel
