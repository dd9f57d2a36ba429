// Seeds of the text engine's file targets (text_meta, text_managed, text_composite, text_alive,
// text_fieldnorms, text_columnar), cut from whole indexes written through the real index
// writer: one over the store's own schema, and one over a rich schema (every field type, fast
// fields, a JSON field, facets, IP addresses, pre-tokenized text) with deletes and a merged
// segment. Each streamed file is kept whole (its footer checked, mode bit 0 clear) and as its
// body (a fresh footer appended, bit 0 set). Single-threaded tool code (the writer runs its own
// threads).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "fuzz/fuzz_support.h"
#include "fuzz/regression_inputs.h"
#include "fuzz/seeds.h"
#include "quarnel/src/directory/ram_directory.h"
#include "quarnel/src/index/index.h"
#include "quarnel/src/index/segment_meta.h"
#include "quarnel/src/indexer/index_writer.h"
#include "quarnel/src/indexer/merge_operation.h"
#include "quarnel/src/indexer/segment_updater.h"
#include "quarnel/src/schema/facet.h"
#include "quarnel/src/schema/field_entry.h"
#include "quarnel/src/schema/term.h"
#include "quarnel/src/tokenizer/pre_tokenized_string.h"
#include "src/text/engine_text_index.h"
#include "src/util/error.h"
#include "src/util/fs.h"

