// Creating and opening indexes, and segment file access.
#include "quarnel/src/index/index.h"

#include <gtest/gtest.h>

#include "quarnel/src/directory/ram_directory.h"
#include "quarnel/src/index/segment.h"
#include "src/util/temp_dir.h"

namespace quarnel {
namespace {

// Exercises index creation and reopening, in RAM and in a folder, and then the component files of
// one segment. This helper builds a separate one-field schema on each call, so the tests can
// compare an index's schema with one that shares nothing with it. The tests assert that a result
// succeeded or failed before they read its value or error, and later steps rely on files that
// earlier steps left behind.
Schema text_schema() {
  SchemaBuilder builder = Schema::builder();
  TextOptions options;
  options.indexing = TextFieldIndexing{};
  options.stored = true;
  builder.add_text_field("text", options);
  return std::move(builder).build();
}

TEST(IndexBuilderTest, RefusesToCreateWithoutSchema) {
  IndexBuilder builder;
  auto created = builder.create_in_ram();
  ASSERT_FALSE(created);
  ASSERT_EQ(created.error().kind(), QuarnelError::Kind::kInvalidArgument);
  // The kind is asserted first because the pointer from get_if is dereferenced at once.
  EXPECT_EQ(created.error().get_if<QuarnelError::InvalidArgument>()->text, "no schema passed");
  // The same missing schema is reported in two ways: creation gives InvalidArgument with a text,
  // while the getter gives an error that names the argument.
  auto schema = builder.get_expect_schema();
  ASSERT_FALSE(schema);
  ASSERT_EQ(schema.error().kind(), QuarnelError::Kind::kIndexBuilderMissingArgument);
  EXPECT_STREQ(schema.error().get_if<QuarnelError::IndexBuilderMissingArgument>()->name, "schema");
}

TEST(IndexBuilderTest, CreatesInRamWithFirstCommitPoint) {
  IndexSettings settings;
  settings.docstore_compress_dedicated_thread = false;
  auto index = IndexBuilder().schema(text_schema()).settings(settings).create_in_ram();
  ASSERT_TRUE(index) << index.error().display();
  EXPECT_EQ(index->settings(), settings);
  auto metas = index->load_metas();
  ASSERT_TRUE(metas) << metas.error().display();
  // The test commits nothing itself, so metas that load here show that creation wrote the first
  // commit point, with no segments and opstamp 0.
  EXPECT_TRUE(metas->segments.empty());
  EXPECT_EQ(metas->opstamp, 0u);
  EXPECT_EQ(metas->schema, text_schema());
  auto exists = Index::exists(index->directory());
  ASSERT_TRUE(exists);
  EXPECT_TRUE(*exists);
}

TEST(IndexBuilderTest, FolderIndexIsCreatedOnceAndReopened) {
  vorbix::util::TempDir dir;
  auto index = Index::create_in_dir(dir.path(), text_schema());
  ASSERT_TRUE(index) << index.error().display();

  // A second creation in the same folder must be refused, not replace the index that is there.
  auto again = Index::create_in_dir(dir.path(), text_schema());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), QuarnelError::Kind::kIndexAlreadyExists);

  // No schema is passed when opening, so the one compared below has to come from the folder.
  auto reopened = Index::open_in_dir(dir.path());
  ASSERT_TRUE(reopened) << reopened.error().display();
  EXPECT_EQ(reopened->schema(), text_schema());
}

// An existing folder without an index fails at reading, while a missing folder fails earlier, at
// opening the directory. Creation gives the same directory error, so it does not make the folder
// itself.
TEST(IndexBuilderTest, OpeningFailsWithoutIndexOrFolder) {
  vorbix::util::TempDir dir;
  auto empty = Index::open_in_dir(dir.path());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), QuarnelError::Kind::kOpenReadError);

  auto missing = Index::open_in_dir(dir.file("absent"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), QuarnelError::Kind::kOpenDirectoryError);
  auto created = Index::create_in_dir(dir.file("absent"), text_schema());
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind(), QuarnelError::Kind::kOpenDirectoryError);
}

TEST(SegmentTest, ComponentFilesAreManagedFootedAndCreatedOnce) {
  Index index = Index::create_in_ram(text_schema());
  Segment segment = index.new_segment();
  EXPECT_EQ(segment.meta().max_doc(), 0u);
  {
    // The writer lives in an inner block so that it is gone before the file is opened for reading.
    auto writer = segment.open_write(SegmentComponent::kFastFields);
    ASSERT_TRUE(writer) << writer.error().display();
    const std::uint8_t body[] = {1, 2, 3};
    ASSERT_TRUE((*writer)->write_all(body));
    // Terminating appends the footer that open_read checks and strips, so it has to happen before
    // the read below.
    ASSERT_TRUE((*writer)->terminate());
  }
  const std::string name = segment.relative_path(SegmentComponent::kFastFields);
  EXPECT_EQ(name, segment.id().uuid_string() + ".fast");
  EXPECT_TRUE(index.directory().managed_paths().contains(name));

  auto body = segment.open_read(SegmentComponent::kFastFields);
  ASSERT_TRUE(body) << body.error().display();
  // The length is that of the three body bytes alone; the footer is not counted.
  EXPECT_EQ(body->len(), 3u);

  // Component files are written once: a finished file cannot be opened for writing again.
  auto twice = segment.open_write(SegmentComponent::kFastFields);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind(), QuarnelError::Kind::kOpenWriteError);
  auto absent = segment.open_read(SegmentComponent::kStore);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind(), QuarnelError::Kind::kOpenReadError);

  // A copy of the index handle sees the segment meta while it is held.
  Segment finished = segment.with_max_doc(7);
  EXPECT_EQ(finished.meta().max_doc(), 7u);
  EXPECT_EQ(finished.id(), segment.id());
  bool listed = false;
  for (const SegmentMeta& meta : Index(index).list_all_segment_metas()) {
    // Both conditions are needed, because the record held by segment has the same id but still a
    // max_doc of 0.
    listed = listed || (meta.id() == segment.id() && meta.max_doc() == 7);
  }
  EXPECT_TRUE(listed);
}

}  // namespace
}  // namespace quarnel
