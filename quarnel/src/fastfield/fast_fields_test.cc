// Fast fields: what each field type records, dates truncated to their precision, JSON paths and
// their depth budget, and how readers resolve field names to columns.
#include <gtest/gtest.h>

#include "quarnel/src/fastfield/fast_field_readers.h"
#include "quarnel/src/fastfield/fast_fields_writer.h"
#include "quarnel/src/schema/document/compact_doc.h"
#include "quarnel/src/schema/document/owned_value.h"
#include "quarnel/src/schema/facet.h"

namespace quarnel {
namespace {

using columnar::ColumnType;

// Writes small segments in memory through FastFieldsWriter and reads them back through
// FastFieldReaders, so the tests check both sides of the column naming and typing rules together.
// test_schema builds one schema with fast and other fields and hands out their Field values in
// Fields; write fills one document per row and returns a Segment, which keeps the schema beside
// the bytes because opening needs both. Two tests stop earlier: one checks name resolution on a
// segment without values, the other a writer that cannot be made.
struct Fields {
  Field text, raw_text, date, json, tags, stored, plain_text, number;
};

Schema test_schema(Fields& f, std::string fast_tokenizer = "default") {
  SchemaBuilder builder;
  f.text = builder.add_text_field("text", TextOptions().set_fast(FastFieldTextOptions::with_tokenizer(fast_tokenizer)));
  // Fast without a tokenizer name: the text is recorded whole, as one term.
  f.raw_text = builder.add_text_field("raw", TextOptions().set_fast(FastFieldTextOptions::is_enabled(true)));
  DateOptions date;
  date.fast = true;
  f.date = builder.add_field(FieldEntry("date", FieldType::date(date)));
  JsonObjectOptions json;
  json.fast = FastFieldTextOptions::is_enabled(true);
  // The dot in the field's own name makes lookups tell it apart from the dot that starts a path.
  f.json = builder.add_field(FieldEntry("attributes.v1", FieldType::json_object(json)));
  f.tags = builder.add_field(FieldEntry("tags", FieldType::facet(FacetOptions{})));
  // This field and title are not fast: their values are ignored on write, and resolving their
  // names is an error.
  f.stored = builder.add_text_field("stored", TextOptions().set_stored());
  TextFieldIndexing indexing;
  f.plain_text = builder.add_text_field("title", TextOptions().set_indexing_options(indexing));
  NumericOptions number;
  number.fast = true;
  f.number = builder.add_field(FieldEntry("n", FieldType::u64(number)));
  return std::move(builder).build();
}

struct Segment {
  Schema schema;
  std::vector<std::uint8_t> bytes;

