// Tests of "meta.json": the exact text written, the reading rules and load errors.
#include "quarnel/src/index/index_meta.h"

#include <gtest/gtest.h>

#include "quarnel/src/directory/managed_directory.h"
#include "quarnel/src/directory/ram_directory.h"
#include "quarnel/src/schema/schema_json.h"

namespace quarnel {
namespace {

// Pins the exact text of "meta.json" and the errors of reading it, using a fixture that keeps the
// file in a RAM directory. Some tests save metas and compare the whole text; others store
// hand-written text with put_meta and examine what load_metas returns. GoogleTest builds a new
// fixture for each test, so each starts with no file and an empty inventory. The byte spans made
// here only view their text, which must outlive the write.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Bytes that count upwards make a wrong byte order or a misplaced hyphen show in the printed id.
const SegmentId kCountingId(std::array<std::uint8_t, 16>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                                                         12, 13, 14, 15});

class IndexMetaTest : public ::testing::Test {
 protected:
  std::string meta_text() {
    auto bytes = ram_.atomic_read("meta.json");
    EXPECT_TRUE(bytes);
    return std::string(bytes->begin(), bytes->end());
  }
  // ASSERT_TRUE returns from this helper only; after a failed write the calling test still goes
  // on.
  void put_meta(std::string_view text) { ASSERT_TRUE(ram_.atomic_write("meta.json", bytes_of(text))); }

