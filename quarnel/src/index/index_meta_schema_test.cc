// Tests of the schema inside "meta.json": the exact text of a new index with the store's text
// schema, the round trip through load_metas, and a schema that cannot be read.
#include <gtest/gtest.h>

#include "quarnel/src/directory/ram_directory.h"
#include "quarnel/src/index/index_meta.h"

namespace quarnel {
namespace {

// Sends a two-field schema through save_new_metas and load_metas on an in-memory directory, then
// gives load_metas a hand-written file whose schema is refused. The schema is built anew on each
// call, so the expected value never comes from the loaded one. Fields are numbered in the order
// they are added, which makes `id` field 0 and `text` field 1.
Schema store_text_schema() {
  SchemaBuilder builder;
  builder.add_text_field(
      "id", TextOptions().set_indexing_options(TextFieldIndexing().set_tokenizer("raw")) | kStored);
  builder.add_text_field("text", TextOptions().set_indexing_options(TextFieldIndexing().set_index_option(
                                     IndexRecordOption::kWithFreqsAndPositions)));
  return std::move(builder).build();
}

// A failed read is recorded and gives an empty string, so the caller's comparison still runs and
// no failed result is dereferenced.
std::string meta_text(const RamDirectory& directory) {
  auto bytes = directory.atomic_read(kMetaFilepath);
  EXPECT_TRUE(bytes);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST(IndexMetaSchema, NewIndexWithTheStoreSchema) {
  RamDirectory directory = RamDirectory::create();
  ASSERT_TRUE(save_new_metas(store_text_schema(), IndexSettings{}, directory));
  // The text also fixes what the builder fills in: `id` sets no index option and is written as
  // `basic`, and `text` names no tokenizer and gets `default`. The dedicated-thread key is missing
  // because it has its default value.
  EXPECT_EQ(meta_text(directory),
            "{\n"
            "  \"index_settings\": {\n"
            "    \"docstore_compression\": \"lz4\",\n"
            "    \"docstore_blocksize\": 16384\n"
            "  },\n"
            "  \"segments\": [],\n"
            "  \"schema\": [\n"
            "    {\n"
            "      \"name\": \"id\",\n"
            "      \"type\": \"text\",\n"
            "      \"options\": {\n"
            "        \"indexing\": {\n"
            "          \"record\": \"basic\",\n"
            "          \"fieldnorms\": true,\n"
            "          \"tokenizer\": \"raw\"\n"
            "        },\n"
            "        \"stored\": true,\n"
            "        \"fast\": false\n"
            "      }\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"text\",\n"
            "      \"type\": \"text\",\n"
            "      \"options\": {\n"
            "        \"indexing\": {\n"
            "          \"record\": \"position\",\n"
            "          \"fieldnorms\": true,\n"
            "          \"tokenizer\": \"default\"\n"
            "        },\n"
            "        \"stored\": false,\n"
            "        \"fast\": false\n"
            "      }\n"
            "    }\n"
            "  ],\n"
            "  \"opstamp\": 0\n"
            "}\n");

  SegmentMetaInventory inventory;
  auto loaded = load_metas(directory, inventory);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->schema, store_text_schema());
  EXPECT_EQ(loaded->schema.get_field("text"), Field(1));
}

TEST(IndexMetaSchema, UnreadableSchemaIsDataCorruption) {
  RamDirectory directory = RamDirectory::create();
  // Well-formed JSON with all required keys, so the refusal can come only from the schema reader,
  // which meets the name `id` twice.
  const std::string text =
      R"({"segments": [], "schema": [{"name": "id", "type": "text", "options": {}},)"
      R"( {"name": "id", "type": "text", "options": {}}], "opstamp": 1})";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                            text.size());
  ASSERT_TRUE(directory.atomic_write(kMetaFilepath, bytes));
  SegmentMetaInventory inventory;
  auto loaded = load_metas(directory, inventory);
  ASSERT_FALSE(loaded);
  const auto* corruption = loaded.error().get_if<DataCorruption>();
  ASSERT_NE(corruption, nullptr) << loaded.error().display();
  EXPECT_EQ(corruption->filepath, std::string(kMetaFilepath));
  // Compares just the start, because the quoted file content follows. The reason has no line or
  // column: the fault is found in the parsed tree, not while scanning the text.
  EXPECT_TRUE(corruption->comment.starts_with(
      "Meta file cannot be deserialized. JsonError { reason: \"Field already exists in schema id\" }. Content: "))
      << corruption->comment;
}

}  // namespace
}  // namespace quarnel
