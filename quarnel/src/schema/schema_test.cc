// Tests of schema building, lookups, field kinds and options.
#include "quarnel/src/schema/schema.h"

#include <gtest/gtest.h>

#include "src/util/error.h"

namespace quarnel {
namespace {

// The store's text schema: "id" raw, Basic, norms, stored; "text" default, positions, norms.
Schema store_schema() {
  // Fields are numbered in the order they are added, so "id" becomes Field(0) and "text" Field(1),
  // which the tests below rely on.
  SchemaBuilder builder = Schema::builder();
  builder.add_text_field(
      "id", TextOptions().set_indexing_options(TextFieldIndexing().set_tokenizer("raw")) | kStored);
  builder.add_text_field("text", TextOptions().set_indexing_options(TextFieldIndexing().set_index_option(
                                     IndexRecordOption::kWithFreqsAndPositions)));
  return std::move(builder).build();
}

// Entries get their numbers from their place in the list, starting at 0. A repeated name would
// throw out of add_field and fail the calling test.
Schema schema_of(std::initializer_list<FieldEntry> entries) {
  SchemaBuilder builder;
  for (const FieldEntry& entry : entries) builder.add_field(entry);
  return std::move(builder).build();
}

FieldEntry json_field(std::string name) {
  return FieldEntry(std::move(name), FieldType::json_object(JsonObjectOptions()));
}
// No indexing is set up, since the tests that use this look at names and at whether the field is
// of the JSON kind.
FieldEntry text_field(std::string name) { return FieldEntry::new_text(std::move(name), TextOptions()); }

TEST(Schema, StoreSchemaNumbersFieldsInOrderAndLooksNamesUpExactly) {
  const Schema schema = store_schema();
  EXPECT_EQ(schema.num_fields(), 2u);
  EXPECT_EQ(schema.get_field("id"), Field(0));
  EXPECT_EQ(schema.get_field("text"), Field(1));
  EXPECT_EQ(schema.get_field_name(Field(1)), "text");
  // Names are matched by case, so "Text" does not find "text". The error repeats the name as it
  // was asked for.
  auto missing = schema.get_field("Text");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "The field does not exist: 'Text'");
  EXPECT_TRUE(schema.get_field_entry(Field(0)).is_stored());
  EXPECT_FALSE(schema.get_field_entry(Field(1)).is_stored());
  EXPECT_EQ(schema.get_field_entry(Field(1)).get_index_record_option(),
            IndexRecordOption::kWithFreqsAndPositions);
  // Two fields end at number 1, so 2 is the first number out of range. An unknown name gives an
  // error value, but a bad number throws.
  EXPECT_THROW((void)schema.get_field_entry(Field(2)), vorbix::util::InvariantViolation);

  std::vector<std::pair<std::uint32_t, std::string>> walked;
  // The walk yields number and entry together, in number order; copying them into pairs lets one
  // comparison check both order and content.
  for (const auto& [field, entry] : schema.fields()) walked.emplace_back(field.field_id(), entry.name());
  EXPECT_EQ(walked, (std::vector<std::pair<std::uint32_t, std::string>>{{0, "id"}, {1, "text"}}));