  RamDirectory ram_ = RamDirectory::create();
  SegmentMetaInventory inventory_;
};

TEST_F(IndexMetaTest, NewIndexTextIsExact) {
  ASSERT_TRUE(save_new_metas(Schema(), IndexSettings{}, ram_));
  EXPECT_EQ(meta_text(),
            "{\n"
            "  \"index_settings\": {\n"
            "    \"docstore_compression\": \"lz4\",\n"
            "    \"docstore_blocksize\": 16384\n"
            "  },\n"
            "  \"segments\": [],\n"
            "  \"schema\": [],\n"
            "  \"opstamp\": 0\n"
            "}\n");

  // The members are compression, dedicated thread and block size, in that order. With the thread
  // flag false, its key appears between the other two, and this save replaces the file written
  // above.
  IndexSettings own_thread_off{Compressor::kNone, false, 100};
  ASSERT_TRUE(save_new_metas(Schema(), own_thread_off, ram_));
  EXPECT_EQ(meta_text(),
            "{\n"
            "  \"index_settings\": {\n"
            "    \"docstore_compression\": \"none\",\n"
            "    \"docstore_compress_dedicated_thread\": false,\n"
            "    \"docstore_blocksize\": 100\n"
            "  },\n"
            "  \"segments\": [],\n"
            "  \"schema\": [],\n"
            "  \"opstamp\": 0\n"
            "}\n");
}

// The same id is used twice on purpose: one entry has deletes and the other has none, which covers
// both the object and the null form and shows that entries are not merged by id.
TEST_F(IndexMetaTest, SegmentsAndPayloadRoundTrip) {
  IndexMeta meta;
  meta.segments.push_back(inventory_.track({kCountingId, 10, DeleteMeta{2, 42}, {}}));
  meta.segments.push_back(inventory_.new_segment_meta(kCountingId, 3));
  // The options give only `stored`, so the `"fast": false` in the expected text is a default that
  // the writer spells out.
  auto schema_json = json_read_strict(R"([{"name": "text", "type": "text", "options": {"stored": true}}])");
  ASSERT_TRUE(schema_json);
  auto schema = schema_from_json(*schema_json);
  ASSERT_TRUE(schema) << schema.error().message();
  meta.schema = *schema;
  meta.opstamp = 77;
  // The quotes inside the payload check escaping on the way out and unescaping on the way in.
  meta.payload = "commit \"one\"";
  ASSERT_TRUE(save_metas(meta, ram_));
  EXPECT_EQ(meta_text(),
            "{\n"
            "  \"index_settings\": {\n"
            "    \"docstore_compression\": \"lz4\",\n"
            "    \"docstore_blocksize\": 16384\n"
            "  },\n"
            "  \"segments\": [\n"
            "    {\n"
            "      \"segment_id\": \"00010203-0405-0607-0809-0a0b0c0d0e0f\",\n"
            "      \"max_doc\": 10,\n"
            "      \"deletes\": {\n"
            "        \"num_deleted_docs\": 2,\n"
            "        \"opstamp\": 42\n"
            "      }\n"
            "    },\n"
            "    {\n"
            "      \"segment_id\": \"00010203-0405-0607-0809-0a0b0c0d0e0f\",\n"
            "      \"max_doc\": 3,\n"
            "      \"deletes\": null\n"
            "    }\n"
            "  ],\n"
            "  \"schema\": [\n"
            "    {\n"
            "      \"name\": \"text\",\n"
            "      \"type\": \"text\",\n"
            "      \"options\": {\n"
            "        \"stored\": true,\n"
            "        \"fast\": false\n"
            "      }\n"
            "    }\n"
            "  ],\n"
            "  \"opstamp\": 77,\n"
            "  \"payload\": \"commit \\\"one\\\"\"\n"
            "}\n");

  // A separate inventory is needed for the count at the end, because inventory_ already holds the
  // two segments made above.
  SegmentMetaInventory fresh;
  auto loaded = load_metas(ram_, fresh);
  ASSERT_TRUE(loaded) << loaded.error().display();
  ASSERT_EQ(loaded->segments.size(), 2u);
  EXPECT_EQ(loaded->segments[0].id(), kCountingId);
  EXPECT_EQ(loaded->segments[0].deletes(), (DeleteMeta{2, 42}));
  // Documents still alive: max_doc 10 less 2 deleted.
  EXPECT_EQ(loaded->segments[0].num_docs(), 8u);
  EXPECT_FALSE(loaded->segments[0].include_temp_doc_store()) << "read records untrack it";
  EXPECT_EQ(loaded->segments[1].delete_opstamp(), std::nullopt);
  EXPECT_EQ(loaded->schema, *schema);
  EXPECT_EQ(loaded->opstamp, 77u);
  EXPECT_EQ(loaded->payload, "commit \"one\"");
  EXPECT_EQ(fresh.all().size(), 2u) << "loading registers every segment";
}

TEST_F(IndexMetaTest, ReadingRules) {
  // An accepted text needs only to load; a refused one must be DataCorruption whose reason starts
  // with the given text.
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string reason;  // the JSON reader's reason, for a refusal
  };
  // The form without hyphens and with capital hex digits, for the same sixteen bytes as
  // kCountingId.
  const std::string segment32 =
      R"({"segment_id": "000102030405060708090A0B0C0D0E0F", "max_doc": 1})";
  // Apart from the fault being tested, most refused texts are complete, so no other error can come
  // first. "bad segment id" leaves its reason empty and thereby accepts whatever wording the id
  // parser uses.
  const Case cases[] = {
      {"no index_settings", R"({"segments": [], "schema": [], "opstamp": 3})", true, ""},
      {"keys in any order, unknown ignored",
       R"({"opstamp": 1, "x": {"y": 2}, "schema": [], "segments": [], "payload": null})", true, ""},
      {"simple segment id", R"({"segments": [)" + segment32 + R"(], "schema": [], "opstamp": 1})",
       true, ""},
      {"braced and urn forms",
       R"({"segments": [{"segment_id": "{00010203-0405-0607-0809-0a0b0c0d0e0f}", "max_doc": 1},
                        {"segment_id": "urn:uuid:00010203-0405-0607-0809-0A0B0C0D0E0F", "max_doc": 1}],
           "schema": [], "opstamp": 1})",
       true, ""},
      {"zstd", R"({"index_settings": {"docstore_compression": "zstdx"}, "segments": [], "schema": [], "opstamp": 1})",
       false, "unsupported variant `zstd`, please enable Quarnel's `zstd-compression` feature."},
      {"gzip", R"({"index_settings": {"docstore_compression": "gzip"}, "segments": [], "schema": [], "opstamp": 1})",
       false, "unknown variant `gzip`, expected `none` or `lz4`"},
      {"missing segments", R"({"opstamp": 1})", false, "missing field `segments`"},
      {"missing schema and opstamp", R"({"segments": []})", false, "missing field `schema`"},
      {"missing max_doc", R"({"segments": [{"segment_id": "00010203-0405-0607-0809-0a0b0c0d0e0f"}], "schema": [], "opstamp": 1})",
       false, "missing field `max_doc`"},
      {"schema not an array", R"({"segments": [], "schema": {}, "opstamp": 1})", false,
       "invalid type: map, expected a sequence"},
      {"bad segment id", R"({"segments": [{"segment_id": "xyz", "max_doc": 1}], "schema": [], "opstamp": 1})",
       false, ""},
      {"negative opstamp", R"({"segments": [], "schema": [], "opstamp": -1})", false,
       "invalid value: integer `-1`, expected u64"},
      {"max_doc too large", R"({"segments": [{"segment_id": "00010203-0405-0607-0809-0a0b0c0d0e0f", "max_doc": 4294967296}], "schema": [], "opstamp": 1})",
       false, "invalid value: integer `4294967296`, expected u32"},
      {"more deleted docs than docs",
       R"({"segments": [{"segment_id": "00010203-0405-0607-0809-0a0b0c0d0e0f", "max_doc": 1, "deletes": {"num_deleted_docs": 2, "opstamp": 1}}], "schema": [], "opstamp": 1})",
       false, "There cannot be more deleted docs than there are docs."},
      {"duplicate key", R"({"segments": [], "segments": [], "schema": [], "opstamp": 1})", false,
       "duplicate key `segments`"},
      {"trailing text", R"({"segments": [], "schema": [], "opstamp": 1} x)", false,
       "trailing characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_meta(c.text);
    auto loaded = load_metas(ram_, inventory_);
    // The first case with the wrong outcome ends the whole test, and the trace above tells which
    // one it was.
    ASSERT_EQ(loaded.has_value(), c.ok) << (loaded ? "" : loaded.error().display());
    if (c.ok) continue;
    const auto* corruption = loaded.error().get_if<DataCorruption>();
    ASSERT_NE(corruption, nullptr);
    EXPECT_EQ(corruption->filepath, "meta.json");
    // A prefix match leaves room for a line and column after the reason and for the quoted
    // content.
    EXPECT_TRUE(corruption->comment.starts_with("Meta file cannot be deserialized. JsonError { reason: \"" + c.reason))
        << corruption->comment;
  }
  // The loop checks only that accepted texts load; here the values that absent keys fall back to
  // are compared too.
  put_meta(R"({"segments": [], "schema": [], "opstamp": 3})");
  auto defaults = load_metas(ram_, inventory_);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->index_settings, IndexSettings{});
  EXPECT_EQ(defaults->payload, std::nullopt);

  put_meta(R"({"segments": [)" + segment32 + R"(], "schema": [], "opstamp": 1})");
  auto simple = load_metas(ram_, inventory_);
  ASSERT_TRUE(simple);
  EXPECT_EQ(simple->segments[0].id(), kCountingId);
  // Reading takes several spellings of an id but writing has one, so a load followed by a save
  // normalises the file.
  ASSERT_TRUE(save_metas(*simple, ram_));
  EXPECT_NE(meta_text().find("\"segment_id\": \"00010203-0405-0607-0809-0a0b0c0d0e0f\""),
            std::string::npos)
      << "written back hyphenated";
}

