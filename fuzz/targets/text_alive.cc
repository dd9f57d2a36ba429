// Fuzz target of a segment's delete file as the segment reader opens it: the footer check, then
// AliveBitSet::open against the segment's document count. A set that opened holds exactly that
// many rows; its alive count, its iterator and its lookups agree; intersecting it with itself
// and with an all-alive set changes nothing; and the set written again by the delete writer
// opens to the same members. Input: a mode byte (bit 0: the payload is a body and a valid
// footer is appended), the segment's max_doc as u32, then the file. Single-threaded.
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "quarnel/common/bit_set.h"
#include "quarnel/common/write.h"
#include "quarnel/src/directory/footer.h"
#include "quarnel/src/fastfield/alive_bitset.h"

namespace {

using namespace quarnel;

std::vector<std::uint32_t> members(const AliveBitSet& set) {
  std::vector<std::uint32_t> out;
  AliveDocIter it = set.iter_alive();
  while (auto doc = it.next()) out.push_back(*doc);
  return out;
}

void check_open(const AliveBitSet& alive, std::uint32_t max_doc) {
  VORBIX_FUZZ_CHECK(alive.max_value() == max_doc);
  const std::vector<std::uint32_t> docs = members(alive);
  VORBIX_FUZZ_CHECK(docs.size() == alive.num_alive_docs());
  std::uint32_t next = 0;
  for (const std::uint32_t doc : docs) {
    VORBIX_FUZZ_CHECK(doc >= next && doc < max_doc);
    for (; next < doc; ++next) VORBIX_FUZZ_CHECK(alive.is_deleted(next));
    VORBIX_FUZZ_CHECK(alive.is_alive(doc));
    next = doc + 1;
  }
  for (const std::uint32_t past : {max_doc, max_doc + 1, max_doc + 64, ~std::uint32_t{0}}) {
    if (past >= max_doc) VORBIX_FUZZ_CHECK(!alive.is_alive(past));
  }

  const AliveBitSet self = intersect_alive_bitsets(alive, alive);
  VORBIX_FUZZ_CHECK(self.num_alive_docs() == alive.num_alive_docs());
  const AliveBitSet all = AliveBitSet::for_test_from_deleted_docs({}, max_doc);
  VORBIX_FUZZ_CHECK(members(intersect_alive_bitsets(alive, all)) == docs);

  BitSet written = BitSet::with_max_value(max_doc);
  for (const std::uint32_t doc : docs) written.insert(doc);
  VecWrite out;
  VORBIX_FUZZ_CHECK(write_alive_bitset(written, out).has_value());
  auto back = AliveBitSet::open(OwnedBytes::from_vec(std::move(out).into_bytes()), max_doc);
  VORBIX_FUZZ_CHECK(back.has_value() && members(*back) == docs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorbix::fuzz::FuzzInput input(data, size);
  const std::uint8_t mode = input.take_u8();
  const std::uint32_t max_doc = input.take_u32();
  const FileSlice file = FileSlice::from(vorbix::fuzz::engine_file(mode, input.take_rest()));
  auto body = check_footer(file, "f.0.del");
  if (!body) return 0;
  auto bytes = body->read_bytes();
  if (!bytes) return 0;
  auto alive = AliveBitSet::open(std::move(*bytes), max_doc, "f.0.del");
  if (alive) check_open(*alive, max_doc);
  return 0;
}
