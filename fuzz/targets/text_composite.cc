// Fuzz target of a streamed engine file as the segment reader opens it: the footer check, then
// the body as a composite file (its table, then every sub-file of the first fields and of the
// field numbers the table names, sliced and read) or, with mode bit 1, as a run of VInts, each
// value encoded again and decoded to itself. Nothing may read outside the input. Input: a mode
// byte (bit 0: the payload is a body and a valid footer is appended), then the file.
// Single-threaded.
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "quarnel/common/vint.h"
#include "quarnel/src/directory/composite_file.h"
#include "quarnel/src/directory/footer.h"

namespace {

using namespace quarnel;

// A damaged table may announce very many entries; lookups stop after these field numbers.
constexpr std::uint32_t kFirstFields = 16;

void read_sub_file(const CompositeFile& file, std::uint32_t field, std::size_t idx) {
  const std::optional<FileSlice> sub = file.open_read_with_idx(field, idx);
  if (!sub) return;
  VORBIX_FUZZ_CHECK(sub->len() <= file.data().len());
  auto bytes = sub->read_bytes();
  VORBIX_FUZZ_CHECK(bytes.has_value() && bytes->len() == sub->len());
}

void composite(const FileSlice& body) {
  auto file = CompositeFile::open(body);
  if (!file) return;
  VORBIX_FUZZ_CHECK(file->data().len() + 4 <= body.len());
  for (std::uint32_t field = 0; field < kFirstFields; ++field) {
    read_sub_file(*file, field, 0);
    read_sub_file(*file, field, 1);
  }
  // Field numbers far from the first ones are reached through the bytes of the table itself:
  // every u32 in the table's last bytes is tried as a field number.
  auto tail = body.read_bytes_slice(ByteRange{body.len() - std::min<std::size_t>(body.len(), 64),
                                              body.len()});
  if (!tail) return;
  const std::span<const std::uint8_t> bytes = tail->as_slice();
  for (std::size_t at = 0; at + 4 <= bytes.size(); ++at) {
    read_sub_file(*file, vorbix::fuzz::load_u32(bytes, at), 0);
  }
}

void vints(const FileSlice& body) {
  auto bytes = body.read_bytes();
  if (!bytes) return;
  std::span<const std::uint8_t> in = bytes->as_slice();
  while (!in.empty()) {
    const std::size_t before = in.size();
    auto value = VInt::deserialize(in);
    if (!value) break;
    VORBIX_FUZZ_CHECK(in.size() < before);
    std::vector<std::uint8_t> encoded;
    VInt::serialize_into_vec(*value, encoded);
    std::span<const std::uint8_t> again(encoded);
    auto back = VInt::deserialize(again);
    VORBIX_FUZZ_CHECK(back.has_value() && *back == *value && again.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vorbix::fuzz::ModeInput input = vorbix::fuzz::split_mode(data, size);
  const FileSlice file = FileSlice::from(vorbix::fuzz::engine_file(input));
  auto body = check_footer(file, "f.idx");
  if (!body) return 0;
  VORBIX_FUZZ_CHECK(body->len() + 8 <= file.len());
  if ((input.mode & 2) != 0) {
    vints(*body);
  } else {
    composite(*body);
  }
  return 0;
}
