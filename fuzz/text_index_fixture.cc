// Small text indexes for the query and whole-index fuzz targets and their seeds.
#include "fuzz/text_index_fixture.h"

#include <cstdint>
#include <string>
#include <utility>

#include "quarnel/src/collector/top_docs.h"
#include "quarnel/src/indexer/index_writer.h"
#include "quarnel/src/query/enable_scoring.h"
#include "quarnel/src/schema/document/owned_value.h"
#include "quarnel/src/schema/facet.h"
#include "quarnel/src/schema/field_entry.h"
#include "quarnel/src/schema/ip_addr.h"
#include "quarnel/src/tokenizer/pre_tokenized_string.h"
#include "src/text/engine_text_index.h"
#include "src/util/error.h"

namespace vorbix::fuzz {

namespace {

using quarnel::CompactDoc;
using quarnel::FieldEntry;
using quarnel::FieldType;
using quarnel::IndexRecordOption;
using quarnel::OwnedValue;
using quarnel::TextFieldIndexing;
using quarnel::TextOptions;

// Works on whatever offers has_value(), so field lookups and fallible index calls share one check.
// It only looks at the result; callers dereference it afterwards, which is sound because a failure
// has already thrown.
template <typename R>
void check(const R& result, const char* what) {
  VX_INVARIANT(result.has_value(), what);
}

// The field name doubles as the failure message, so a schema that lacks the field is reported by
// that name.
quarnel::Field field_of(const quarnel::Schema& schema, const char* name) {
  auto field = schema.get_field(name);
  check(field, name);
  return *field;
}

// Leaves `fast` at its default; a field that needs a fast column sets it on the returned options,
// as "title" and "tag" do.
TextOptions text_options(const char* tokenizer, IndexRecordOption option, bool stored) {
  TextOptions options;
  options.indexing = TextFieldIndexing().set_tokenizer(tokenizer).set_index_option(option);
  options.stored = stored;
  return options;
}

// Only `fast` varies between the numeric fields: "f" is the one built without it.
quarnel::NumericOptions numeric(bool fast) {
  quarnel::NumericOptions options;
  options.indexed = true;
  options.fieldnorms = true;
  options.fast = fast;
  options.stored = true;
  return options;
}

// Splits on single spaces, with half-open byte offsets: "the quick" gives [0,3) at position 0 and
// [4,9) at position 1. Empty text gives no tokens, and two spaces in a row would give an empty
// token between them.
quarnel::PreTokenizedString pre_tokenized(std::string text) {
  quarnel::PreTokenizedString out;
  std::size_t from = 0;
  std::size_t position = 0;
  while (from < text.size()) {
    std::size_t to = text.find(' ', from);
    // The last word has no space after it, so it ends at size(); `from` then becomes size() + 1
    // and the loop stops.
    if (to == std::string::npos) to = text.size();
    quarnel::Token token;
    token.offset_from = from;
    token.offset_to = to;
    token.position = position++;
    token.text = text.substr(from, to - from);
    out.tokens.push_back(std::move(token));
    from = to + 1;
  }
  // Moved only after the loop, because the tokens are cut out of `text` and their offsets refer to
  // it.
  out.text = std::move(text);
  return out;
}

}  // namespace

quarnel::Schema store_text_schema() { return text::EngineTextIndex::create_schema(); }

std::vector<CompactDoc> store_text_docs(const quarnel::Schema& schema) {
  // Words repeat within and across documents: "fox" is in 0, 1, 3 and 5, and "quick" occurs twice
  // in 1, so term frequencies and document lengths differ.
  const char* texts[] = {"the quick brown fox",     "quick quick fox jumps",
                         "a lazy dog sleeps",       "brown dog and brown fox",
                         "jumps over the lazy dog", "fox"};
  const quarnel::Field id = field_of(schema, "id");
  const quarnel::Field text = field_of(schema, "text");
  std::vector<CompactDoc> docs;
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    CompactDoc doc;
    check(doc.add_field_value(id, std::to_string(i)), "id value");
    check(doc.add_field_value(text, texts[i]), "text value");
    docs.push_back(std::move(doc));
  }
  return docs;
}