namespace vorbix::fuzz {

namespace {

using namespace quarnel;

// Unwraps a Result whose failure would make the seeds meaningless: the check names `what`, then
// the value is moved out, so move-only results such as the index writer pass through. With T void
// there is no value to move and the call serves as a bare check of the status.
template <typename T>
T must(Result<T> result, const char* what) {
  VX_INVARIANT(result.has_value(), what);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Both indexes are written with one indexing thread and this same budget.
constexpr std::uint64_t kBudget = 15'000'000;

// The files of a written index: the two metadata files, and per segment its max_doc and its
// streamed files by suffix (".idx", ".fast", ".del", ...), footers included.
struct SegmentFiles {
  std::uint32_t max_doc = 0;
  // The keys carry no dot: "idx", "fast", "del". A component the segment lacks has no key, so
  // write_index_seeds looks suffixes up with find; "store" is the exception, since files_of reads
  // it with at() and needs it present.
  std::map<std::string, Bytes> files;
};
struct IndexFiles {
  Bytes meta;
  Bytes managed;
  std::vector<SegmentFiles> segments;
};

// Reads from the inner directory, below the managed one, so the bytes still end in the footer that
// Seeds::body_of measures later.
Bytes read_raw(const Directory& inner, const std::string& path) {
  auto bytes = inner.atomic_read(path);
  VX_INVARIANT(bytes.has_value(), "a seed index file");
  return std::move(*bytes);
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// matched again: "a" to "aa" turns "aba" into "aabaa" and ends. `from` must not be empty, since an
// empty string is found at every position and the loop would not end.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

SegmentFiles segment_files(const Directory& inner, const SegmentMeta& segment) {
  SegmentFiles files;
  files.max_doc = segment.max_doc();
  const std::pair<const char*, SegmentComponent> components[] = {
      {"idx", SegmentComponent::kPostings},   {"pos", SegmentComponent::kPositions},
      {"fast", SegmentComponent::kFastFields}, {"fieldnorm", SegmentComponent::kFieldNorms},
      {"term", SegmentComponent::kTerms},      {"store", SegmentComponent::kStore},
      {"del", SegmentComponent::kDelete}};
  for (const auto& [suffix, component] : components) {
    // A segment without deletes has no delete opstamp, and so no delete file to name; it is
    // skipped before its path is asked for.
    if (component == SegmentComponent::kDelete && !segment.delete_opstamp()) continue;
    const std::string path = segment.relative_path(component);
    // An error from exists() counts as an absent file and leaves the key out, while a file
    // reported present must be readable or read_raw's check fails.
    if (auto exists = inner.exists(path); exists && *exists) files.files[suffix] = read_raw(inner, path);
  }
  return files;
}

// True for 32 lower-case hex digits followed by a dot: the first character outside the digit set
// has to be the dot at position 32. A short name such as "meta.json" fails the size test, which
// also comes before name[32] is looked at.
bool is_segment_file(const std::string& name) {
  return name.size() > 32 && name[32] == '.' && name.find_first_not_of("0123456789abcdef") == 32;
}

// The files of the index, made the same on every run although segment ids are random and the
// segments' order with them: the segments are taken in the order of their stored documents
// and given the ids 1, 2, ... (in "meta.json", written again in that order by the metadata
// writer, and in ".managed.json", whose names are sorted; ids of files no segment lists any
// more follow).
IndexFiles files_of(const Index& index) {
  // The component files are read under their real random names; the ids are replaced just in the
  // two metadata texts built below, since the seeds of segment files do not carry the file name.
  const Directory& inner = index.directory().inner();
  IndexMeta meta = must(index.load_metas(), "seed metas");
  std::vector<std::pair<SegmentFiles, SegmentMeta>> segments;
  for (const SegmentMeta& segment : meta.segments) segments.emplace_back(segment_files(inner, segment), segment);
  // The ids cannot serve as a key because they change from run to run, so the contents do. max_doc
  // is compared first and the bytes of the store file break ties: both rounds of store_index hold
  // six documents, so there the stored bytes decide.
  std::sort(segments.begin(), segments.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first.max_doc, a.first.files.at("store")) <
           std::tie(b.first.max_doc, b.first.files.at("store"));
  });

  IndexFiles out;
  std::map<std::string, std::string> fixed;  // 32-digit id to its replacement
  // Numbers an id on first sight and returns the same replacement on later calls, as try_emplace
  // leaves an existing entry alone. The number is formatted from the size before the insertion:
  // the first id gets 31 zeros and a 1, the tenth ends in "a" because the digits are hexadecimal.
  const auto fixed_id = [&](const std::string& digits) {
    return fixed.try_emplace(digits, fmt::format("{:032x}", fixed.size() + 1)).first->second;
  };
  meta.segments.clear();
  // Asking for the ids in sorted order hands out 1, 2, ... to the listed segments before a managed
  // file name can claim a number. The file bytes are moved out here, so `segments` must not be
  // read for them afterwards.
  for (auto& [files, segment] : segments) {
    fixed_id(segment.id().uuid_string());
    meta.segments.push_back(segment);
    out.segments.push_back(std::move(files));
  }
  auto written = meta.to_json_text();
  VX_INVARIANT(written.has_value(), "seed meta text");
  std::string text = *written + "\n";
  // The metadata text spells ids with hyphens while file names use the bare 32 digits, so the
  // replacement is cut into groups of 8, 4, 4, 4 and 12 digits: id 1 becomes
  // 00000000-0000-0000-0000-000000000001. The lookups find the entries made above and assign no
  // new numbers.
  for (const SegmentMeta& segment : meta.segments) {
    const std::string to = fixed_id(segment.id().uuid_string());
    replace_all(text, segment.id().hyphenated(),
                fmt::format("{}-{}-{}-{}-{}", to.substr(0, 8), to.substr(8, 4), to.substr(12, 4),
                            to.substr(16, 4), to.substr(20)));
  }
  out.meta.assign(text.begin(), text.end());

  const std::unordered_set<std::string> paths = index.directory().managed_paths();
  std::vector<std::string> names;
  // The paths come from an unordered set; the sorted copy gives a defined order in which ids that
  // no listed segment has receive the next free numbers.
  for (const std::string& name : std::set<std::string>(paths.begin(), paths.end())) {
    names.push_back(is_segment_file(name) ? fixed_id(name.substr(0, 32)) + name.substr(32) : name);
  }
  // Renaming changes the order, since a random id may start with "f" and its replacement with
  // zeros, so the names are sorted a second time.
  std::sort(names.begin(), names.end());
  std::string managed = "[";
  // Two names give ["a","b"] and an empty list gives []. Names are put between the quotes without
  // escaping.
  for (std::size_t i = 0; i < names.size(); ++i) managed += (i > 0 ? ",\"" : "\"") + names[i] + "\"";
  managed += "]\n";
  out.managed.assign(managed.begin(), managed.end());
  return out;
}

// ---- the store's schema ----

IndexFiles store_index() {
  const Index index = Index::create_in_ram(vorbix::text::EngineTextIndex::create_schema());
  const Field id = must(index.schema().get_field("id"), "id field");
  const Field text = must(index.schema().get_field("text"), "text field");
  IndexWriter writer = must(index.writer_with_num_threads(1, kBudget), "seed writer");
  // Besides plain words the texts cover non-ASCII letters, an empty string, and digits with a dot
  // or an underscore.
  const char* texts[] = {"the quick brown fox", "jumps over the lazy dog", "a fox, a dog and a cat",
                         "Grüße aus Köln", "", "numbers 12 and 3.5 and x86_64"};
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 6; ++i) {
      CompactDoc doc;
      must(doc.add_field_value(id, fmt::format("r{}-{}", round, i)), "seed id");
      // The round shifts the texts by one, so both rounds hold the same six texts at different
      // document numbers: r0-0 gets texts[0], r1-0 gets texts[1], and r1-5 wraps around to
      // texts[0].
      must(doc.add_field_value(text, texts[(i + round) % 6]), "seed text");
      must(writer.add_document(std::move(doc)), "seed add");
    }
    must(writer.commit(), "seed commit");
  }
  // Names one document of the first round. The delete gets a commit of its own because files_of
  // reads the committed metadata, and it has to come after the commit that wrote the document.
  writer.delete_term(Term::from_field_text(id, "r0-1"));
  must(writer.commit(), "seed delete");
  return files_of(index);
}

