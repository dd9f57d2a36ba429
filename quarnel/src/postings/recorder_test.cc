// Tests of the recorders' exact streams and of their replay into a serializer.
#include "quarnel/src/postings/recorder.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace quarnel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using RecordedDoc = std::tuple<DocId, std::uint32_t, std::vector<std::uint32_t>>;

// Stands in for the field serializer, of which the recorders' `serialize` templates need just
// write_doc. The gaps are copied because the span points into a lent buffer that is cleared for
// the next document.
struct Replay {
  std::vector<RecordedDoc> docs;
  void write_doc(DocId doc, std::uint32_t term_freq, std::span<const std::uint32_t> gaps) {
    docs.emplace_back(doc, term_freq, std::vector<std::uint32_t>(gaps.begin(), gaps.end()));
  }
};

// Drives a recorder the way the postings writer does, for (doc, position) occurrences.
template <typename R>
R record(stacker::MemoryArena& arena, const std::vector<std::pair<DocId, std::uint32_t>>& occurrences) {
  R recorder;
  bool first = true;
  for (auto [doc, position] : occurrences) {
    // A new recorder's current_doc() is 0, so without `first` an occurrence in document 0 would
    // look like a document already open, and new_doc would be skipped.
    if (first || recorder.current_doc() != doc) {
      if (!first) recorder.close_doc(arena);
      recorder.new_doc(doc, arena);
      first = false;
    }
    recorder.record_position(position, arena);
  }
  // The last document is left open: its frequency or end marker is not in the stream, and
  // `serialize` has to cope with that.
  return recorder;
}

// The stream is the only list in a fresh arena: its bytes start at address 0.
Bytes stream_of(const stacker::MemoryArena& arena, std::size_t len) {
  const auto bytes = arena.slice(stacker::Addr::new_addr(0, 0), len);
  return Bytes(bytes.begin(), bytes.end());
}

template <typename R>
std::vector<RecordedDoc> replay(const stacker::MemoryArena& arena, const R& recorder) {
  Replay sink;
  BufferLender lender;
  recorder.serialize(arena, sink, lender);
  return sink.docs;
}

TEST(Recorder, PositionsStreamAndReplay) {
  stacker::MemoryArena arena;
  const auto recorder = record<TfAndPositionRecorder>(arena, {{3, 2}, {3, 2}, {3, 5}, {7, 1}});
  // Document 3 gives 0x83, its positions 2, 2 and 5 are stored as 3, 3 and 6, and 0x80 ends it.
  // Document 7 follows as the delta 4 and its position 1 as 2, with no end marker.
  EXPECT_EQ(stream_of(arena, 7), (Bytes{0x83, 0x83, 0x83, 0x86, 0x80, 0x84, 0x82}));
  EXPECT_EQ(recorder.term_doc_freq(), 2u);
  // Replay subtracts neighbouring values, starting from 1: 3 - 1 = 2, 3 - 3 = 0, 6 - 3 = 3. The
  // frequency is the number of gaps.
  EXPECT_EQ(replay(arena, recorder),
            (std::vector<RecordedDoc>{{3, 3, {2, 0, 3}}, {7, 1, {1}}}));
}

TEST(Recorder, DocIdsAndFrequencies) {
  stacker::MemoryArena doc_arena;
  const auto doc_ids = record<DocIdRecorder>(doc_arena, {{0, 0}, {1, 0}});
  EXPECT_EQ(stream_of(doc_arena, 2), (Bytes{0x80, 0x81}));
  EXPECT_FALSE(doc_ids.term_doc_freq().has_value()) << "written with doc freq 0";
  EXPECT_EQ(replay(doc_arena, doc_ids), (std::vector<RecordedDoc>{{0, 0, {}}, {1, 0, {}}}));

  stacker::MemoryArena tf_arena;
  const auto freqs = record<TermFrequencyRecorder>(tf_arena, {{0, 0}, {0, 4}, {9, 1}});
  // Delta 0, frequency 2, then delta 9; when the reader finds nothing after it, replay takes the 1
  // still held in current_tf_.
  EXPECT_EQ(stream_of(tf_arena, 3), (Bytes{0x80, 0x82, 0x89})) << "the last frequency stays out";
  EXPECT_EQ(freqs.term_doc_freq(), 2u);
  EXPECT_EQ(replay(tf_arena, freqs), (std::vector<RecordedDoc>{{0, 2, {}}, {9, 1, {}}}));

  // A term seen once: one VInt (and its position + 1), frequency 1 from the recorder.
  stacker::MemoryArena once;
  const auto single = record<TfAndPositionRecorder>(once, {{5, 0}});
  EXPECT_EQ(stream_of(once, 2), (Bytes{0x85, 0x81}));
  EXPECT_EQ(replay(once, single), (std::vector<RecordedDoc>{{5, 1, {0}}}));
  stacker::MemoryArena once_tf;
  EXPECT_EQ(replay(once_tf, record<TermFrequencyRecorder>(once_tf, {{5, 0}})),
            (std::vector<RecordedDoc>{{5, 1, {}}}));
}

}  // namespace
}  // namespace quarnel
