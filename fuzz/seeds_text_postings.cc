// Seeds of the text_postings fuzz target, written through the real field serializer: terms of
// 1 to 300 documents in fields of each record option, read with each option they allow, and
// one seeking walk. Single-threaded tool code.
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/seeds.h"
#include "quarnel/src/directory/composite_file.h"
#include "quarnel/src/directory/ram_directory.h"
#include "quarnel/src/postings/postings_serializer.h"
#include "quarnel/src/schema/schema.h"
#include "quarnel/src/termdict/fst_termdict/term_dictionary.h"
#include "src/util/error.h"
#include "src/util/fs.h"

namespace vorbix::fuzz {

namespace {

using quarnel::IndexRecordOption;

void check(bool done, const char* what) { VX_INVARIANT(done, what); }

std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void push_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

struct Field {
  Bytes postings;   // after the token count
  Bytes positions;
  quarnel::TermDictionary termdict = quarnel::TermDictionary::empty();
};

Bytes read_all(const quarnel::FileSlice& slice) {
  auto bytes = slice.read_bytes();
  check(bytes.has_value(), "seed sub-file");
  return Bytes(bytes->as_slice().begin(), bytes->as_slice().end());
}

// One field of `option` holding terms "t<n>" for each n in `doc_freqs`: documents 0, 3, 6, ...
// with frequencies 1 to 3 and positions 0, 2, 4, ...
Field write_field(IndexRecordOption option, const std::vector<std::uint32_t>& doc_freqs) {
  quarnel::TextOptions text;
  text.set_indexing_options(quarnel::TextFieldIndexing().set_index_option(option));
  quarnel::SchemaBuilder builder = quarnel::Schema::builder();
  builder.add_text_field("f", text);
  const quarnel::Schema schema = std::move(builder).build();
  quarnel::RamDirectory dir = quarnel::RamDirectory::create();
  quarnel::InvertedIndexSerializer serializer = quarnel::InvertedIndexSerializer::open(
      *dir.open_write("s.term"), *dir.open_write("s.idx"), *dir.open_write("s.pos"), schema);
  auto field = serializer.new_field(quarnel::Field(0), 1000, std::nullopt);
  check(field.has_value(), "seed field");
  std::vector<std::string> names;
  for (const std::uint32_t n : doc_freqs) names.push_back("t" + std::to_string(1000 + n));
  for (std::size_t t = 0; t < doc_freqs.size(); ++t) {
    check(field->new_term(span_of(names[t]), doc_freqs[t], true).has_value(),
          "seed term");
    for (std::uint32_t d = 0; d < doc_freqs[t]; ++d) {
      const std::uint32_t tf = 1 + d % 3;
      std::vector<std::uint32_t> gaps(quarnel::has_positions(option) ? tf : 0, 2);
      field->write_doc(3 * d, tf, gaps);
    }
    check(field->close_term().has_value(), "seed term end");
  }
  check(field->close().has_value(), "seed field end");
  check(std::move(serializer).close().has_value(), "seed files");
  Field out;
  const auto open = [&](const char* path) {
    auto composite = quarnel::CompositeFile::open(*dir.open_read(path));
    check(composite.has_value(), path);
    return *composite->open_read(0);
  };
  Bytes postings = read_all(open("s.idx"));
  out.postings.assign(postings.begin() + 8, postings.end());
  out.positions = read_all(open("s.pos"));
  auto termdict = quarnel::TermDictionary::open(open("s.term"));
  check(termdict.has_value(), "seed dictionary");
  out.termdict = std::move(*termdict);
  return out;
}

// Bit 0 of the mode is always set: the target appends the engine footer to both areas.
Bytes input(std::uint8_t mode, const quarnel::TermInfo& info, const Field& field) {
  Bytes out = {static_cast<std::uint8_t>(mode | 1)};
  push_u32(out, info.doc_freq);
  push_u32(out, static_cast<std::uint32_t>(info.postings_range.start));
  push_u32(out, static_cast<std::uint32_t>(info.postings_range.end));
  push_u32(out, static_cast<std::uint32_t>(info.positions_range.start));
  push_u32(out, static_cast<std::uint32_t>(info.positions_range.end));
  push_u32(out, static_cast<std::uint32_t>(field.postings.size()));
  out.insert(out.end(), field.postings.begin(), field.postings.end());
  out.insert(out.end(), field.positions.begin(), field.positions.end());
  return out;
}

}  // namespace

void write_text_postings_seeds(const std::string& corpus_root) {
  const std::string dir = util::join_path(corpus_root, "text_postings");
  (void)util::default_file_system().create_dirs(dir);
  const std::vector<std::uint32_t> doc_freqs = {1, 5, 127, 128, 129, 300};
  int count = 0;
  for (int o = 0; o < 3; ++o) {
    const auto option = static_cast<IndexRecordOption>(o);
    const Field field = write_field(option, doc_freqs);
    for (const std::uint32_t n : doc_freqs) {
      auto info = field.termdict.get("t" + std::to_string(1000 + n));
      check(info.has_value() && info->has_value(), "seed term info");
      for (int requested = 0; requested <= o; ++requested) {
        // Record option in bits 1-2, the requested one in 3-4; the largest term seeks (bit
        // 5), the block-boundary ones go through the inverted index reader (bit 6) or take
        // the shallow walk of block-max WAND (bit 7).
        const auto mode = static_cast<std::uint8_t>((o << 1) | (requested << 3) | (n == 300 ? 0x20 : 0) |
                                                    (n == 128 ? 0x40 : 0) | (n == 129 ? 0x80 : 0));
        write_file(util::join_path(dir, "seed-" + std::to_string(o) + "-" + std::to_string(requested) +
                                            "-" + std::to_string(n)),
                   input(mode, **info, field));
        ++count;
      }
    }
  }
  std::printf("%s: %d seeds\n", dir.c_str(), count);
}

}  // namespace vorbix::fuzz
