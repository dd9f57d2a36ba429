// Fuzz target of a segment's ".fieldnorm" file as the segment reader and the scorers open it:
// the footer check, FieldNormReaders::open for the segment's document count, the reader of each
// of the first fields (a section of another length is refused) with the norm id of every
// document; the sections read are written again through the field norm serializer and read
// back to the same ids. Input: a mode byte (bit 0: the payload is a body and a valid footer is
// appended), the segment's max_doc as u32, then the file. Single-threaded.
#include <cstdint>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "quarnel/src/directory/footer.h"
#include "quarnel/src/directory/managed_directory.h"
#include "quarnel/src/directory/ram_directory.h"
#include "quarnel/src/fieldnorm/fieldnorm_reader.h"
#include "quarnel/src/fieldnorm/fieldnorms_serializer.h"

namespace {

using namespace quarnel;

constexpr std::uint32_t kFields = 16;

using Sections = std::vector<std::pair<Field, std::vector<std::uint8_t>>>;

Sections read_sections(const FieldNormReaders& readers) {
  Sections out;
  for (std::uint32_t f = 0; f < kFields; ++f) {
    auto reader = readers.get_field(Field(f));
    if (!reader || !*reader) continue;
    const FieldNormReader& norms = **reader;
    VORBIX_FUZZ_CHECK(norms.num_docs() == readers.max_doc() && !norms.is_const());
    std::vector<std::uint8_t> ids;
    for (std::uint32_t doc = 0; doc < norms.num_docs(); ++doc) ids.push_back(norms.fieldnorm_id(doc));
    out.emplace_back(Field(f), std::move(ids));
  }
  return out;
}

void write_back(const Sections& sections, std::uint32_t max_doc) {
  RamDirectory inner = RamDirectory::create();
  auto managed = ManagedDirectory::wrap(inner.box_clone());
  VORBIX_FUZZ_CHECK(managed.has_value());
  auto write = managed->open_write("f.fieldnorm");
  VORBIX_FUZZ_CHECK(write.has_value());
  auto serializer = FieldNormsSerializer::from_write(std::move(*write));
  for (const auto& [field, ids] : sections) {
    VORBIX_FUZZ_CHECK(serializer.serialize_field(field, ids).has_value());
  }
  VORBIX_FUZZ_CHECK(std::move(serializer).close().has_value());
  auto body = managed->open_read("f.fieldnorm");
  VORBIX_FUZZ_CHECK(body.has_value());
  auto readers = FieldNormReaders::open(*body, max_doc);
  VORBIX_FUZZ_CHECK(readers.has_value() && read_sections(*readers) == sections);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorbix::fuzz::FuzzInput input(data, size);
  const std::uint8_t mode = input.take_u8();
  const std::uint32_t max_doc = input.take_u32();
  const FileSlice file = FileSlice::from(vorbix::fuzz::engine_file(mode, input.take_rest()));
  auto body = check_footer(file, "f.fieldnorm");
  if (!body) return 0;
  auto readers = FieldNormReaders::open(*body, max_doc);
  if (!readers) return 0;
  // Only a section of exactly max_doc bytes opens, so the reads below stay within the body.
  write_back(read_sections(*readers), max_doc);
  return 0;
}
