// Fuzz target of one term's postings as the inverted index reader opens them: a TermInfo taken
// from the input selects the term's postings and positions bytes (ranges clamped to the two
// areas, as the reader checks them against its sub-files), BlockSegmentPostings and
// PositionReader open them, and a full walk advances (or seeks) through every block with the
// block bounds and the positions of each document. Nothing may read outside the input; an
// advancing walk is at DOC_TERMINATED once it has passed the term's blocks, and stays there.
// Input: a mode byte (bits 0-1 the field's record option, bits 2-3 the requested one, bit 4
// seeks instead of advancing), u32 doc_freq, u32 postings start and end, u32 positions start
// and end, the postings area with a u32 length, then the positions area. Single-threaded.
#include <cstdint>
#include <optional>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "quarnel/src/fastfield/alive_bitset.h"
#include "quarnel/src/fieldnorm/fieldnorm_reader.h"
#include "quarnel/src/positions/position_reader.h"
#include "quarnel/src/postings/block_segment_postings.h"
#include "quarnel/src/postings/segment_postings.h"
#include "quarnel/src/query/bm25/bm25_weight.h"

namespace {

using quarnel::DOC_TERMINATED;
using quarnel::IndexRecordOption;

IndexRecordOption option_of(std::uint8_t bits) {
  return static_cast<IndexRecordOption>(bits % 3);
}

quarnel::OwnedBytes range_of(vorbix::fuzz::ByteSpan area, std::uint32_t start, std::uint32_t end) {
  const std::size_t from = std::min<std::size_t>(start, area.size());
  const std::size_t to = std::clamp<std::size_t>(end, from, area.size());
  return quarnel::OwnedBytes::from_vec(std::vector<std::uint8_t>(area.begin() + from, area.begin() + to));
}

// The bound of the current block, asked only when its documents are ones a segment can hold.
void check_block_bound(quarnel::SegmentPostings& postings, const quarnel::FieldNormReader& norms,
                       const quarnel::Bm25Weight& weight) {
  quarnel::BlockSegmentPostings& block = postings.block_cursor();
  for (const quarnel::DocId doc : block.docs()) {
    if (doc >= DOC_TERMINATED) return;
  }
  (void)block.block_max_score(norms, weight);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorbix::fuzz::FuzzInput input(data, size);
  const std::uint8_t mode = input.take_u8();
  const std::uint32_t doc_freq = input.take_u32();
  const std::uint32_t postings_start = input.take_u32();
  const std::uint32_t postings_end = input.take_u32();
  const std::uint32_t positions_start = input.take_u32();
  const std::uint32_t positions_end = input.take_u32();
  const vorbix::fuzz::ByteSpan postings_area = input.take_sized_u32();
  const vorbix::fuzz::ByteSpan positions_area = input.take_rest();

  const IndexRecordOption record = option_of(mode & 3);
  const IndexRecordOption requested = quarnel::downgrade(record, option_of((mode >> 2) & 3));
  auto block = quarnel::BlockSegmentPostings::open(
      doc_freq, range_of(postings_area, postings_start, postings_end), record, requested);
  if (!block) return 0;
  std::optional<quarnel::PositionReader> positions;
  if (quarnel::has_positions(requested)) {
    auto reader = quarnel::PositionReader::open(range_of(positions_area, positions_start, positions_end));
    if (!reader) return 0;
    positions.emplace(std::move(*reader));
  }
  quarnel::SegmentPostings postings =
      quarnel::SegmentPostings::from_block_postings(std::move(*block), std::move(positions));

  const quarnel::FieldNormReader norms = quarnel::FieldNormReader::constant(DOC_TERMINATED, 1);
  const quarnel::Bm25Weight weight = quarnel::Bm25Weight::for_one_term_without_explain(1, 10, 3.0f);
  const quarnel::AliveBitSet alive = quarnel::AliveBitSet::for_test_from_deleted_docs({}, 4096);
  const quarnel::DocId first = postings.doc();
  (void)postings.doc_freq_given_deletes(alive);
  VORBIX_FUZZ_CHECK(postings.doc() == first);

  // Every block is left after 128 advances, the tail included; after them the cursor is in
  // the terminated block. (Damaged blocks may decode DOC_TERMINATED before that, so the walk
  // counts steps rather than stopping at the first DOC_TERMINATED.)
  const std::uint64_t max_steps = (std::uint64_t{doc_freq / 128} + 2) * 128;
  const bool seeking = (mode & 0x10) != 0;
  std::vector<std::uint32_t> out;
  quarnel::DocId target = 0;
  std::uint64_t steps = 0;
  while (steps < max_steps && (!seeking || postings.doc() != DOC_TERMINATED)) {
    check_block_bound(postings, norms, weight);
    postings.positions(out);
    VORBIX_FUZZ_CHECK(out.size() <= postings.term_freq());
    if (seeking) {
      target = std::min<quarnel::DocId>(std::max(target, postings.doc()) + 1 + steps % 200,
                                        DOC_TERMINATED);
      (void)postings.seek(target);
    } else {
      postings.advance();
    }
    ++steps;
  }
  if (!seeking) {
    VORBIX_FUZZ_CHECK(postings.doc() == DOC_TERMINATED);
    VORBIX_FUZZ_CHECK(postings.advance() == DOC_TERMINATED);
  }
  return 0;
}