// ---- the rich schema ----

struct Rich {
  // Field handles, without a value until rich_schema has filled them; rich_doc and the deletes of
  // rich_index read them.
  Field title, id, count, delta, score, flag, when, category, raw, attrs, addr, tokens;
};

// Returns the schema and, as a side effect, stores the handle of each field in `f` while adding
// it. Fields differ in what they index, store and keep as fast columns, so the files of one
// segment cover many combinations.
Schema rich_schema(Rich& f) {
  SchemaBuilder builder = Schema::builder();
  TextOptions title;
  title.set_indexing_options(TextFieldIndexing()
                                 .set_tokenizer("default")
                                 .set_index_option(IndexRecordOption::kWithFreqsAndPositions)
                                 .set_fieldnorms(true));
  title.set_stored();
  // The words of the title are indexed through "default" while its fast column goes through "raw",
  // so the two views of the field are tokenized differently.
  title.set_fast(FastFieldTextOptions::with_tokenizer("raw"));
  f.title = builder.add_text_field("title", title);
  TextOptions id;
  // rich_index deletes by complete ids such as "doc-5", so the id has to be indexed as a single
  // token; a tokenizer that splits at the hyphen would leave those deletes without a match.
  id.set_indexing_options(TextFieldIndexing().set_tokenizer("raw").set_index_option(IndexRecordOption::kBasic));
  id.set_stored();
  id.set_fast(FastFieldTextOptions::is_enabled(true));
  f.id = builder.add_text_field("id", id);
  // Has to stay indexed, because rich_index also deletes by a count value.
  f.count = builder.add_field(FieldEntry("count", FieldType::u64({.indexed = true, .fieldnorms = true, .fast = true, .stored = true})));
  f.delta = builder.add_field(FieldEntry("delta", FieldType::i64({.indexed = true, .fast = true, .stored = true})));
  f.score = builder.add_field(FieldEntry("score", FieldType::f64({.indexed = true, .fast = true})));
  f.flag = builder.add_field(FieldEntry("flag", FieldType::boolean({.indexed = true, .fast = true, .stored = true})));
  f.when = builder.add_field(FieldEntry("when", FieldType::date({.indexed = true, .fast = true, .stored = true,
                                                                 .precision = DateTimePrecision::kMicroseconds})));
  f.category = builder.add_field(FieldEntry("category", FieldType::facet({.stored = true})));
  f.raw = builder.add_field(FieldEntry("raw", FieldType::bytes({.indexed = true, .fieldnorms = true, .fast = true, .stored = true})));
  // rich_doc puts a key with a dot in its name, "a.b", into this field, which is the case
  // expand_dots_enabled concerns.
  f.attrs = builder.add_field(FieldEntry(
      "attrs", FieldType::json_object({.stored = true,
                                       .indexing = TextFieldIndexing().set_index_option(
                                           IndexRecordOption::kWithFreqsAndPositions),
                                       .fast = FastFieldTextOptions::is_enabled(true),
                                       .expand_dots_enabled = true})));
  f.addr = builder.add_field(FieldEntry("addr", FieldType::ip_addr({.fast = true, .stored = true, .indexed = true, .fieldnorms = true})));
  TextOptions tokens;
  tokens.set_indexing_options(TextFieldIndexing().set_index_option(IndexRecordOption::kWithFreqsAndPositions));
  tokens.set_stored();
  f.tokens = builder.add_text_field("tokens", tokens);
  return std::move(builder).build();
}

