// Fuzz target of a field's terms file as the segment reader opens it: TermDictionary::open (or,
// with mode bit 1, the inner open_fst without the type word), a lookup of a probe key, a full
// stream with a lookup of every term it yields, streams bounded by the probe and by its prefix
// range, the union of two full streams, and a walk driven by a Levenshtein DFA built from the
// probe (as a fuzzy term query walks). Nothing may read outside the input and every walk must
// end; a streamer that ended stays ended, a union of two streams of the same bytes gives out
// both whole, and the DFA walk yields exactly the keys of the full stream that the DFA accepts.
// Input: a mode byte (bit 0 appends a valid footer, else the file must end with its own, as
// it passes the footer check; bit 1 open_fst; bits 2-3 the edit distance, at most 2; bit 4
// transpositions cost one; bit 5 the prefix DFA), a u16-sized probe key, then the terms file.
// Single-threaded.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "quarnel/columnar/columnar/columnar_reader.h"
#include "quarnel/fst/op_builder.h"
#include "quarnel/levenshtein/levenshtein_automaton_builder.h"
#include "quarnel/src/directory/footer.h"
#include "quarnel/src/query/dfa_wrapper.h"
#include "quarnel/src/query/inverted_index_range_weight.h"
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

// The DFA's text: the probe's first bytes (building costs grow with the text) as valid UTF-8.
std::string dfa_text(vorbix::fuzz::ByteSpan probe) {
  return quarnel::columnar::utf8_lossy(probe.first(std::min<std::size_t>(probe.size(), 24)));
}

void fuzzy_walk(const TermDictionary& dict, std::uint8_t mode, vorbix::fuzz::ByteSpan probe) {
  const auto distance = static_cast<std::uint8_t>(std::min((mode >> 2) & 3, 2));
  const auto& builder = quarnel::levenshtein::shared_builder(distance, (mode & 0x10) != 0);
  const std::string text = dfa_text(probe);
  auto automaton = std::make_shared<const quarnel::DfaWrapper>(
      (mode & 0x20) != 0 ? builder.build_prefix_dfa(text) : builder.build_dfa(text));
  auto found = dict.search(automaton).into_stream();
  if (!found) return;
  std::size_t n = 0;
  while (n < kMaxTerms && found->advance()) {
    const auto key = found->key();
    VORBIX_FUZZ_CHECK(automaton->dfa().matches(key.data(), key.size()));
    ++n;
  }
  if (n >= kMaxTerms) return;
  VORBIX_FUZZ_CHECK(!found->advance());
  // Pruning dead states must not lose a key: the accepted keys of the full stream, counted.
  auto all = dict.stream();
  if (!all) return;
  std::size_t accepted = 0;
  for (std::size_t seen = 0; seen < kMaxTerms && all->advance(); ++seen) {
    const auto key = all->key();
    if (automaton->dfa().matches(key.data(), key.size())) ++accepted;
  }
  // A damaged dictionary may fail one walk where the other, pruned, never looks.
  if (!all->advance() && all->status() && found->status()) VORBIX_FUZZ_CHECK(accepted == n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorbix::fuzz::FuzzInput input(data, size);
  const std::uint8_t mode = input.take_u8();
  const vorbix::fuzz::ByteSpan probe = input.take_sized();
  auto body = quarnel::check_footer(
      quarnel::FileSlice::from(vorbix::fuzz::engine_file(mode, input.take_rest())), "f.term");
  if (!body) return 0;
  const quarnel::FileSlice slice = *body;
  auto dict = (mode & 2) != 0 ? TermDictionary::open_fst(slice) : TermDictionary::open(slice);
  if (!dict) return 0;
  (void)dict->get(probe);
  (void)dict->term_ord(probe);
  if (auto all = dict->stream()) walk(*all, *dict, true);
  if (auto from = dict->range().ge(probe).into_stream()) walk(*from, *dict, false);
  if (auto below = dict->range().lt(probe).into_stream()) walk(*below, *dict, false);
  const std::vector<std::uint8_t> prefix(probe.begin(), probe.end());
  quarnel::TermStreamerBuilder in_prefix = dict->range().ge(prefix);
  if (const auto end = quarnel::prefix_end(prefix)) in_prefix.lt(*end);
  if (auto prefixed = std::move(in_prefix).into_stream()) walk(*prefixed, *dict, false);
  union_of_two(*dict);
  fuzzy_walk(*dict, mode, probe);
  return 0;
}
