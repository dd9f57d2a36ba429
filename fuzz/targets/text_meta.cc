// Fuzz target of "meta.json" as an index open reads it: load_metas (UTF-8 check, the settings,
// the segments with their deletes, the schema's JSON form, the opstamp and payload), then the
// text it writes back, which must load again to the same metadata and write the same text;
// last, the index is opened over that "meta.json". Input: the file, no mode byte (it carries no
// footer). Single-threaded.
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "quarnel/src/directory/ram_directory.h"
#include "quarnel/src/index/index.h"
#include "quarnel/src/index/index_meta.h"

namespace {

using namespace quarnel;

bool same_segments(const IndexMeta& a, const IndexMeta& b) {
  if (a.segments.size() != b.segments.size()) return false;
  for (std::size_t i = 0; i < a.segments.size(); ++i) {
    const SegmentMeta& x = a.segments[i];
    const SegmentMeta& y = b.segments[i];
    if (x.id() != y.id() || x.max_doc() != y.max_doc() ||
        x.num_deleted_docs() != y.num_deleted_docs() || x.delete_opstamp() != y.delete_opstamp()) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RamDirectory directory = RamDirectory::create();
  VORBIX_FUZZ_CHECK(directory.atomic_write(kMetaFilepath, std::span(data, size)).has_value());
  SegmentMetaInventory inventory;
  auto loaded = load_metas(directory, inventory);
  if (!loaded) return 0;
  auto text = loaded->to_json_text();
  VORBIX_FUZZ_CHECK(text.has_value());

  RamDirectory again = RamDirectory::create();
  const std::vector<std::uint8_t> bytes(text->begin(), text->end());
  VORBIX_FUZZ_CHECK(again.atomic_write(kMetaFilepath, bytes).has_value());
  auto reloaded = load_metas(again, inventory);
  VORBIX_FUZZ_CHECK(reloaded.has_value());
  VORBIX_FUZZ_CHECK(reloaded->index_settings == loaded->index_settings);
  VORBIX_FUZZ_CHECK(reloaded->schema == loaded->schema);
  VORBIX_FUZZ_CHECK(reloaded->opstamp == loaded->opstamp && reloaded->payload == loaded->payload);
  VORBIX_FUZZ_CHECK(same_segments(*reloaded, *loaded));
  auto rewritten = reloaded->to_json_text();
  VORBIX_FUZZ_CHECK(rewritten.has_value() && *rewritten == *text);

  auto index = Index::open(directory.box_clone());
  if (index) VORBIX_FUZZ_CHECK(index->schema() == loaded->schema);
  return 0;
}
