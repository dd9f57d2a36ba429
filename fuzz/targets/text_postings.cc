// Fuzz target of one term's postings as the inverted index reader opens them: a TermInfo taken
// from the input selects the term's postings and positions bytes, BlockSegmentPostings and
// PositionReader open them, and a full walk advances (or seeks) through every block with the
// block bounds and the positions of each document. By default the TermInfo's ranges are
// clamped to the two areas; with mode bit 6 the TermInfo goes unchanged through
// InvertedIndexReader, whose own range checks must refuse what lies outside. With bit 7 the
// walk is the one block-max WAND makes: shallow seeks through the skip data, the bound of each
// block taken before (and without) decoding it. Nothing may read outside the input; an
// advancing walk is at DOC_TERMINATED once it has passed the term's blocks, and stays there;
// shallow seeks never move back.
// Input: a mode byte (bit 0 appends a valid footer to both areas, else each must end with its
// own, as both pass the footer check; bits 1-2 the field's record option, bits 3-4 the requested one, bit 5 seeks instead of
// advancing), u32 doc_freq, u32 postings start and end, u32 positions start and end, the
// postings area with a u32 length, then the positions area. Single-threaded.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "quarnel/src/directory/footer.h"
#include "quarnel/src/fastfield/alive_bitset.h"
#include "quarnel/src/fieldnorm/fieldnorm_reader.h"
#include "quarnel/src/positions/position_reader.h"
#include "quarnel/src/postings/block_segment_postings.h"
#include "quarnel/src/postings/segment_postings.h"
#include "quarnel/src/query/bm25/bm25_weight.h"
#include "quarnel/src/reader/inverted_index_reader.h"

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

// Norms of fewer documents than the seeds' larger terms name: the bounds and scores of
// documents past a segment's end, as damaged postings give them, are asked too.
constexpr std::uint32_t kNormDocs = 600;

// The blocks as block-max WAND visits them: each bound taken right after a shallow seek, with
// nothing decoded; the skip reader only moves forward.
void shallow_walk(quarnel::BlockSegmentPostings& block, const quarnel::FieldNormReader& norms,
                  const quarnel::Bm25Weight& weight, std::uint32_t doc_freq) {
  quarnel::DocId target = 0;
  quarnel::DocId last = 0;
  for (std::uint64_t step = 0; step < doc_freq / 128 + 2 && target < DOC_TERMINATED; ++step) {
    block.shallow_seek(target);
    VORBIX_FUZZ_CHECK(block.last_doc_in_block() >= last);
    last = block.last_doc_in_block();
    if (!block.block_is_loaded()) (void)block.block_max_score(norms, weight);
    if (last >= DOC_TERMINATED) return;
    target = last + 1;
  }
}

// The SegmentPostings of the TermInfo: from the clamped ranges, or (`through_reader`) through
// the inverted index reader's own checks. None when opening fails.
std::optional<quarnel::SegmentPostings> open_postings(const quarnel::TermInfo& info,
                                                      vorbix::fuzz::ByteSpan postings_area,
                                                      vorbix::fuzz::ByteSpan positions_area,
                                                      IndexRecordOption record,
                                                      IndexRecordOption requested,
                                                      bool through_reader) {
  if (through_reader) {
    const quarnel::InvertedIndexReader reader(
        quarnel::TermDictionary::empty(),
        quarnel::FileSlice::from(std::vector<std::uint8_t>(postings_area.begin(), postings_area.end())),
        quarnel::FileSlice::from(std::vector<std::uint8_t>(positions_area.begin(), positions_area.end())),
        record, 0);
    auto postings = reader.read_postings_from_terminfo(info, requested);
    if (!postings) return std::nullopt;
    return std::move(*postings);
  }
  const auto clamped = [](vorbix::fuzz::ByteSpan area, quarnel::ByteRange range) {
    return range_of(area, static_cast<std::uint32_t>(range.start), static_cast<std::uint32_t>(range.end));
  };
  auto block = quarnel::BlockSegmentPostings::open(
      info.doc_freq, clamped(postings_area, info.postings_range), record, requested);
  if (!block) return std::nullopt;
  std::optional<quarnel::PositionReader> positions;
  if (quarnel::has_positions(requested)) {
    auto reader = quarnel::PositionReader::open(clamped(positions_area, info.positions_range));
    if (!reader) return std::nullopt;
    positions.emplace(std::move(*reader));
  }
  return quarnel::SegmentPostings::from_block_postings(std::move(*block), std::move(positions));
}