// Every value is computed from `i`, so the same number gives the same document on each run. The
// fields also differ in how many values a document has: count may be missing, delta has one or
// two, the others have one.
CompactDoc rich_doc(const Rich& f, int i) {
  CompactDoc doc;
  must(doc.add_field_value(f.title, fmt::format("title {} of the {} kind", i, i % 3 == 0 ? "first" : "other")), "title");
  must(doc.add_field_value(f.id, fmt::format("doc-{}", i)), "id");
  // Every fourth document (3, 7, 11, ...) has no count, which leaves gaps in the column. The
  // product is taken before the remainder: i = 1 gives 37 % 11 = 4, i = 2 gives 74 % 11 = 8.
  if (i % 4 != 3) must(doc.add_field_value_leaf(f.count, ReferenceValueLeaf::u64(i * 37 % 11)), "count");
  // Negative for the first seven documents; even ones get a second, widely spread value. Document
  // 4 holds -3 and -4000, document 5 just -2.
  must(doc.add_field_value_leaf(f.delta, ReferenceValueLeaf::i64(i - 7)), "delta");
  if (i % 2 == 0) {
    must(doc.add_field_value_leaf(f.delta, ReferenceValueLeaf::i64(-1000 * i)), "delta twice");
  }
  must(doc.add_field_value_leaf(f.score, ReferenceValueLeaf::f64(i * 0.25 - 1)), "score");
  must(doc.add_field_value_leaf(f.flag, ReferenceValueLeaf::boolean(i % 3 == 0)), "flag");
  // One hour between documents: 3'600'000'000 microseconds, a step that does not fit 32 bits even
  // for i = 1, so the arithmetic is done in 64.
  must(doc.add_field_value_leaf(f.when, ReferenceValueLeaf::date(DateTime::from_timestamp_micros(
                                             1'700'000'000'000'000 + std::int64_t{i} * 3'600'000'000))),
       "when");
  const auto facet = Facet::from_text(fmt::format("/cat{}/sub{}", i % 3, i % 2));
  VX_INVARIANT(facet.has_value(), "seed facet");
  must(doc.add_field_value_leaf(f.category, ReferenceValueLeaf::facet(facet->encoded_str())), "facet");
  // 0xff does not occur in UTF-8, so the value cannot be taken for text. With the 81 documents of
  // rich_index `i` fits its byte.
  const std::uint8_t raw[] = {static_cast<std::uint8_t>(i), 0xff, static_cast<std::uint8_t>(i % 5)};
  must(doc.add_field_value_leaf(f.raw, ReferenceValueLeaf::bytes(raw)), "bytes");
  auto json = util::json_parse(fmt::format(
      R"({{"color":"{}","size":{},"nested":{{"a.b":[1,2.5,true,"x{}"]}},"ip":"10.0.0.{}"}})",
      i % 2 == 0 ? "red" : "blue", i, i, i));
  VX_INVARIANT(json.has_value(), "seed json");
  must(doc.add_field_value(f.attrs, OwnedValue::from(std::move(*json))), "json");
  must(doc.add_field_value_leaf(f.addr, ReferenceValueLeaf::ip_addr(Ipv6Addr::from_ipv4_mapped(
                                            192, 168, 0, static_cast<std::uint8_t>(i)))),
       "ip");
  // The token offsets must agree with the text. "beta" starts at 6 and ends at 10, and the digits
  // of `i` follow: for i = 12 the text is "alpha beta12" and the second token ends at 10 + 2 = 12.
  auto pre = PreTokenizedString::from_json(fmt::format(
      R"({{"text":"alpha beta{}","tokens":[{{"offset_from":0,"offset_to":5,"position":0,"text":"alpha","position_length":1}},{{"offset_from":6,"offset_to":{},"position":1,"text":"beta{}","position_length":1}}]}})",
      i, 10 + std::to_string(i).size(), i));
  VX_INVARIANT(pre.has_value(), "seed pre-tokenized text");
  must(doc.add_field_value_leaf(f.tokens, ReferenceValueLeaf::pre_tok_str(
                                              std::make_unique<PreTokenizedString>(std::move(*pre)))),
       "pre-tokenized");
  return doc;
}

