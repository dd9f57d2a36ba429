// Fuzz target of a whole text index as the store opens it: "meta.json", ".managed.json" and one
// segment's files on a RamDirectory, then Index::open, a reader and its searcher, and on them a
// term, a phrase and a boolean search (on terms the segment's own dictionaries hold, and on
// fixed query texts through the parser) and a search of every document, each hit read back from
// the document store. Everything either succeeds or fails with a QuarnelError: no crash, no
// throw. Input: a mode byte (bit 0 appends a valid footer to every segment file), a u32-sized
// "meta.json", a u32-sized ".managed.json", then up to 16 files, each a u16-sized name and a
// u32-sized body. Single-threaded.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/text_index_fixture.h"
#include "quarnel/src/directory/ram_directory.h"
#include "quarnel/src/query/all_query.h"
#include "quarnel/src/query/boolean_query.h"
#include "quarnel/src/query/phrase_query.h"
#include "quarnel/src/query/query_parser.h"
#include "quarnel/src/query/term_query.h"
#include "quarnel/src/reader/index_reader.h"

namespace {

using quarnel::Occur;

constexpr std::size_t kMaxFiles = 16;
// Damaged dictionaries may announce very many terms; each field gives at most this many.
constexpr std::size_t kTermsPerField = 3;

void put(const quarnel::RamDirectory& dir, const std::string& path, vorbix::fuzz::ByteSpan body) {
  auto writer = dir.open_write(path);
  if (!writer) return;  // a name given twice
  (void)(*writer)->write_all(body);
  (void)(*writer)->terminate();
}

// The first terms of each text field in each segment, as the segment's dictionary yields them.
std::vector<std::pair<quarnel::Field, std::vector<quarnel::Term>>> dictionary_terms(
    const quarnel::Searcher& searcher) {
  std::vector<std::pair<quarnel::Field, std::vector<quarnel::Term>>> out;
  for (const auto& [field, entry] : searcher.schema().fields()) {
    const quarnel::TextOptions* text = entry.field_type().as_text();
    if (text == nullptr || !text->indexing) continue;
    std::vector<quarnel::Term> terms;
    for (const quarnel::SegmentReader& segment : searcher.segment_readers()) {
      auto inverted = segment.inverted_index(field);
      if (!inverted) continue;
      auto stream = (*inverted)->terms().stream();
      if (!stream) continue;
      for (std::size_t n = 0; n < kTermsPerField && stream->advance(); ++n) {
        const auto key = stream->key();
        terms.push_back(quarnel::Term::from_field_text(
            field, std::string_view(reinterpret_cast<const char*>(key.data()), key.size())));
      }
    }
    out.emplace_back(field, std::move(terms));
  }
  return out;
}

void search_terms(const quarnel::Searcher& searcher) {
  for (const auto& [field, terms] : dictionary_terms(searcher)) {
    if (terms.empty()) continue;
    const quarnel::IndexRecordOption option =
        searcher.schema().get_field_entry(field).field_type().index_record_option();
    std::vector<quarnel::BooleanQuery::Clause> clauses;
    for (std::size_t i = 0; i < terms.size(); ++i) {
      const quarnel::TermQuery term(terms[i], option);
      vorbix::fuzz::search_and_read(searcher, term, 100);
      clauses.emplace_back(i + 1 == terms.size() && i > 0 ? Occur::MustNot : Occur::Should,
                           term.box_clone());
    }
    vorbix::fuzz::search_and_read(searcher, quarnel::BooleanQuery(std::move(clauses)), 100);
    if (terms.size() >= 2 && quarnel::has_positions(option)) {
      const auto phrase = quarnel::PhraseQuery::new_with_offset_and_slop(
          {{0, terms[0]}, {1, terms[1]}}, 1);
      vorbix::fuzz::search_and_read(searcher, phrase, 100);
    }
  }
}

void search_texts(const quarnel::Index& index, const quarnel::Searcher& searcher) {
  std::vector<quarnel::Field> defaults;
  for (const auto& [field, entry] : index.schema().fields()) {
    const quarnel::TextOptions* text = entry.field_type().as_text();
    if (text != nullptr && text->indexing) defaults.push_back(field);
  }
  const quarnel::QueryParser parser = quarnel::QueryParser::for_index(index, defaults);
  for (const char* text : {"fox", "\"quick brown\"~1", "+fox -dog OR quick*", "id:0 OR id:3"}) {
    auto query = parser.parse_query(text);
    if (query) vorbix::fuzz::search_and_read(searcher, **query, 100);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorbix::fuzz::FuzzInput input(data, size);
  const std::uint8_t mode = input.take_u8();
  const vorbix::fuzz::ByteSpan meta = input.take_sized_u32();
  const vorbix::fuzz::ByteSpan managed = input.take_sized_u32();
  const quarnel::RamDirectory dir = quarnel::RamDirectory::create();
  (void)dir.atomic_write("meta.json", meta);
  (void)dir.atomic_write(".managed.json", managed);
  for (std::size_t n = 0; n < kMaxFiles && !input.empty(); ++n) {
    const vorbix::fuzz::ByteSpan name = input.take_sized();
    const vorbix::fuzz::ByteSpan body = input.take_sized_u32();
    const std::string path(name.begin(), name.end());
    put(dir, path, vorbix::fuzz::engine_file(mode, body));
  }

  auto index = quarnel::Index::open(dir.box_clone());
  if (!index) return 0;
  auto reader = index->reader_builder().reload_policy(quarnel::ReloadPolicy::kManual).try_into();
  if (!reader) return 0;
  const quarnel::Searcher searcher = reader->searcher();
  search_terms(searcher);
  search_texts(*index, searcher);
  vorbix::fuzz::search_and_read(searcher, quarnel::AllQuery(), 1000);
  return 0;
}
