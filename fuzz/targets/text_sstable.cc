// Fuzz target of a sorted-string table as the column store opens it: Dictionary::open (mode bit
// 1: byte-range values, else none), lookups of a probe key (key to ordinal, key bounds to
// ordinal bounds), ordinal to key at both ends and for a few ordinals in one batch, and three
// streams (all keys, from the probe, the probe's prefix range). Nothing may read outside the
// input and every walk must end; a stream counts one ordinal per key and stays ended once it
// ended. Input: a mode byte (bit 0 appends a valid footer, else the table must end with its
// own, as it passes the footer check), a u16-sized probe key, then the table. Single-threaded.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "quarnel/sstable/dictionary.h"
#include "quarnel/src/directory/footer.h"

namespace {

using quarnel::sstable::Dictionary;
using quarnel::sstable::KeyBound;
using quarnel::sstable::Streamer;

// Damaged bytes may announce very many keys; the walks stop after this many.
constexpr std::size_t kMaxKeys = 20000;

void walk(quarnel::io::Result<Streamer> stream) {
  if (!stream) return;
  std::size_t n = 0;
  std::uint64_t previous_ord = 0;
  while (n < kMaxKeys && stream->advance()) {
    if (n > 0) VORBIX_FUZZ_CHECK(stream->term_ord() == previous_ord + 1);
    previous_ord = stream->term_ord();
    (void)stream->value();
    ++n;
  }
  if (n < kMaxKeys) VORBIX_FUZZ_CHECK(!stream->advance());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorbix::fuzz::FuzzInput input(data, size);
  const std::uint8_t mode = input.take_u8();
  const vorbix::fuzz::ByteSpan probe = input.take_sized();
  auto body = quarnel::check_footer(
      quarnel::FileSlice::from(vorbix::fuzz::engine_file(mode, input.take_rest())), "f.sstable");
  if (!body) return 0;
  const auto kind = (mode & 2) != 0 ? quarnel::sstable::ValueKind::kRange : quarnel::sstable::ValueKind::kVoid;
  auto dict = Dictionary::open(*body, kind);
  if (!dict) return 0;
  const std::vector<std::uint8_t> key(probe.begin(), probe.end());
  (void)dict->term_ord_or_next(key);
  (void)dict->term_bounds_to_ord(KeyBound::excluded(key), KeyBound::included(key));
  std::vector<std::uint8_t> out;
  const std::uint64_t num_terms = dict->num_terms();
  for (const std::uint64_t ord : {std::uint64_t{0}, num_terms / 2, num_terms - 1, num_terms}) {
    auto found = dict->ord_to_term(ord, out);
    if (found && ord >= num_terms) VORBIX_FUZZ_CHECK(!*found);
  }
  const std::vector<std::uint64_t> ords = {0, 1, 2, num_terms / 3, num_terms / 2};
  std::vector<std::uint64_t> sorted = ords;
  std::sort(sorted.begin(), sorted.end());
  (void)dict->sorted_ords_to_term_cb(sorted, [](std::span<const std::uint8_t>) {});
  walk(dict->stream());
  walk(dict->range().ge(key).into_stream());
  walk(dict->prefix_range(key).into_stream());
  return 0;
}