// Three commits write 20, 27 and 34 documents, numbered 0 to 80 without a break through `next`.
// The merge comes before the deletes, so that the merged segment gets a delete file of its own.
IndexFiles rich_index() {
  Rich f;
  const Index index = Index::create_in_ram(rich_schema(f));
  IndexWriter writer = must(index.writer_with_num_threads(1, kBudget), "seed writer");
  int next = 0;
  for (int segment = 0; segment < 3; ++segment) {
    for (int i = 0; i < 20 + 7 * segment; ++i) must(writer.add_document(rich_doc(f, next++)), "seed add");
    must(writer.commit(), "seed commit");
  }
  // Merge the first two segments; the third keeps its own files.
  const SegmentUpdater& updater = writer.segment_updater();
  const IndexMeta before = must(index.load_metas(), "seed metas");
  // The merge below takes segments by index and counts on one segment per commit; if the writer
  // had split or joined them, this check stops the run.
  VX_INVARIANT(before.segments.size() == 3, "three seed segments");
  // The updater is held as const while the merge operation wants a mutable inventory, hence the
  // cast. The merge is waited for before the deletes are issued, so they meet the finished segment
  // and not its sources.
  auto merged = updater.start_merge(MergeOperation(
      const_cast<MergeOperationInventory&>(updater.merge_operations()), writer.committed_opstamp(),
      {before.segments[0].id(), before.segments[1].id()}));
  (void)must(std::move(merged).wait(), "seed merge");
  // Deletes in the merged segment and in the third one.
  for (int i = 0; i < next; i += 5) writer.delete_term(Term::from_field_text(f.id, fmt::format("doc-{}", i)));
  // Matches documents 1, 12, 34, 45, 56 and 78. Documents 23 and 67 would compute to 4 as well but
  // have no count, and 45 is already deleted by its id.
  writer.delete_term(Term::from_field_u64(f.count, 4));
  must(writer.commit(), "seed delete");
  return files_of(index);
}

// ---- seeds ----

class Seeds {
 public:
  // Creates the folder up front, so put can write at once.
  Seeds(const std::string& root, const char* target) : dir_(util::join_path(root, target)) {
    VX_INVARIANT(util::default_file_system().create_dirs(dir_).has_value(), "seed folder");
  }
  // Prints when the object goes out of scope, after its last put. A target that several functions
  // write to gets one line from each, with that object's own count.
  ~Seeds() { std::printf("%s: %d seeds\n", dir_.c_str(), count_); }

  // Stored as seed-<name>; a regression input keeps its own "regression-" name.
  void put(const std::string& name, const Bytes& bytes) {
    const bool regression = name.starts_with("regression-");
    write_file(util::join_path(dir_, regression ? name : "seed-" + name), bytes);
    ++count_;
  }
  // The whole file (mode bit 0 clear) and its body under a fresh footer (bit 0 set), each
  // after `mode` and `header`.
  void put_streamed(const std::string& name, std::uint8_t mode, const Bytes& header, const Bytes& file) {
    put(name, framed(mode, header, file));
    // Callers leave bit 0 of `mode` clear, otherwise the whole file above would be marked as a
    // body too. Mode 2 yields the inputs 2 and 3.
    put(name + "-body", framed(mode | 1, header, body_of(file)));
  }

 private:
  // Nothing records the length of the header, so each target relies on a fixed one: none for
  // text_composite, four bytes of max_doc for text_alive and text_fieldnorms, sixteen bytes of
  // scan for text_columnar.
  static Bytes framed(std::uint8_t mode, const Bytes& header, const Bytes& file) {
    Bytes out = {mode};
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), file.begin(), file.end());
    return out;
  }
  // The body before the footer (its JSON length is the u32 before the magic).
  static Bytes body_of(const Bytes& file) {
    // The footer is JSON, its length, then the magic, the last two taking four bytes each. A
    // 1000-byte file with 92 bytes of JSON has a body of 900. `file` must end in such a footer;
    // for one under eight bytes the subtraction would wrap.
    const std::uint32_t json_len = load_u32(file, file.size() - 8);
    return Bytes(file.begin(), file.end() - 8 - json_len);
  }

  std::string dir_;
  int count_ = 0;
};

Bytes u32_bytes(std::uint32_t value) {
  Bytes out;
  // Lowest byte first: 100 is written as 64 00 00 00 in hex.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return out;
}

