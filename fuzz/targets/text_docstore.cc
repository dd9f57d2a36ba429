// Fuzz target of a segment's document store as a searcher and a merge read it: the footer check,
// StoreReader::open (the cache size from mode bits 1-2), get_document_bytes and get of the first documents and of a few
// far ones, and iter_raw with and without a live set (every other document). Nothing may read
// outside the input and every walk must end. Input: a mode byte (bit 0 appends a valid footer,
// else the file must end with its own), then the store file. Single-threaded.
#include <cstdint>
#include <optional>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "quarnel/src/directory/footer.h"
#include "quarnel/src/schema/document/document_deserializer.h"
#include "quarnel/src/store/store_reader.h"

namespace {

using quarnel::StoreReader;

// Damaged skip indexes may announce billions of documents; the walks stop after this many.
constexpr std::uint32_t kMaxDocs = 5000;

quarnel::ReadOnlyBitSet every_other(std::uint32_t max_doc) {
  std::vector<std::uint8_t> bytes(4 + 8 * ((std::uint64_t{max_doc} + 63) / 64), 0x55);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(max_doc >> (8 * i));
  auto set = quarnel::ReadOnlyBitSet::open(quarnel::OwnedBytes::from_vec(std::move(bytes)));
  VORBIX_FUZZ_CHECK(set.has_value());
  return std::move(*set);
}

void walk(const StoreReader& reader, const quarnel::ReadOnlyBitSet* alive) {
  quarnel::RawDocIterator iter = reader.iter_raw(alive);
  for (std::uint32_t n = 0; n < kMaxDocs; ++n) {
    std::optional<quarnel::Result<quarnel::OwnedBytes>> item = iter.next();
    if (!item) return;
    if (*item) (void)quarnel::deserialize_compact_doc(**item, reader.doc_store_version());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vorbix::fuzz::ModeInput input = vorbix::fuzz::split_mode(data, size);
  auto body = quarnel::check_footer(quarnel::FileSlice::from(vorbix::fuzz::engine_file(input)), "f.store");
  if (!body) return 0;
  auto reader = StoreReader::open(*body, (input.mode >> 1) % 4);
  if (!reader) return 0;
  for (std::uint32_t doc = 0; doc < 40; ++doc) {
    (void)reader->get_document_bytes(doc);
    (void)reader->get(doc);
  }
  for (const std::uint32_t doc : {1000u, 65535u, 0xFFFFFFFFu}) (void)reader->get_document_bytes(doc);
  walk(*reader, nullptr);
  const quarnel::ReadOnlyBitSet alive = every_other(kMaxDocs);
  walk(*reader, &alive);
  return 0;
}