  const Schema copy = schema;  // shares the content
  // The addresses are compared, not the values: a deep copy would hold equal entries at other
  // addresses and fail. References obtained through one copy thus point at the same entry as those
  // from the other.
  EXPECT_EQ(&copy.get_field_entry(Field(0)), &schema.get_field_entry(Field(0)));
}

TEST(Schema, EmptySchemaAndRepeatedNames) {
  const Schema empty;
  EXPECT_EQ(empty.num_fields(), 0u);
  EXPECT_TRUE(empty.field_entries().empty());
  EXPECT_EQ(empty.fields().begin(), empty.fields().end());
  // Lookups in an empty schema report a miss and do not throw.
  EXPECT_FALSE(empty.get_field("x"));
  EXPECT_FALSE(empty.find_field("x.y"));

  SchemaBuilder builder;
  // Names are unrestricted.
  EXPECT_EQ(builder.add_field(text_field("")), Field(0));
  // A dot and a backslash have a meaning in the paths given to find_field, but add_field takes
  // them as plain characters of the name.
  EXPECT_EQ(builder.add_field(text_field("a.b\\c")), Field(1));
  // EXPECT_THROW could not check the message, hence the explicit try. Without a throw, FAIL ends
  // the test at once.
  try {
    builder.add_field(text_field("a.b\\c"));
    FAIL() << "a repeated name is refused";
  } catch (const vorbix::util::InvariantViolation& e) {
    // The name appears unescaped, with its single backslash. The JSON reader reports a repeated
    // name with the same wording.
    EXPECT_STREQ(e.what(), "Field already exists in schema a.b\\c");
  }
  EXPECT_EQ(builder.add_field(text_field("next")), Field(2)) << "the refused name took no number";
}

TEST(FieldType, KindTableAnswers) {
  struct Case {
    const char* what;
    FieldType type;
    // The flags are listed in this order in the rows below, after the type.
    bool indexed, fast, stored, fieldnorms;
    // Empty when the field is not indexed.
    std::optional<IndexRecordOption> record;
  };
  const NumericOptions numeric_unindexed_normed{.indexed = false, .fieldnorms = true};
  // Several rows set norms without an index, where the kinds differ: bytes and ip still report
  // norms, u64 and date do not. A facet counts as indexed and fast although just stored is set. An
  // indexed JSON field reports no norms, even though its TextFieldIndexing has them on by default.
  const Case cases[] = {
      {"bytes, not indexed, norms", FieldType::bytes({.indexed = false, .fieldnorms = true}),
       false, false, false, true, std::nullopt},
      {"u64, not indexed, norms", FieldType::u64(numeric_unindexed_normed), false, false, false,
       false, std::nullopt},
      {"u64 indexed, norms", FieldType::u64({.indexed = true, .fieldnorms = true}), true, false,
       false, true, IndexRecordOption::kBasic},
      {"date, not indexed, norms", FieldType::date({.indexed = false, .fieldnorms = true}), false,
       false, false, false, std::nullopt},
      {"ip, not indexed, norms, fast", FieldType::ip_addr({.fast = true, .fieldnorms = true}),
       false, true, false, true, std::nullopt},
      {"facet", FieldType::facet({.stored = true}), true, true, true, false,
       IndexRecordOption::kBasic},
      {"text without indexing", FieldType::str(TextOptions()), false, false, false, false,
       std::nullopt},
      {"text, positions, fast raw",
       FieldType::str(TextOptions()
                          .set_indexing_options(TextFieldIndexing()
                                                    .set_index_option(IndexRecordOption::kWithFreqsAndPositions)
                                                    .set_fieldnorms(false))
                          .set_fast(FastFieldTextOptions::with_tokenizer("raw"))),
       true, true, false, false, IndexRecordOption::kWithFreqsAndPositions},
      {"json indexed", FieldType::json_object({.indexing = TextFieldIndexing()}), true, false,
       false, false, IndexRecordOption::kBasic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.type.is_indexed(), c.indexed);
    EXPECT_EQ(c.type.is_fast(), c.fast);
    EXPECT_EQ(c.type.is_stored(), c.stored);
    EXPECT_EQ(c.type.has_fieldnorms(), c.fieldnorms);
    EXPECT_EQ(c.type.get_index_record_option(), c.record);
    // This getter has no empty answer and falls back to kBasic, so a result of kBasic does not
    // prove that the field is indexed; get_index_record_option tells the two apart.
    EXPECT_EQ(c.type.index_record_option(), c.record.value_or(IndexRecordOption::kBasic));
  }
  EXPECT_EQ(FieldType::boolean({}).value_type(), Type::kBool);
  EXPECT_EQ(FieldType::json_object({}).value_type(), Type::kJson);
  EXPECT_TRUE(FieldType::json_object({}).is_json());
  EXPECT_EQ(FieldType::f64({}).kind(), FieldKind::kF64);
  EXPECT_EQ(FieldType::f64({}), FieldType::f64({}));
  EXPECT_NE(FieldType::f64({}), FieldType::i64({})) << "same options, another kind";
}

TEST(FieldOptions, FastTextFormsAndReadingDefaults) {
  EXPECT_TRUE(FastFieldTextOptions::with_tokenizer("raw").enabled());
  EXPECT_FALSE(FastFieldTextOptions().enabled());
  EXPECT_TRUE(FastFieldTextOptions::is_enabled(true).enabled());
  // Being fast does not imply a tokenizer: the plain boolean form has no name to give.
  EXPECT_EQ(FastFieldTextOptions::is_enabled(true).tokenizer_name(), std::nullopt);
  EXPECT_EQ(FastFieldTextOptions::with_tokenizer("raw").tokenizer_name(), "raw");
  EXPECT_EQ(FastFieldTextOptions().debug(), "IsEnabled(false)");
  EXPECT_EQ(FastFieldTextOptions::with_tokenizer("raw").debug(),
            "EnabledWithTokenizer { with_tokenizer: \"raw\" }");

  // When norms are not given, into_options copies the value of indexed, so these two lines yield
  // true and false.
  EXPECT_TRUE(NumericOptionsDeser{.indexed = true}.into_options().fieldnorms);
  EXPECT_FALSE(NumericOptionsDeser{.indexed = false}.into_options().fieldnorms);
  // A given value wins over that default in both directions. The extra parentheses keep the macro
  // from splitting its argument at the comma inside the braces.
  EXPECT_FALSE((NumericOptionsDeser{.indexed = true, .fieldnorms = false}.into_options().fieldnorms));
  EXPECT_TRUE((BytesOptionsDeser{.indexed = false, .fieldnorms = true}.into_options().fieldnorms));

  // The result is the lesser of the two levels, whichever side it is on: here it is the first
  // argument, in the next check the second.
  EXPECT_EQ(downgrade(IndexRecordOption::kWithFreqs, IndexRecordOption::kWithFreqsAndPositions),
            IndexRecordOption::kWithFreqs);
  EXPECT_EQ(downgrade(IndexRecordOption::kWithFreqsAndPositions, IndexRecordOption::kBasic),
            IndexRecordOption::kBasic);
  // The middle level carries frequencies but no positions.
  EXPECT_TRUE(has_freq(IndexRecordOption::kWithFreqs));
  EXPECT_FALSE(has_positions(IndexRecordOption::kWithFreqs));
}

TEST(Type, CodesAndNumericalKinds) {
  EXPECT_EQ(type_from_code('x'), std::nullopt);
  EXPECT_EQ(type_from_code(0), std::nullopt);
  // Turning each type into its code and back would fail for one of two types that shared a code.
  // The list is kept by hand, so a new type has to be added here to be covered.
  for (Type type : {Type::kStr, Type::kU64, Type::kI64, Type::kF64, Type::kBool, Type::kDate,
                    Type::kFacet, Type::kBytes, Type::kJson, Type::kIpAddr}) {
    EXPECT_EQ(type_from_code(type_code(type)), type) << type_name(type);
  }
  EXPECT_STREQ(type_name(Type::kIpAddr), "IpAddr");
  EXPECT_EQ(numerical_type(Type::kU64), NumericalType::kU64);
  EXPECT_EQ(numerical_type(Type::kI64), NumericalType::kI64);
  EXPECT_EQ(numerical_type(Type::kF64), NumericalType::kF64);
  // Dates have no numerical type, so a caller has to handle the empty result.
  EXPECT_EQ(numerical_type(Type::kDate), std::nullopt);
}

TEST(Schema, FindFieldResolvesDottedPaths) {
  // The second name contains a dot, so the text "a.b" can mean either field 1 or the path "b"
  // inside field 0. The cases below settle which one wins.
  const Schema schema = schema_of({json_field("a"), json_field("a.b")});
  struct Case {
    std::string_view path;
    std::optional<std::pair<std::uint32_t, std::string_view>> found;
  };
  // The whole text is preferred as a name, then the longest prefix before an unescaped dot. So
  // "a.b.c" gives field 1 with "c", while "a.x.y" finds no "a.x" and falls back to field 0 with
  // "x.y". An escaped dot belongs to the name: "a\.b.c" looks up "a.b". In "a.b\.c" the one place
  // to split is after "a".
  const Case cases[] = {
      {"a.b", std::pair{1u, ""}},
      {"a.b.c", std::pair{1u, "c"}},
      {"a.x.y", std::pair{0u, "x.y"}},
      {"a\\.b.c", std::pair{1u, "c"}},
      {"a.", std::pair{0u, ""}},
      {"a.b\\.c", std::pair{0u, "b\\.c"}},  // the path keeps its escapes
      {"b.a", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto found = schema.find_field(c.path);
    // ASSERT stops here on a mismatch, because the lines below dereference both optionals. After
    // it, an empty result means that a miss was expected.
    ASSERT_EQ(found.has_value(), c.found.has_value());
    if (!found) continue;
    EXPECT_EQ(found->first, Field(c.found->first));
    EXPECT_EQ(found->second, c.found->second);
    // The path is a view into the caller's text.
    EXPECT_TRUE(found->second.empty() ||
                (found->second.data() >= c.path.data() &&
                 found->second.data() + found->second.size() <= c.path.data() + c.path.size()));
  }
  const Schema only_a = schema_of({json_field("a")});
  EXPECT_FALSE(only_a.find_field("a\\.b")) << "an escaped dot does not split";
}

TEST(Schema, FindFieldWithDefaultKeepsPathsForJsonFieldsOnly) {
  const Schema text = schema_of({text_field("title")});
  // A text field has nothing inside it to address, so the name with a path behind it is a miss,
  // although "title" exists.
  EXPECT_FALSE(text.find_field_with_default("title.x"));
  auto whole = text.find_field_with_default("title");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->first, Field(0));
  EXPECT_EQ(whole->second, "");
  // The same name on a JSON field makes the difference: the part after the dot is now returned as
  // the path inside the field.
  const Schema json = schema_of({json_field("title")});
  auto inner = json.find_field_with_default("title.x");
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->first, Field(0));
  EXPECT_EQ(inner->second, "x");
}

}  // namespace
}  // namespace quarnel