// Range scans of text_columnar: rows A and B (values of rows past the column read as its
// min and max), then the selected documents.
Bytes scan(std::uint32_t row_a, std::uint32_t row_b, std::uint32_t doc_from, std::uint32_t doc_end) {
  Bytes out = u32_bytes(row_a);
  for (const std::uint32_t v : {row_b, doc_from, doc_end}) {
    const Bytes b = u32_bytes(v);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// Spreads one index over the folders of six targets. The segment number in a seed's name is the
// position files_of gave it, so the name means the same segment on each run as long as that order
// holds.
void write_index_seeds(const std::string& root, const std::string& name, const IndexFiles& index) {
  Seeds meta(root, "text_meta");
  meta.put(name, index.meta);
  Seeds managed(root, "text_managed");
  managed.put(name, index.managed);
  Seeds composite(root, "text_composite");
  Seeds alive(root, "text_alive");
  Seeds norms(root, "text_fieldnorms");
  Seeds columnar(root, "text_columnar");
  for (std::size_t s = 0; s < index.segments.size(); ++s) {
    const SegmentFiles& segment = index.segments[s];
    const std::string seg = fmt::format("{}-seg{}", name, s);
    const Bytes max_doc = u32_bytes(segment.max_doc);
    // The store file gets no seed here; it served to order the segments in files_of.
    for (const char* suffix : {"idx", "pos", "term", "fieldnorm"}) {
      if (auto it = segment.files.find(suffix); it != segment.files.end()) {
        composite.put_streamed(fmt::format("{}-{}", seg, suffix), 0, {}, it->second);
      }
    }
    if (auto it = segment.files.find("idx"); it != segment.files.end()) {
      // The same postings file again with bit 1 of the mode set, which leaves bit 0 to
      // put_streamed.
      composite.put_streamed(seg + "-idx-vints", 2, {}, it->second);
    }
    // Present just for segments with deletes. max_doc goes ahead of the file, in the layout
    // alive_input builds below.
    if (auto it = segment.files.find("del"); it != segment.files.end()) {
      alive.put_streamed(seg + "-del", 0, max_doc, it->second);
    }
    if (auto it = segment.files.find("fieldnorm"); it != segment.files.end()) {
      norms.put_streamed(seg + "-fieldnorm", 0, max_doc, it->second);
    }
    if (auto it = segment.files.find("fast"); it != segment.files.end()) {
      // Both rows lie past the end of a column and so stand for its minimum and maximum, and the
      // document range runs from 0 to the largest u32: a scan that leaves nothing out.
      columnar.put_streamed(seg + "-fast", 0, scan(~0u, ~0u, 0, ~0u), it->second);
      // Narrows the documents at both ends; a segment of six documents gets the range from 2 to 3.
      // max_doc has to be at least 3, or the unsigned subtraction wraps.
      columnar.put_streamed(seg + "-fast-scan", 0, scan(1, 5, 2, segment.max_doc - 3), it->second);
      // Row A comes after row B here, over all documents of the segment.
      columnar.put_streamed(seg + "-fast-scan-desc", 0, scan(6, 0, 0, segment.max_doc), it->second);
    }
  }
}

// The damaged files the regression tests pin down, as inputs of the targets that read them.
void write_regression_inputs(const std::string& root) {
  // Mode 0 hands over the file with its own footer. With bit 0 set a fresh footer would be
  // appended and the wrong magic would no longer be the one that is read.
  Bytes wrong_magic = {0};
  const Bytes magic_file = engine_delete_file_with_wrong_magic(100);
  wrong_magic.insert(wrong_magic.end(), magic_file.begin(), magic_file.end());
  Seeds composite(root, "text_composite");
  composite.put("regression-wrong-footer-magic", wrong_magic);

  Seeds alive(root, "text_alive");
  const auto alive_input = [](std::uint8_t mode, std::uint32_t max_doc, const Bytes& file) {
    Bytes out = {mode};
    const Bytes count = u32_bytes(max_doc);
    out.insert(out.end(), count.begin(), count.end());
    out.insert(out.end(), file.begin(), file.end());
    return out;
  };
  alive.put("regression-wrong-footer-magic", alive_input(0, 100, magic_file));
  // This input is a body without a footer, so bit 0 is set, and the 200 in the header must match
  // the size the body was built for.
  alive.put("regression-delete-file-a-word-short", alive_input(1, 200, delete_body_missing_a_word(200)));

  Seeds docstore(root, "text_docstore");
  Bytes past_block = {1};
  const Bytes store = docstore_with_string_past_its_block();
  past_block.insert(past_block.end(), store.begin(), store.end());
  docstore.put("regression-string-past-its-block", past_block);
}

}  // namespace

// The names "store" and "rich" keep the seeds of the two indexes apart, since both go to the same
// folders.
void write_text_seeds(const std::string& corpus_root) {
  write_index_seeds(corpus_root, "store", store_index());
  write_index_seeds(corpus_root, "rich", rich_index());
  write_regression_inputs(corpus_root);
}

}  // namespace vorbix::fuzz