TEST_F(IndexMetaTest, LoadErrorTexts) {
  // Nothing has been stored yet, so this is the read failure, which stays distinct from corrupted
  // content.
  auto missing = load_metas(ram_, inventory_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "Failed to open file for read: 'FileDoesNotExist(\"meta.json\")'");

  // The byte 0xff cannot occur in UTF-8. It sits under an unknown key, which the record reader
  // would ignore, so the error shows that the encoding is checked over the whole text first.
  put_meta("{\"opstamp\": 1, \"x\": \"\xff\"}");
  auto not_utf8 = load_metas(ram_, inventory_);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().display(),
            "Data corrupted: 'Data corruption (in file `\"meta.json\"`): Meta file does not "
            "contain valid utf8 file..'");

  put_meta("{\"segments\": []}\n\tx");
  auto trailing = load_metas(ram_, inventory_);
  ASSERT_FALSE(trailing);
  // The content is quoted in escaped form, with the line feed and tab as `\n` and `\t`, so the
  // message stays on one line.
  EXPECT_EQ(trailing.error().display(),
            "Data corrupted: 'Data corruption (in file `\"meta.json\"`): Meta file cannot be "
            "deserialized. JsonError { reason: \"trailing characters\", line: 2, column: 2 }. "
            "Content: \"{\\\"segments\\\": []}\\n\\tx\".'");
}

}  // namespace
}  // namespace quarnel
