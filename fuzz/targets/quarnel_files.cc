// Fuzz target: the text engine's file decoders. Input: a mode byte, then the bytes of one file:
// 0 a composite file (every sub-file is then read), 1 a streamed file's footer, 2 "meta.json",
// 3 ".managed.json", 4 a delete-file bit set, 5 a run of VInts. A successful decode is checked
// to stay inside its input. Single-threaded.
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "quarnel/common/vint.h"
#include "quarnel/src/core/read_only_bit_set.h"
#include "quarnel/src/directory/composite_file.h"
#include "quarnel/src/directory/footer.h"
#include "quarnel/src/directory/managed_directory.h"
#include "quarnel/src/directory/ram_directory.h"
#include "quarnel/src/index/index_meta.h"

namespace {

using namespace quarnel;

void composite(const std::vector<std::uint8_t>& bytes) {
  auto file = CompositeFile::open(FileSlice::from(bytes));
  if (!file) return;
  VORBIX_FUZZ_CHECK(file->data().len() <= bytes.size());
  for (std::uint32_t field = 0; field < 8; ++field) {
    if (auto sub = file->open_read(field)) {
      auto read = sub->read_bytes();
      VORBIX_FUZZ_CHECK(read && read->len() <= file->data().len());
    }
  }
}

void footer(const std::vector<std::uint8_t>& bytes) {
  auto body = check_footer(FileSlice::from(bytes), "f");
  if (body) VORBIX_FUZZ_CHECK(body->len() + 8 <= bytes.size());
}

void meta(const std::vector<std::uint8_t>& bytes) {
  RamDirectory directory = RamDirectory::create();
  (void)directory.atomic_write(kMetaFilepath, bytes);
  SegmentMetaInventory inventory;
  auto loaded = load_metas(directory, inventory);
  if (loaded) VORBIX_FUZZ_CHECK(loaded->to_json_text().has_value());
}

void managed(const std::vector<std::uint8_t>& bytes) {
  RamDirectory directory = RamDirectory::create();
  (void)directory.atomic_write(kManagedFilepath, bytes);
  (void)ManagedDirectory::wrap(directory.box_clone());
}

void bit_set(const std::vector<std::uint8_t>& bytes) {
  auto set = ReadOnlyBitSet::open(OwnedBytes::from_vec(bytes));
  if (!set) return;
  VORBIX_FUZZ_CHECK(set->len() <= set->max_value());
  for (std::uint32_t doc : set->iter()) VORBIX_FUZZ_CHECK(doc < set->max_value());
}

void vints(const std::vector<std::uint8_t>& bytes) {
  std::span<const std::uint8_t> in(bytes);
  while (!in.empty()) {
    const std::size_t before = in.size();
    if (!VInt::deserialize(in)) break;
    VORBIX_FUZZ_CHECK(in.size() < before);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::vector<std::uint8_t> bytes(data + 1, data + size);
  switch (data[0] % 6) {
    case 0: composite(bytes); break;
    case 1: footer(bytes); break;
    case 2: meta(bytes); break;
    case 3: managed(bytes); break;
    case 4: bit_set(bytes); break;
    default: vints(bytes); break;
  }
  return 0;
}
