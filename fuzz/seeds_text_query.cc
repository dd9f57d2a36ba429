// Seeds of text_query and text_index_open. text_query: the grammar's edge cases and the forms a
// user writes (phrases, slops, prefixes, signs, operators, fields, ranges, sets, boosts, deep
// groups), over the store's schema and the rich one, as raw bytes and as lossy UTF-8.
// text_index_open: whole indexes written through the real index writer, the store's and a rich
// one, each one segment with deletes, as stored files and as bodies whose footer the target
// appends. Single-threaded tool code.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/seeds.h"
#include "fuzz/text_index_fixture.h"
#include "quarnel/query_grammar/query_grammar.h"
#include "quarnel/src/directory/managed_directory.h"
#include "quarnel/src/directory/ram_directory.h"
#include "quarnel/src/indexer/index_writer.h"
#include "src/util/error.h"
#include "src/util/fs.h"

namespace vorbix::fuzz {

namespace {

// text_query's mode bits.
constexpr std::uint8_t kRich = 2;
// Each mode is a single bit, so a seed can combine several with |. The entry "fuzzy-prefix" also
// sets the bits 64 and 128, which have no name here.
constexpr std::uint8_t kLossy = 4;
constexpr std::uint8_t kConjunction = 8;
constexpr std::uint8_t kFuzzy = 16;
// Not used in the table of seeds; write_query_seeds adds it to the second copy of each short
// query.
constexpr std::uint8_t kReference = 32;

// `name` becomes part of the file name and has to be unique in the table. `text` is a string so
// that entries can be put together with repeat; one made from a literal ends at the first zero
// byte.
struct QuerySeed {
  const char* name;
  std::uint8_t mode;
  std::string text;
};

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Texts are shown with C++ escapes: "ti\\:tle:foo" reaches the parser as ti\:tle:foo. The bytes FF
// and FE do not occur in UTF-8, E2 82 is a three-byte sequence cut short, and C2 A0 is a no-break
// space.
std::vector<QuerySeed> query_seeds() {
  // Taken from the grammar's own constant, so the deep seeds follow it when it changes:
  // "deep-parens" nests exactly this many groups and "too-deep-parens" one more.
  const std::size_t depth = quarnel::kMaxQueryNesting;
  return {
      {"empty", 0, ""},
      {"spaces", 0, " \t\r\n "},
      {"nbsp-only", kLossy, "\xC2\xA0"},
      {"word", 0, "fox"},
      {"words", 0, "quick brown fox"},
      {"must-not", 0, "-fox"},
      {"plus-alone", 0, "+fox"},
      {"and-chain", 0, "quick AND brown AND fox"},
      {"or-and", 0, "a OR b AND c"},
      {"and-or", 0, "a AND b OR c"},
      {"or-not", 0, "a OR -b"},
      {"and-tab", 0, "a AND\tb"},
      {"leading-and", 0, "AND fox"},
      {"not-word", 0, "fox NOT dog"},
      {"not-group", 0, "NOT(a)"},
      {"boost", 0, "fox^2 dog^1.0"},
      {"boost-bad", 0, "fox^x"},
      {"field", 0, "text:fox"},
      {"field-spaced", 0, "text : fox"},
      {"field-escaped", 0, "ti\\:tle:foo"},
      {"unknown-field", 0, "note: buy milk"},
      {"question", 0, "what's new?"},
      {"field-group", 0, "text:(quick other:dog)"},
      {"field-group-star", 0, "text:(*)"},
      {"exists", 0, "text:*"},
      {"star-word", 0, "text:*x"},
      {"all", 0, "*"},
      {"star-x", 0, "*x"},
      {"sign-space-star", 0, "+ *"},
      {"minus-space-star", 0, "a - *"},
      {"phrase-slop", 0, "\"quick fox\"~2"},
      {"phrase-prefix", 0, "\"quick fo\"*"},
      {"one-word-prefix", 0, "\"fo\"*"},
      {"word-star", 0, "qui*"},
      {"slop-overflow", 0, "\"a b\"~99999999999"},
      {"single-quotes", 0, "'it\\'s'"},
      {"two-phrases", 0, "'it''s'"},
      {"unclosed", 0, "\"quick fox"},
      {"id-set", 0, "id: IN [0 '3' \"5\"]"},
      {"id-set-space", 0, "id: IN [a ]"},
      {"id-range", 0, "id:[1 TO 4}"},
      {"range-no-space", 0, "id:[1TO 5]"},
      {"negative", 0, "text:-5 -5"},
      {"escapes", 0, "a\\ b c\\-d \\(e\\)"},
      {"trailing-backslash", 0, "fox\\"},
      {"x-a-group", 0, "x a(b)"},
      {"a-group", 0, "a(b)"},
      {"nested-groups", 0, "(a (b (c -d)))"},
      {"deep-parens", 0, repeat("(", depth) + "fox" + repeat(")", depth)},
      {"too-deep-parens", 0, repeat("(", depth + 1) + "fox" + repeat(")", depth + 1)},
      {"deep-field-groups", 0, repeat("text:(", depth) + "fox" + repeat(")", depth)},
      {"deep-not", 0, repeat("NOT ", depth) + "fox"},
      {"open-parens", 0, repeat("(", 2000)},
      {"invalid-utf8", 0, "fox \xFF\xFE dog"},
      {"invalid-utf8-lossy", kLossy, "fox \xFF\xFE dog \xE2\x82"},
      {"conjunction", kConjunction, "quick fox -dog"},
      {"fuzzy", kFuzzy, "quik brwn"},
      {"fuzzy-prefix", kFuzzy | 64 | 128, "qu fo"},
      {"rich-numbers", kRich, "n:[10 TO 30] i:>=-1 f:<1.5 flag:true"},
      {"rich-date", kRich, "date:[2020-09-13T12:26:40Z TO *] date:>2020-09-14T00:00:00+02:00"},
      {"rich-ip", kRich, "ip:10.0.0.2 ip:[10.0.0.0 TO 10.0.0.3] ip:::ffff:10.0.0.1"},
      {"rich-facet", kRich, "cat:/animal/fox cat:\"/plant\""},
      {"rich-bytes", kRich, "blob:AP8A blob:!!"},
      {"rich-json", kRich, "attrs.color:red attrs.size:>1 attrs.a\\.b:dotted attrs:blue"},
      {"rich-json-phrase", kRich, "attrs.a\\.b:\"dotted key\""},
      {"rich-title", kRich, "title:running \"running foxes\" tag:red"},
      {"rich-pre", kRich, "pre:\"lazy fox\"~1 pre:quick*"},
      {"rich-set", kRich, "n: IN [0 10 20] tag: IN [red]"},
      {"rich-exists", kRich, "n:* attrs.color:* title:(*)"},
      {"rich-bad-int", kRich, "n:abc i:1.5 flag:maybe"},
      {"rich-bad-date", kRich, "date:yesterday"},
      {"rich-defaults", kRich | kConjunction, "fox red -blue"},
  };
}

void write_query_seeds(const std::string& corpus_root) {
  const std::string dir = util::join_path(corpus_root, "text_query");
  (void)util::default_file_system().create_dirs(dir);
  const std::vector<QuerySeed> seeds = query_seeds();
  int count = 0;
  for (const QuerySeed& seed : seeds) {
    // One mode byte, then the query up to the end of the input with no length in between, so the
    // empty query is a single byte.
    Bytes bytes = {seed.mode};
    bytes.insert(bytes.end(), seed.text.begin(), seed.text.end());
    write_file(util::join_path(dir, std::string("seed-") + seed.name), bytes);
    ++count;
    // The short ones again, compared with the reference reading of the grammar.
    if (seed.text.size() <= 64) {
      // The text stays as it is and just the mode byte changes, keeping its other bits: kRich
      // alone goes from 2 to 34. The limit of 64 counts bytes, so the 2000 open parentheses are
      // left out.
      bytes[0] |= kReference;
      write_file(util::join_path(dir, std::string("seed-ref-") + seed.name), bytes);
      ++count;
    }
  }
  std::printf("%s: %d seeds\n", dir.c_str(), count);
}

// Writes the low four bytes, lowest first; a size of 4 GiB or more would lose its upper part.
void push_u32(Bytes& out, std::size_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The length counts the body and not itself: a body of 3 bytes takes 7.
void push_sized_u32(Bytes& out, const Bytes& body) {
  push_u32(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

// Opening and reading can fail separately, and each has its own check. The result is a copy that
// does not depend on the slice.
Bytes bytes_of(const quarnel::RamDirectory& dir, const std::string& path) {
  auto slice = dir.open_read(path);
  VX_INVARIANT(slice.has_value(), "seed index file");
  auto bytes = slice->read_bytes();
  VX_INVARIANT(bytes.has_value(), "seed index bytes");
  return Bytes(bytes->as_slice().begin(), bytes->as_slice().end());
}

// The file without its footer (the footer's JSON length sits just before the magic).
Bytes body_of(const Bytes& file) {
  const std::size_t json_len = load_u32(file, file.size() - 8);
  // Checked before the end iterator is moved back, as a larger length would put it ahead of the
  // beginning. A 500-byte file with 60 bytes of JSON keeps 432.
  VX_INVARIANT(file.size() >= 8 + json_len, "seed footer");
  return Bytes(file.begin(), file.end() - static_cast<std::ptrdiff_t>(8 + json_len));
}

// text_index_open's input for the index in `dir`: mode, "meta.json", ".managed.json", then each
// segment file as a u16-sized name and a u32-sized body (without its footer in `bodies` mode).
Bytes index_input(const quarnel::Index& index, const quarnel::RamDirectory& dir, bool bodies) {
  Bytes out = {static_cast<std::uint8_t>(bodies ? 1 : 0)};
  // The two metadata files come first, in fixed places and without names, and stay whole even in
  // `bodies` mode because they are not streamed files with a footer.
  push_sized_u32(out, bytes_of(dir, "meta.json"));
  push_sized_u32(out, bytes_of(dir, quarnel::kManagedFilepath));
  std::vector<std::string> paths;
  for (const std::string& path : index.directory().managed_paths()) {
    // Both are already written above, and a second copy among the segment files would list them
    // twice.
    if (path != "meta.json" && path != quarnel::kManagedFilepath) paths.push_back(path);
  }
  // managed_paths has no defined order, so the names are sorted before they are written.
  std::sort(paths.begin(), paths.end());
  for (const std::string& path : paths) {
    // The name length is two bytes, low byte first: 32 id digits and ".idx" make 36, written as 24
    // 00 in hex. No count of files is written; the entries run to the end of the input.
    out.push_back(static_cast<std::uint8_t>(path.size()));
    out.push_back(static_cast<std::uint8_t>(path.size() >> 8));
    out.insert(out.end(), path.begin(), path.end());
    const Bytes file = bytes_of(dir, path);
    push_sized_u32(out, bodies ? body_of(file) : file);
  }
  return out;
}

// One segment of `docs`, then the deletes of a second commit (which adds a delete file only).
std::pair<quarnel::Index, quarnel::RamDirectory> index_of(const quarnel::Schema& schema,
                                                          std::vector<quarnel::CompactDoc> docs,
                                                          const std::vector<quarnel::Term>& deletes) {
  // The index gets a clone while `dir` is kept for the caller. Clones share their files, which is
  // how index_input can later read through `dir` what the writer stored.
  quarnel::RamDirectory dir = quarnel::RamDirectory::create();
  quarnel::IndexSettings settings;
  settings.docstore_compress_dedicated_thread = false;
  auto index = quarnel::IndexBuilder().schema(schema).settings(settings).create(dir.box_clone());
  VX_INVARIANT(index.has_value(), "seed index");
  {
    // The braces end the writer's life before the index is moved into the result.
    auto writer = index->writer_with_num_threads(1, 15'000'000);
    VX_INVARIANT(writer.has_value(), "seed writer");
    for (quarnel::CompactDoc& doc : docs) {
      VX_INVARIANT(writer->add_document(std::move(doc)).has_value(), "seed document");
    }
    // The documents are committed before the deletes are issued, so the deletes meet a finished
    // segment and end up in a separate file.
    VX_INVARIANT(writer->commit().has_value(), "seed commit");
    for (const quarnel::Term& term : deletes) (void)writer->delete_term(term);
    VX_INVARIANT(writer->commit().has_value(), "seed delete commit");
  }
  return {std::move(*index), std::move(dir)};
}

void write_index_open_seeds(const std::string& corpus_root) {
  const std::string dir = util::join_path(corpus_root, "text_index_open");
  (void)util::default_file_system().create_dirs(dir);
  int count = 0;
  const auto put = [&](const std::string& name, const quarnel::Schema& schema,
                       std::vector<quarnel::CompactDoc> docs, const char* deleted_id) {
    // The schema must have a text field "id", and `deleted_id` has to be the id of one of `docs`,
    // or no document is deleted.
    const quarnel::Term deleted = quarnel::Term::from_field_text(*schema.get_field("id"), deleted_id);
    auto [index, ram] = index_of(schema, std::move(docs), {deleted});
    // Both seeds come from one index, so they hold the same segment files and differ in the mode
    // byte and the footers.
    write_file(util::join_path(dir, "seed-" + name + "-files"), index_input(index, ram, false));
    write_file(util::join_path(dir, "seed-" + name + "-bodies"), index_input(index, ram, true));
    count += 2;
  };
  // The documents are built from the same schema object that is passed to put, so their field
  // handles fit the index.
  const quarnel::Schema store = store_text_schema();
  put("store", store, store_text_docs(store), "2");
  const quarnel::Schema rich = rich_text_schema();
  put("rich", rich, rich_text_docs(rich), "1");
  std::printf("%s: %d seeds\n", dir.c_str(), count);
}

}  // namespace

// The two steps fill separate folders and share no state.
void write_text_query_seeds(const std::string& corpus_root) {
  write_query_seeds(corpus_root);
  write_index_open_seeds(corpus_root);
}

}  // namespace vorbix::fuzz