// Each area is a file of its own: the decoder sees what the footer check hands out.
std::optional<std::vector<std::uint8_t>> footer_checked(std::uint8_t mode, vorbix::fuzz::ByteSpan area) {
  auto body = quarnel::check_footer(quarnel::FileSlice::from(vorbix::fuzz::engine_file(mode, area)), "area");
  if (!body) return std::nullopt;
  auto bytes = body->read_bytes();
  if (!bytes) return std::nullopt;
  return std::vector<std::uint8_t>(bytes->as_slice().begin(), bytes->as_slice().end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorbix::fuzz::FuzzInput input(data, size);
  const std::uint8_t mode = input.take_u8();
  quarnel::TermInfo info;
  info.doc_freq = input.take_u32();
  info.postings_range.start = input.take_u32();
  info.postings_range.end = input.take_u32();
  info.positions_range.start = input.take_u32();
  info.positions_range.end = input.take_u32();
  const vorbix::fuzz::ByteSpan postings_input = input.take_sized_u32();
  const vorbix::fuzz::ByteSpan positions_input = input.take_rest();
  const auto postings_file = footer_checked(mode, postings_input);
  const auto positions_file = footer_checked(mode, positions_input);
  if ((mode & 1) != 0) {
    // The appended footer is one the check accepts, and it hands back the body unchanged.
    VORBIX_FUZZ_CHECK(postings_file && positions_file);
    VORBIX_FUZZ_CHECK(std::equal(postings_file->begin(), postings_file->end(),
                                 postings_input.begin(), postings_input.end()));
  }
  if (!postings_file || !positions_file) return 0;
  const vorbix::fuzz::ByteSpan postings_area = *postings_file;
  const vorbix::fuzz::ByteSpan positions_area = *positions_file;

  const IndexRecordOption record = option_of((mode >> 1) & 3);
  const IndexRecordOption requested = quarnel::downgrade(record, option_of((mode >> 3) & 3));
  std::optional<quarnel::SegmentPostings> opened =
      open_postings(info, postings_area, positions_area, record, requested, (mode & 0x40) != 0);
  if (!opened) return 0;
  quarnel::SegmentPostings& postings = *opened;
  const std::uint32_t doc_freq = postings.doc_freq();

  const quarnel::FieldNormReader norms = quarnel::FieldNormReader::constant(kNormDocs, 1);
  const quarnel::Bm25Weight weight = quarnel::Bm25Weight::for_one_term_without_explain(1, 10, 3.0f);
  if ((mode & 0x80) != 0) {
    shallow_walk(postings.block_cursor(), norms, weight, doc_freq);
    return 0;
  }
  const quarnel::AliveBitSet alive = quarnel::AliveBitSet::for_test_from_deleted_docs({}, 4096);
  const quarnel::DocId first = postings.doc();
  (void)postings.doc_freq_given_deletes(alive);
  VORBIX_FUZZ_CHECK(postings.doc() == first);

  // Every block is left after 128 advances, the tail included; after them the cursor is in
  // the terminated block. (Damaged blocks may decode DOC_TERMINATED before that, so the walk
  // counts steps rather than stopping at the first DOC_TERMINATED.)
  const std::uint64_t max_steps = (std::uint64_t{doc_freq / 128} + 2) * 128;
  const bool seeking = (mode & 0x20) != 0;
  std::vector<std::uint32_t> out;
  quarnel::DocId target = 0;
  std::uint64_t steps = 0;
  while (steps < max_steps && (!seeking || postings.doc() != DOC_TERMINATED)) {
    (void)postings.block_cursor().block_max_score(norms, weight);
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
