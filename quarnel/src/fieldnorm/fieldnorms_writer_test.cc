// Tests of writing field norms and reading them back: which fields get a section, padding of
// documents without a value, the twice-recorded error, the file's sections, and readers that
// refuse a section of the wrong length instead of reading past it.
#include "quarnel/src/fieldnorm/fieldnorms_writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <vector>

#include "quarnel/src/directory/ram_directory.h"
#include "quarnel/src/fieldnorm/fieldnorm_reader.h"
#include "src/util/error.h"

namespace quarnel {
namespace {

using Bytes = std::vector<std::uint8_t>;

FieldEntry text_field(std::string name, bool fieldnorms) {
  // Indexing options are set in either case, so the field is indexed and `fieldnorms` alone
  // decides whether it is normed.
  return FieldEntry::new_text(std::move(name), TextOptions().set_indexing_options(
                                                   TextFieldIndexing().set_fieldnorms(fieldnorms)));
}

Schema schema_of(std::initializer_list<FieldEntry> entries) {
  SchemaBuilder builder;
  // Fields are numbered in the order of the list, which is why the tests can address them as
  // Field(0), Field(1) and so on.
  for (const FieldEntry& entry : entries) builder.add_field(entry);
  return std::move(builder).build();
}

// Every kind asking for norms: only those also indexed, and never facets or JSON, get them.
Schema mixed_schema() {
  return schema_of({
      text_field("title", true),                         // 0: normed
      FieldEntry::new_text("unindexed", TextOptions()),  // 1
      text_field("no_norms", false),                     // 2
      FieldEntry("count",
                 FieldType::u64(NumericOptions{.indexed = true, .fieldnorms = true})),  // 3: normed
      FieldEntry("unindexed_count",
                 FieldType::i64(NumericOptions{.indexed = false, .fieldnorms = true})),
      FieldEntry("blob",
                 FieldType::bytes(BytesOptions{.indexed = false, .fieldnorms = true})),  // 5
      FieldEntry("category", FieldType::facet(FacetOptions())),                          // 6
      FieldEntry("attributes", FieldType::json_object(JsonObjectOptions{
                                   .indexing = TextFieldIndexing().set_fieldnorms(true)})),  // 7
      FieldEntry("when",
                 FieldType::date(DateOptions{.indexed = true, .fieldnorms = true})),  // 8: normed
      FieldEntry("address",
                 FieldType::ip_addr(IpAddrOptions{.indexed = true, .fieldnorms = true})),  // 9
  });
}

// Serializes `writer` into a fresh file and opens it for a segment of `max_doc` documents.
FieldNormReaders write_and_open(const FieldNormsWriter& writer, std::uint32_t max_doc,
                                RamDirectory& directory) {
  auto write = directory.open_write("seg.fieldnorm");
  // EXPECT is used because the ASSERT macros return without a value and cannot stand in a function
  // that returns one.
  EXPECT_TRUE(write.has_value());
  // The serializer takes over the file's writer and serialize() closes it, so the file is complete
  // before it is opened for reading below.
  EXPECT_TRUE(writer.serialize(FieldNormsSerializer::from_write(std::move(*write))));
  auto file = directory.open_read("seg.fieldnorm");
  EXPECT_TRUE(file.has_value());
  auto readers = FieldNormReaders::open(*file, max_doc);
  EXPECT_TRUE(readers.has_value());
  return std::move(*readers);
}

Bytes ids_of(const FieldNormReader& reader) {
  Bytes ids;
  // num_docs() bounds the loop because fieldnorm_id throws from that document on.
  for (std::uint32_t doc = 0; doc < reader.num_docs(); ++doc)
    ids.push_back(reader.fieldnorm_id(doc));
  return ids;
}

TEST(FieldNormsWriter, OnlyIndexedFieldsThatRecordNormsGetASection) {
  const Schema schema = mixed_schema();
  // Fields 4, 5 and 7 ask for norms as well, but 4 and 5 are not indexed and 7 is JSON, so they
  // are left out.
  EXPECT_EQ(FieldNormsWriter::fields_with_fieldnorm(schema),
            (std::vector<Field>{Field(0), Field(3), Field(8), Field(9)}));
  FieldNormsWriter writer = FieldNormsWriter::for_schema(schema);
  // mem_usage counts reserved capacity, not recorded documents, so four lists already report 4 x
  // 1,000 bytes while they are empty.
  EXPECT_EQ(writer.mem_usage(), 4000u) << "room for 1,000 documents per normed field";
  for (std::uint32_t field = 0; field < 12; ++field) {
    // record() reports success for a field it ignores, so the call succeeds for all twelve
    // numbers.
    ASSERT_TRUE(writer.record(0, Field(field), 5));  // fields 10 and 11 are beyond the schema
  }
  RamDirectory directory = RamDirectory::create();
  // Only document 0 was recorded, so the lists hold one byte each and match a max_doc of 1 without
  // any filling.
  FieldNormReaders readers = write_and_open(writer, 1, directory);
  for (std::uint32_t field = 0; field < 12; ++field) {
    auto reader = readers.get_field(Field(field));
    // A field without a section is no error: the outer result has a value for every number, and
    // the optional inside it tells whether the field is normed.
    ASSERT_TRUE(reader.has_value());
    const bool normed = field == 0 || field == 3 || field == 8 || field == 9;
    EXPECT_EQ(reader->has_value(), normed) << field;
  }
}

TEST(FieldNormsWriter, SectionsHoldOneIdPerDocumentInFieldOrder) {
  // The field without norms sits between the two normed ones, so the sections must be stored under
  // field numbers 0 and 2, not under their positions in the file.
  const Schema schema =
      schema_of({text_field("a", true), text_field("skip", false), text_field("b", true)});
  FieldNormsWriter writer = FieldNormsWriter::for_schema(schema);
  ASSERT_TRUE(writer.record(0, Field(0), 3));
  // 41 tokens have no id of their own: ids 40 and 41 stand for 40 and 42, so the lower one, 40, is
  // stored.
  ASSERT_TRUE(writer.record(0, Field(2), 41));
  // Document 1 has no value in field 0: a later record pads it with id 0.
  ASSERT_TRUE(writer.record(2, Field(0), 100));
  // A recorded count of zero stores id 0, the same byte as padding; the file does not tell the two
  // apart.
  ASSERT_TRUE(writer.record(1, Field(2), 0));
  // Documents 3 and 4 have no value anywhere, and field 2 none in document 2.
  writer.fill_up_to_max_doc(5);

  RamDirectory directory = RamDirectory::create();
  FieldNormReaders readers = write_and_open(writer, 5, directory);
  auto a = readers.get_field(Field(0));
  auto b = readers.get_field(Field(2));
  ASSERT_TRUE(a && a->has_value() && b && b->has_value());
  // 3 tokens give id 3 and 100 tokens give id 57. The zeros are document 1, padded by record(),
  // and documents 3 and 4, added by the fill.
  EXPECT_EQ(ids_of(**a), (Bytes{3, 0, 57, 0, 0}));
  EXPECT_EQ(ids_of(**b), (Bytes{40, 0, 0, 0, 0}));
  EXPECT_EQ((*a)->num_docs(), 5u);
  // The scale is lossy above 40: the 100 tokens recorded for this document read back as 96.
  EXPECT_EQ(FieldNormReader::id_to_fieldnorm((*a)->fieldnorm_id(2)), 96u);

  // The file itself: field 0's bytes, then field 2's, then the composite table.
  auto file = directory.open_read("seg.fieldnorm");
  auto bytes = file->read_bytes();
  // Two sections of five documents make ten bytes; what follows them belongs to the composite
  // file.
  const Bytes body(bytes->as_slice().begin(), bytes->as_slice().begin() + 10);
  EXPECT_EQ(body, (Bytes{3, 0, 57, 0, 0, 40, 0, 0, 0, 0}));
  auto composite = CompositeFile::open(*file);
  ASSERT_TRUE(composite);
  EXPECT_EQ(composite->num_sub_files(), 2u);
  // The end of the range is exclusive: field 2 takes bytes 5 to 9, directly after the five bytes
  // of field 0.
  EXPECT_EQ(composite->open_read(2)->range(), (ByteRange{5, 10}));
}

TEST(FieldNormsWriter, ASchemaWithoutNormedFieldsWritesAFileWithNoSection) {
  const Schema schema =
      schema_of({text_field("plain", false), FieldEntry("f", FieldType::facet(FacetOptions()))});
  FieldNormsWriter writer = FieldNormsWriter::for_schema(schema);
  // No field is normed, so no list exists and nothing is reserved.
  EXPECT_EQ(writer.mem_usage(), 0u);
  // Field 0 has no list, so the record is dropped and still reported as a success.
  ASSERT_TRUE(writer.record(0, Field(0), 1));
  writer.fill_up_to_max_doc(3);
  RamDirectory directory = RamDirectory::create();
  (void)write_and_open(writer, 3, directory);
  // The composite file is opened directly because FieldNormReaders offers no count of its
  // sections.
  auto composite = CompositeFile::open(*directory.open_read("seg.fieldnorm"));
  ASSERT_TRUE(composite);
  EXPECT_EQ(composite->num_sub_files(), 0u);
}

TEST(FieldNormsWriter, ASecondRecordOfADocumentIsRefused) {
  FieldNormsWriter writer = FieldNormsWriter::for_schema(schema_of({text_field("t", true)}));
  ASSERT_TRUE(writer.record(0, Field(0), 1));
  // Skipping to document 3 pads documents 1 and 2, which leaves the list with four bytes.
  ASSERT_TRUE(writer.record(3, Field(0), 2));
  // Three ways to be too late: 3 is the last document recorded, 2 was only padded, and 0 was
  // recorded earlier. All lie below the list's size of 4.
  for (std::uint32_t doc : {3u, 2u, 0u}) {
    auto again = writer.record(doc, Field(0), 9);
    ASSERT_FALSE(again) << doc;
    EXPECT_EQ(again.error().kind(), QuarnelError::Kind::kInternalError);
    EXPECT_EQ(again.error().display(), "Internal error: 'Cannot register a given fieldnorm twice'");
  }
  // Nothing was written by the refused calls.
  writer.fill_up_to_max_doc(4);
  RamDirectory directory = RamDirectory::create();
  // The FieldNormReaders object is a temporary that ends with this statement; the reader keeps its
  // section in its own data_ and can be used afterwards.
  auto reader = write_and_open(writer, 4, directory).get_field(Field(0));
  // A refused call that had still written would show up as id 9 or as a changed length.
  EXPECT_EQ(ids_of(**reader), (Bytes{1, 0, 0, 2}));
}

TEST(FieldNormReaders, ASectionOfAnotherLengthThanTheSegmentIsRefused) {
  FieldNormsWriter writer =
      FieldNormsWriter::for_schema(schema_of({text_field("ok", true), text_field("short", true)}));
  // Only field 0 gets records, with token counts 0 to 3 that equal their ids.
  for (std::uint32_t doc = 0; doc < 4; ++doc) ASSERT_TRUE(writer.record(doc, Field(0), doc));
  // Field 1 has no record at all, so its four bytes come entirely from this fill.
  writer.fill_up_to_max_doc(4);
  RamDirectory directory = RamDirectory::create();
  write_and_open(writer, 4, directory);
  auto file = directory.open_read("seg.fieldnorm");

  // Opened for one document more, or one less, than the sections hold.
  for (std::uint32_t max_doc : {5u, 3u}) {
    auto readers = FieldNormReaders::open(*file, max_doc);
    // Opening succeeds with either wrong count, because max_doc is compared with a section's
    // length only in get_field.
    ASSERT_TRUE(readers);
    auto reader = readers->get_field(Field(1));
    ASSERT_FALSE(reader) << max_doc;
    EXPECT_EQ(reader.error().kind(), QuarnelError::Kind::kDataCorruption);
    EXPECT_NE(reader.error().display().find(
                  fmt::format("Field norm section of field 1 holds 4 bytes, expected {}", max_doc)),
              std::string::npos)
        << reader.error().display();
  }
  // The same file opened with the right count is accepted, so the refusals above came from max_doc
  // alone.
  auto readers = FieldNormReaders::open(*file, 4);
  auto reader = readers->get_field(Field(0));
  ASSERT_TRUE(reader && reader->has_value());
  EXPECT_EQ((*reader)->fieldnorm_id(3), 3);
  // Document 4 is the first one past the end, and the next line tries the largest 32-bit number;
  // both must throw instead of reading outside the section.
  EXPECT_THROW((void)(*reader)->fieldnorm_id(4), vorbix::util::InvariantViolation);
  EXPECT_THROW((void)(*reader)->fieldnorm_id(0xFFFFFFFFu), vorbix::util::InvariantViolation);
}

TEST(FieldNormReaders, ADamagedFileIsAnIoError) {
  auto readers = FieldNormReaders::open(FileSlice::from(Bytes{0x01, 0x02}), 1);
  // The failure already appears at open, before a field is asked for, and as an IoError, unlike
  // the DataCorruption of a section with the wrong length.
  ASSERT_FALSE(readers);
  EXPECT_EQ(readers.error().kind(), QuarnelError::Kind::kIoError);
}

TEST(FieldNormReader, ConstantReaderAnswersOneIdForEveryDocument) {
  // A constant reader has no bytes, so its document count comes from the argument and still limits
  // which documents may be asked for.
  const FieldNormReader reader = FieldNormReader::constant(1000, 1);
  EXPECT_TRUE(reader.is_const());
  EXPECT_EQ(reader.num_docs(), 1000u);
  EXPECT_EQ(reader.fieldnorm_id(0), 1);
  EXPECT_EQ(reader.fieldnorm_id(999), 1);
  EXPECT_EQ(FieldNormReader::id_to_fieldnorm(reader.fieldnorm_id(5)), 1u);
  EXPECT_THROW((void)reader.fieldnorm_id(1000), vorbix::util::InvariantViolation);
  // The second argument is a token count, not an id: 100 tokens become id 57.
  EXPECT_EQ(FieldNormReader::constant(3, 100).fieldnorm_id(2), 57);

  // from_data takes bytes that are already ids, so 8 comes back as 8 without passing through the
  // scale.
  const FieldNormReader from_data = FieldNormReader::from_data(OwnedBytes::from_vec({7, 8}));
  EXPECT_FALSE(from_data.is_const());
  EXPECT_EQ(from_data.num_docs(), 2u);
  EXPECT_EQ(from_data.fieldnorm_id(1), 8);
}

}  // namespace
}  // namespace quarnel