  FastFieldReaders readers() const {
    auto opened = FastFieldReaders::open(FileSlice::from(bytes), schema);
    EXPECT_TRUE(opened) << opened.error().debug();
    return std::move(*opened);
  }
};

// Calls fill with a new document for each row, then adds it. A fill that adds nothing still makes
// a row, since the writer counts documents and not values.
template <typename Fill>
Segment write(Fill fill, std::uint32_t num_docs) {
  Fields f;
  Schema schema = test_schema(f);
  auto writer = FastFieldsWriter::from_schema_and_tokenizer_manager(schema, TokenizerManager::make_default());
  EXPECT_TRUE(writer) << writer.error().debug();
  for (std::uint32_t row = 0; row < num_docs; ++row) {
    CompactDoc doc;
    fill(doc, f, row);
    EXPECT_TRUE(writer->add_document(doc));
  }
  EXPECT_EQ(writer->num_docs(), num_docs);
  VecWrite out;
  EXPECT_TRUE(std::move(*writer).serialize(out));
  return Segment{schema, std::move(out).into_bytes()};
}

// The row argument is ignored: a value's row comes from the order in which write adds the
// documents.
Result<void> add(CompactDoc& doc, std::uint32_t, Field field, const OwnedValue& value) {
  return doc.add_field_value(field, value);
}

TEST(FastFieldsWriter, TextWithAFastTokenizerRecordsEachToken) {
  const Segment segment = write(
      [](CompactDoc& w, const Fields& f, std::uint32_t row) {
        ASSERT_TRUE(add(w, row, f.text, OwnedValue::str("Hello World")));
        ASSERT_TRUE(add(w, row, f.raw_text, OwnedValue::str("Hello World")));
        ASSERT_TRUE(add(w, row, f.stored, OwnedValue::str("not a column")));
      },
      2);
  const FastFieldReaders readers = segment.readers();
  auto text = readers.str("text");
  ASSERT_TRUE(text && *text);
  // Each row records two tokens, so the column is multivalued.
  EXPECT_EQ((*text)->term_ord_column().get_cardinality(), columnar::Cardinality::kMultivalued);
  std::string first;
  // Ordinals follow the sorted terms, so 0 is hello and 1 is world; the default tokenizer has
  // lowercased both.
  ASSERT_TRUE((*text)->ord_to_str(0, first));
  EXPECT_EQ(first, "hello");
  auto raw = readers.str("raw");
  ASSERT_TRUE(raw && *raw);
  EXPECT_EQ((*raw)->term_ord_column().get_cardinality(), columnar::Cardinality::kFull);
  // Both rows hold the same untokenized text, so the dictionary has one term, and one value per
  // row makes the column full.
  EXPECT_EQ((*raw)->dictionary().num_terms(), 1u);
  // Here the Result itself is an error, unlike a lookup that succeeds with an empty optional.
  EXPECT_FALSE(readers.str("stored"));
}

TEST(FastFieldsWriter, DatesAreTruncatedTowardZero) {
  const Segment segment = write(
      [](CompactDoc& w, const Fields& f, std::uint32_t row) {
        // 1.5 s and -1.5 s: cutting to whole seconds toward zero gives 1 s and -1 s, where
        // rounding down would give -2 s.
        const std::int64_t nanos = row == 0 ? 1'500'000'000 : -1'500'000'000;
        ASSERT_TRUE(add(w, row, f.date, OwnedValue::date(DateTime::from_timestamp_nanos(nanos))));
      },
      2);
  // The reader is a temporary that ends with this statement, so the column must stay usable
  // without it.
  auto column = segment.readers().column_opt<DateTime>("date");
  ASSERT_TRUE(column && *column);
  EXPECT_EQ((*column)->first(0), DateTime::from_timestamp_nanos(1'000'000'000));
  EXPECT_EQ((*column)->first(1), DateTime::from_timestamp_nanos(-1'000'000'000));
}

TEST(FastFieldsWriter, FacetsAreStringsSortedWithinTheirDocument) {
  const Segment segment = write(
      [](CompactDoc& w, const Fields& f, std::uint32_t row) {
        // Added in the order /z, /a/b, whose ordinals are 1 and 0. The facet column is declared
        // with the sort flag, so the document reads back 0, 1.
        ASSERT_TRUE(add(w, row, f.tags, OwnedValue::facet(*Facet::from_text("/z"))));
        ASSERT_TRUE(add(w, row, f.tags, OwnedValue::facet(*Facet::from_text("/a/b"))));
      },
      1);
  auto tags = segment.readers().str("tags");
  ASSERT_TRUE(tags && *tags);
  std::vector<std::uint64_t> ords;
  (*tags)->term_ords(0, ords);
  EXPECT_EQ(ords, (std::vector<std::uint64_t>{0, 1}));
}

// {"k": {"k": ... {"k": 7}}} with `levels` objects below the field's own.
OwnedValue nested(int levels) {
  // Built from the inside out: the loop wraps the number in `levels` objects and the return adds
  // the outermost, so nested(19) puts 7 under 20 keys and nested(20) under 21.
  OwnedValue value = OwnedValue::i64(7);
  for (int i = 0; i < levels; ++i) value = OwnedValue::object({{"k", std::move(value)}});
  return OwnedValue::object({{"k", std::move(value)}});
}

TEST(FastFieldsWriter, JsonLeavesGetColumnsByPathWithinTheDepthBudget) {
  const Segment segment = write(
      [](CompactDoc& w, const Fields& f, std::uint32_t row) {
        OwnedValue object = OwnedValue::object({
            {"color", OwnedValue::str("red")},
            {"size.cm", OwnedValue::u64(3)},
            {"list", OwnedValue::array({OwnedValue::i64(1), OwnedValue::array({OwnedValue::f64(2.5)})})},
            {"ip", OwnedValue::ip_addr(Ipv6Addr::from_ipv4_mapped(1, 2, 3, 4))},
            {"skip", OwnedValue::null()},
        });
        ASSERT_TRUE(add(w, row, f.json, object));
        // The value under the first key has a budget of 20, and each object below takes one. Under
        // the 20th key 1 is left and the number is recorded; under the 21st it is 0 and the number
        // is ignored without an error.
        ASSERT_TRUE(add(w, row, f.json, nested(row == 0 ? 19 : 20)));
      },
      2);
  const FastFieldReaders readers = segment.readers();
  std::vector<std::pair<std::string, ColumnType>> columns;
  const auto listed = readers.columnar().list_columns();
  ASSERT_TRUE(listed);
  for (const auto& [name, handle] : *listed) {
    // The filter keeps the expected list independent of the columns of the other fast fields.
    if (name.starts_with("attributes")) columns.emplace_back(name, handle.column_type());
  }
  std::string deep = "attributes.v1";
  for (int i = 0; i < 20; ++i) deep += "\x01k";
  // No ip or skip column appears, because addresses and nulls inside JSON are not recorded. The
  // list holds the integer 1 and 2.5, which share one kF64 column, and the u64 3 lands in a kI64
  // column because a JSON path has no declared type. The dot in size.cm stays, as dot expansion is
  // off.
  EXPECT_EQ(columns, (std::vector<std::pair<std::string, ColumnType>>{
                         {"attributes.v1\x01" "color", ColumnType::kStr},
                         {deep, ColumnType::kI64},
                         {"attributes.v1\x01list", ColumnType::kF64},
                         {"attributes.v1\x01size.cm", ColumnType::kI64},
                     }));
  const auto handles = *readers.columnar().read_columns(deep);
  const columnar::DynamicColumn depth = *handles.front().open();
  // Row 0 alone has a value: row 1 went one key too deep.
  EXPECT_EQ(depth.num_vals(), 1u);
  EXPECT_TRUE(depth.column_index().has_value(0));
  EXPECT_FALSE(depth.column_index().has_value(1));
}

TEST(FastFieldReaders, ResolvesFieldNamesAndPaths) {
  // The one document is empty: resolving a name reads the schema and does not need the column to
  // exist.
  const Segment segment = write([](CompactDoc&, const Fields&, std::uint32_t) {}, 1);
  const FastFieldReaders readers = segment.readers();
  struct Case {
    const char* name;
    std::optional<std::string> column;
    bool error;
  };
  // The literals are split after \x01 where the next letter is a hex digit, such as c or a, which
  // the escape would otherwise swallow. Note that title fails as a field that is not fast, while
  // title.x gives none, since title is not JSON.
  const std::vector<Case> cases = {
      {"text", "text", false},
      {"attributes.v1.color", "attributes.v1\x01" "color", false},
      {"attributes.v1.a\\.b.c", "attributes.v1\x01" "a.b\x01" "c", false},
      {"missing", std::nullopt, false},
      {"title.x", std::nullopt, false},
      {"stored", std::nullopt, true},
      {"title", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolved = readers.resolve_field(c.name);
    if (c.error) {
      ASSERT_FALSE(resolved);
      const auto* invalid = resolved.error().get_if<QuarnelError::InvalidArgument>();
      ASSERT_NE(invalid, nullptr);
      EXPECT_EQ(invalid->text, fmt::format("Field \"{}\" is not configured as fast field", c.name));
    } else {
      ASSERT_TRUE(resolved);
      EXPECT_EQ(*resolved, c.column);
    }
  }
}

TEST(FastFieldsWriter, AnUnknownFastTokenizerFailsTheWriter) {
  Fields f;
  // The tokenizer name is looked up while the writer is made, so the mistake shows before a
  // document is added.
  const Schema schema = test_schema(f, "x");
  auto writer = FastFieldsWriter::from_schema_and_tokenizer_manager(schema, TokenizerManager::make_default());
  ASSERT_FALSE(writer);
  const auto* invalid = writer.error().get_if<QuarnelError::InvalidArgument>();
  ASSERT_NE(invalid, nullptr);
  EXPECT_EQ(invalid->text, "Tokenizer \"x\" not found");
}

TEST(FastFieldReaders, LenientAndTypedLookups) {
  const Segment segment = write(
      [](CompactDoc& w, const Fields& f, std::uint32_t row) {
        // Rows 0 to 3 hold 40, 39, 38 and 37, so the minimum is 37.
        ASSERT_TRUE(add(w, row, f.number, OwnedValue::u64(40 - row)));
        ASSERT_TRUE(add(w, row, f.raw_text, OwnedValue::str(row % 2 == 0 ? "even" : "odd")));
      },
      4);
  const FastFieldReaders readers = segment.readers();
  auto numbers = readers.u64_lenient_for_type(std::nullopt, "n");
  ASSERT_TRUE(numbers && *numbers);
  EXPECT_EQ((*numbers)->second, ColumnType::kU64);
  EXPECT_EQ((*numbers)->first.min_value(), 37u);
  auto words = readers.u64_lenient_for_type(std::vector<ColumnType>{ColumnType::kStr}, "raw");
  ASSERT_TRUE(words && *words);
  // Row 1 holds odd, which sorts after even and so has ordinal 1.
  EXPECT_EQ((*words)->first.first(1), std::optional<std::uint64_t>(1));
  // The dereference shows that the lookup succeeded; the empty optional inside says that the field
  // has no column of that type.
  EXPECT_FALSE(*readers.u64_lenient_for_type(std::vector<ColumnType>{ColumnType::kI64}, "raw"));
  EXPECT_FALSE(*readers.column_opt<Ipv6Addr>("n"));
  auto typed = readers.column_opt<std::uint64_t>("n");
  ASSERT_TRUE(typed && *typed);
  std::vector<std::uint32_t> docs;
  (*typed)->get_docids_for_value_range({38, 39}, {0, 4}, docs);
  // Both ends of the value range count: 39 is in row 1 and 38 in row 2, and the rows come back in
  // ascending order.
  EXPECT_EQ(docs, (std::vector<std::uint32_t>{1, 2}));
}

}  // namespace
}  // namespace quarnel
