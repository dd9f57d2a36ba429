// Fuzz target of a field's terms file as the segment reader opens it: TermDictionary::open (or,
// with mode bit 1, the inner open_fst without the type word), a lookup of a probe key, a full
// stream with a lookup of every term it yields, streams bounded by the probe, and the union of
// two full streams. Nothing may read outside the input and every walk must end; a streamer that
// ended stays ended, and a union of two streams of the same bytes gives out both whole.
// Input: a mode byte, a u16-sized probe key, then the terms file. Single-threaded.
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "quarnel/fst/op_builder.h"
#include "quarnel/src/termdict/fst_termdict/term_dictionary.h"

namespace {

using quarnel::TermDictionary;
using quarnel::TermStreamer;

// Damaged bytes may hold very many keys; the walks stop after this many.
constexpr std::size_t kMaxTerms = 20000;

void walk(TermStreamer& streamer, const TermDictionary& dict, bool look_up) {
  std::size_t n = 0;
  while (n < kMaxTerms && streamer.advance()) {
    ++n;
    if (look_up) {
      (void)dict.get(streamer.key());
      (void)dict.term_info_from_ord(streamer.term_ord());
    }
  }
  if (n < kMaxTerms) {
    VORBIX_FUZZ_CHECK(!streamer.advance());
  }
}

void union_of_two(const TermDictionary& dict) {
  quarnel::fst::OpBuilder op;
  op.push(dict.fst_map().stream());
  op.push(dict.fst_map().stream());
  quarnel::fst::Union u = std::move(op).into_union();
  std::size_t from[2] = {0, 0};
  for (std::size_t n = 0; n < kMaxTerms; ++n) {
    auto item = u.next();
    if (!item) {
      // Every item of each stream came out once.
      VORBIX_FUZZ_CHECK(from[0] == from[1]);
      return;
    }
    VORBIX_FUZZ_CHECK(!item->values.empty());
    for (const auto& entry : item->values) ++from[entry.index];
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorbix::fuzz::FuzzInput input(data, size);
  const std::uint8_t mode = input.take_u8();
  const vorbix::fuzz::ByteSpan probe = input.take_sized();
  const vorbix::fuzz::ByteSpan file = input.take_rest();
  const quarnel::FileSlice slice =
      quarnel::FileSlice::from(std::vector<std::uint8_t>(file.begin(), file.end()));
  auto dict = (mode & 2) != 0 ? TermDictionary::open_fst(slice) : TermDictionary::open(slice);
  if (!dict) return 0;
  (void)dict->get(probe);
  (void)dict->term_ord(probe);
  if (auto all = dict->stream()) walk(*all, *dict, true);
  if (auto from = dict->range().ge(probe).into_stream()) walk(*from, *dict, false);
  if (auto below = dict->range().lt(probe).into_stream()) walk(*below, *dict, false);
  union_of_two(*dict);
  return 0;
}