quarnel::Schema rich_text_schema() {
  quarnel::SchemaBuilder builder = quarnel::Schema::builder();
  builder.add_text_field("id", text_options("raw", IndexRecordOption::kBasic, true));
  builder.add_text_field("text",
                         text_options("default", IndexRecordOption::kWithFreqsAndPositions, true));
  // The one text field that is not stored. It also names two tokenizers, "en_stem" for the index
  // and "raw" for the fast column, so the same title is processed differently in each.
  TextOptions title = text_options("en_stem", IndexRecordOption::kWithFreqs, false);
  title.fast = quarnel::FastFieldTextOptions::with_tokenizer("raw");
  builder.add_text_field("title", title);
  TextOptions tag = text_options("raw", IndexRecordOption::kBasic, true);
  tag.fast = quarnel::FastFieldTextOptions::is_enabled(true);
  builder.add_text_field("tag", tag);
  // Declared just like "text"; the difference lies in the documents, which supply ready-made
  // tokens for it.
  builder.add_text_field("pre",
                         text_options("default", IndexRecordOption::kWithFreqsAndPositions, true));
  builder.add_field(FieldEntry("n", FieldType::u64(numeric(true))));
  builder.add_field(FieldEntry("i", FieldType::i64(numeric(true))));
  builder.add_field(FieldEntry("f", FieldType::f64(numeric(false))));
  builder.add_field(FieldEntry("flag", FieldType::boolean(numeric(true))));
  quarnel::DateOptions date;
  date.indexed = true;
  date.fast = true;
  date.stored = true;
  builder.add_field(FieldEntry("date", FieldType::date(date)));
  quarnel::FacetOptions facet;
  facet.stored = true;
  builder.add_field(FieldEntry("cat", FieldType::facet(facet)));
  quarnel::BytesOptions bytes;
  bytes.indexed = true;
  bytes.fast = true;
  bytes.stored = true;
  builder.add_field(FieldEntry("blob", FieldType::bytes(bytes)));
  quarnel::JsonObjectOptions json;
  json.stored = true;
  // No tokenizer is named here, so the default of TextFieldIndexing applies.
  json.indexing = TextFieldIndexing().set_index_option(IndexRecordOption::kWithFreqsAndPositions);
  json.fast = quarnel::FastFieldTextOptions::is_enabled(true);
  // Concerns keys with a dot in them, such as the "a.b" that rich_text_docs puts into "attrs".
  json.expand_dots_enabled = true;
  builder.add_field(FieldEntry("attrs", FieldType::json_object(json)));
  quarnel::IpAddrOptions ip;
  ip.indexed = true;
  ip.fast = true;
  ip.stored = true;
  builder.add_field(FieldEntry("ip", FieldType::ip_addr(ip)));
  return std::move(builder).build();
}

// Expects the field names of rich_text_schema; a schema without one of them fails in field_of.
std::vector<CompactDoc> rich_text_docs(const quarnel::Schema& schema) {
  // The two arrays run in parallel but the loop is bounded by `texts` alone, so a new text needs a
  // facet at the same index.
  const char* texts[] = {"the quick brown fox", "brown dogs bark", "lazy fox sleeps", "quick dog"};
  const char* facets[] = {"/animal/fox", "/animal/dog", "/animal/fox/red", "/plant"};
  std::vector<CompactDoc> docs;
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    CompactDoc doc;
    const auto add = [&](const char* name, const OwnedValue& value) {
      check(doc.add_field_value(field_of(schema, name), value), name);
    };
    add("id", OwnedValue::str(std::to_string(i)));
    add("text", OwnedValue::str(texts[i]));
    add("title", OwnedValue::str(i % 2 == 0 ? "Running Foxes" : "Barking Dogs"));
    add("tag", OwnedValue::str(i % 2 == 0 ? "red" : "blue"));
    // Takes the next document's text, wrapping at the end (document 3 gets text 0), so "pre" and
    // "text" of one document hold different words.
    add("pre", OwnedValue::pre_tok_str(pre_tokenized(texts[(i + 1) % std::size(texts)])));
    add("n", OwnedValue::u64(10 * i));
    // Gives -2, -1, 0 and 1, covering both signs. The cast comes before the subtraction because an
    // unsigned 0 - 2 would wrap.
    add("i", OwnedValue::i64(static_cast<std::int64_t>(i) - 2));
    add("f", OwnedValue::f64(0.5 * static_cast<double>(i)));
    add("flag", OwnedValue::boolean(i % 2 == 1));
    // One day apart: document 3 lies 259'200 seconds after document 0.
    add("date", OwnedValue::date(quarnel::DateTime::from_timestamp_secs(1'600'000'000 + 86'400 *
                                                                         static_cast<std::int64_t>(i))));
    // The paths nest: "/animal/fox/red" of document 2 lies below "/animal/fox" of document 0.
    // Parsing can fail, hence the check before the dereference.
    auto facet = quarnel::Facet::from_text(facets[i]);
    check(facet, "facet");
    add("cat", OwnedValue::facet(*facet));
    // 0xFF never occurs in UTF-8 and 0x00 would end a C string, so the value survives only where
    // it is handled as raw bytes with a length.
    add("blob", OwnedValue::bytes({static_cast<std::uint8_t>(i), 0xFF, 0x00}));
    add("attrs", OwnedValue::object({{"color", OwnedValue::str(i % 2 == 0 ? "red" : "blue")},
                                     {"size", OwnedValue::i64(static_cast<std::int64_t>(i))},
                                     {"a.b", OwnedValue::str("dotted key")}}));
    add("ip", OwnedValue::ip_addr(
                  quarnel::Ipv6Addr::from_ipv4_mapped(10, 0, 0, static_cast<std::uint8_t>(i))));
    docs.push_back(std::move(doc));
  }
  return docs;
}

// Takes the commits by value so that their documents can be moved into the writer instead of
// copied.
quarnel::Index build_text_index(const quarnel::Schema& schema, std::vector<FixtureCommit> commits) {
  quarnel::IndexSettings settings;
  settings.docstore_compress_dedicated_thread = false;
  auto index = quarnel::IndexBuilder().schema(schema).settings(settings).create_in_ram();
  check(index, "fixture index");
  {
    // One indexing thread, so that a commit's documents are not shared out between workers; the
    // header promises one segment per commit.
    auto writer = index->writer_with_num_threads(1, 15'000'000);
    check(writer, "fixture writer");
    for (FixtureCommit& commit : commits) {
      for (CompactDoc& doc : commit.docs) check(writer->add_document(std::move(doc)), "fixture doc");
      // The result is dropped, unlike those of add_document and commit, whose failure stops the
      // fixture.
      for (const quarnel::Term& term : commit.deletes) (void)writer->delete_term(term);
      check(writer->commit(), "fixture commit");
    }
  }
  // The writer's scope has closed by now, so the index is handed over with no writer left on it.
  return std::move(*index);
}

void search_and_read(const quarnel::Searcher& searcher, const quarnel::Query& query,
                     std::uint64_t limit) {
  // A failed search does not end the function: the unscored pass below still runs on the same
  // query.
  auto top = searcher.search(query, quarnel::TopDocs::with_limit(limit));
  if (top) {
    for (const auto& [score, address] : *top) {
      (void)searcher.store_reader(address.segment_ord).get(address.doc_id);
    }
  }
  // Built apart from the scored search, with scoring disabled, so the query's matching also runs
  // without scores.
  auto weight = query.weight(quarnel::EnableScoring::disabled_from_searcher(searcher));
  if (!weight) return;
  // Results are discarded per segment, so an error in one does not keep the others from being
  // read.
  for (const quarnel::SegmentReader& reader : searcher.segment_readers()) {
    (void)(*weight)->for_each_no_score(reader, [](std::span<const quarnel::DocId>) {});
    (void)(*weight)->count(reader);
  }
}

}  // namespace vorbix::fuzz
