// The engine-backed text index: schema and settings, commit and reopen, the writer lock, the
// writer budget, and the search table.
#include "src/text/engine_text_index.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "src/util/fs.h"
#include "src/util/json.h"
#include "src/util/temp_dir.h"

namespace vorbix::text {
namespace {

using Hits = std::vector<TextHit>;

// Keeps the order and any repeats of the hits, so comparing the result with a list checks the
// ranking and a doubled id as well as membership.
std::vector<std::string> ids_of(const Hits& hits) {
  std::vector<std::string> ids;
  for (const TextHit& hit : hits) ids.push_back(hit.id);
  return ids;
}

// Budgets are in megabytes. The default of 50 is well above the 15,000,000 bytes that one worker
// needs, so tests that don't care about the budget get a working writer.
std::unique_ptr<EngineTextIndex> in_memory(uint64_t mb = 50) {
  auto index = EngineTextIndex::open_in_memory_with_config(TextSearchConfig{mb});
  EXPECT_TRUE(index.has_value()) << index.error().message();
  return std::move(*index);
}

// Opens the index already in the folder or creates one. The caller must have dropped any earlier
// index on the same folder, since that one holds the writer lock for its whole life.
std::unique_ptr<EngineTextIndex> in_folder(const std::string& dir) {
  auto index =
      EngineTextIndex::open_with_config(dir, TextSearchConfig{}, util::default_file_system_ptr());
  EXPECT_TRUE(index.has_value()) << index.error().message();
  return std::move(*index);
}

// A failed search is recorded as a test failure and then becomes an empty list, so a test that
// expects no hits can't pass because of an error.
Hits search(const EngineTextIndex& index, std::string_view query, uint64_t limit = 10) {
  auto hits = index.search(query, limit);
  EXPECT_TRUE(hits.has_value()) << hits.error().message();
  return hits.value_or(Hits{});
}

TEST(EngineTextIndexTest, SchemaAndNewIndexSettings) {
  const quarnel::Schema schema = EngineTextIndex::create_schema();
  ASSERT_EQ(schema.num_fields(), 2u);
  EXPECT_EQ(schema.get_field_name(quarnel::Field(0)), "id");
  EXPECT_EQ(schema.get_field_name(quarnel::Field(1)), "text");

  // Neither "nested" nor "text_index" exists yet, so the open has to create the missing parent
  // too.
  util::TempDir tmp;
  const std::string dir = tmp.file("nested/text_index");
  auto index = in_folder(dir);
  const auto meta = util::default_file_system().read_file(dir + "/meta.json");
  ASSERT_TRUE(meta.has_value());
  const util::Json json = util::Json::parse(std::string(meta->begin(), meta->end()));
  EXPECT_EQ(json["index_settings"]["docstore_compression"], "lz4");
  // Accepts the key either missing or true; only an explicit false fails.
  EXPECT_EQ(json["index_settings"].value("docstore_compress_dedicated_thread", true), true);
  EXPECT_EQ(json["index_settings"]["docstore_blocksize"], 16384);
  // Opstamp 0 with no segments shows that "meta.json" is written when the index is created, before
  // any commit.
  EXPECT_EQ(json["opstamp"], 0);
  EXPECT_TRUE(json["segments"].empty());
  const util::Json& fields = json["schema"];
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0]["name"], "id");
  EXPECT_EQ(fields[0]["type"], "text");
  EXPECT_EQ(fields[0]["options"]["indexing"]["tokenizer"], "raw");
  EXPECT_EQ(fields[0]["options"]["indexing"]["record"], "basic");
  EXPECT_EQ(fields[0]["options"]["indexing"]["fieldnorms"], true);
  EXPECT_EQ(fields[0]["options"]["stored"], true);
  EXPECT_EQ(fields[0]["options"]["fast"], false);
  EXPECT_EQ(fields[1]["name"], "text");
  EXPECT_EQ(fields[1]["options"]["indexing"]["tokenizer"], "default");
  EXPECT_EQ(fields[1]["options"]["indexing"]["record"], "position");
  EXPECT_EQ(fields[1]["options"]["stored"], false);
}

// Both documents contain "words", so finding only "a" after the reopen shows that "b", queued
// after the commit, was dropped. The inner block matters: it destroys the first index, which
// releases the writer lock the reopen needs.
TEST(EngineTextIndexTest, ReopenKeepsCommittedAndLosesUncommittedDocuments) {
  util::TempDir tmp;
  const std::string dir = tmp.file("text_index");
  {
    auto index = in_folder(dir);
    ASSERT_TRUE(index->index_document("a", "kept words"));
    EXPECT_TRUE(search(*index, "kept").empty()) << "nothing is searchable before a commit";
    ASSERT_TRUE(index->commit());
    ASSERT_TRUE(index->index_document("b", "lost words"));
  }
  auto reopened = in_folder(dir);
  EXPECT_EQ(ids_of(search(*reopened, "words")), std::vector<std::string>{"a"});
}

// Both indexes are alive at once here, unlike in the reopen test, so the second open meets a held
// lock. The first must still index, commit and search afterwards.
TEST(EngineTextIndexTest, SecondWriterOnAFolderFailsWhileTheFirstStaysUsable) {
  util::TempDir tmp;
  const std::string dir = tmp.file("text_index");
  auto first = in_folder(dir);
  auto second =
      EngineTextIndex::open_with_config(dir, TextSearchConfig{}, util::default_file_system_ptr());
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().message().find("Failed to acquire index lock. If you are using a "
                                          "regular directory"),
            std::string::npos)
      << second.error().message();
  ASSERT_TRUE(first->index_document("a", "still here"));
  ASSERT_TRUE(first->commit());
  EXPECT_EQ(ids_of(search(*first, "here")), std::vector<std::string>{"a"});
}

// The worker count is limited by both the processor count and the budget, at 15,000,000 bytes or
// more each. With 50 MB, 16 processors give 50,000,000 / 15,000,000 = 3 workers, while 2
// processors give 2.
TEST(EngineTextIndexTest, WriterBudgetDecidesTheWorkers) {
  struct Case {
    uint64_t mb;
    std::size_t parallelism;
    std::size_t workers;  // 0: refused
    // A part of the expected message; left empty and not looked at when the open succeeds.
    const char* error;
  };
  // The last case guards the conversion to bytes: 18,446,744,073,710 MB wrapped to 64 bits would
  // be just 448,384 bytes and be refused as too small, so expecting "cannot exceed" shows the
  // overflow is caught. The largest 64-bit value can't show this, because even wrapped it stays
  // far above the limit.
  const Case cases[] = {
      {14, 4, 0, "The memory arena in bytes per thread needs to be at least 15000000."},
      {15, 8, 1, ""},
      {50, 1, 1, ""},
      {50, 2, 2, ""},
      {50, 16, 3, ""},
      {18'446'744'073'709'551'615ull, 4, 0,
       "The memory arena in bytes per thread cannot exceed 4293967295"},
      // The smallest budget in megabytes whose bytes no longer fit in 64 bits.
      {18'446'744'073'710ull, 4, 0, "The memory arena in bytes per thread cannot exceed 4293967295"},
  };
  util::TempDir tmp;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mb);
    const TextSearchConfig config{c.mb};
    auto memory = EngineTextIndex::open_in_memory_with_config(config, c.parallelism);
    // A fresh folder for each case, so every open creates its index and meets nothing left by an
    // earlier case.
    auto folder = EngineTextIndex::open_with_config(tmp.file("f" + std::to_string(n++)), config,
                                                    util::default_file_system_ptr(), c.parallelism);
    // Pointers let one loop check both results in place; they hold unique_ptrs and can't be copied
    // into a list.
    for (auto* opened : {&memory, &folder}) {
      if (c.workers == 0) {
        ASSERT_FALSE(opened->has_value());
        EXPECT_NE(opened->error().message().find(c.error), std::string::npos)
            << opened->error().message();
      } else {
        ASSERT_TRUE(opened->has_value()) << opened->error().message();
        EXPECT_EQ((**opened)->writer_options().num_worker_threads, c.workers);
      }
    }
  }
}

// The refusal comes after the index was created, as "meta.json" is already there. The folder must
// stay usable: the second open, with the default budget, would fail if the refused one still held
// the lock.
TEST(EngineTextIndexTest, BudgetFailureReleasesTheLock) {
  util::TempDir tmp;
  const std::string dir = tmp.file("text_index");
  auto refused =
      EngineTextIndex::open_with_config(dir, TextSearchConfig{14}, util::default_file_system_ptr());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(util::default_file_system().exists(dir + "/meta.json").value_or(false));
  auto index = in_folder(dir);
  EXPECT_NE(index, nullptr);
}

// The table shows that terms match whole and without regard to case ("WORLD" finds "a", "hell"
// finds nothing) and that several words match documents holding any of them. "both" comes before
// "one" because it holds two of the query's terms. "obsolete" occurs only in the first version of
// "old", so its empty result proves the deletion.
TEST(EngineTextIndexTest, SearchTable) {
  auto index = in_memory();
  ASSERT_TRUE(index->index_document("a", "Hello World"));
  ASSERT_TRUE(index->index_document("both", "apple banana"));
  ASSERT_TRUE(index->index_document("one", "apple cherry"));
  ASSERT_TRUE(index->index_document("old", "obsolete wording"));
  ASSERT_TRUE(index->commit());
  // Re-indexing: the old text goes, the new one is found once.
  index->delete_document("old");
  // Must follow the deletion: changes apply in the order queued, so a deletion queued after it
  // would remove the new version as well.
  ASSERT_TRUE(index->index_document("old", "fresh wording"));
  // Deleting an id that was never indexed is no error and must not disturb the commit.
  index->delete_document("absent");
  ASSERT_TRUE(index->commit());

  struct Case {
    const char* query;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"hello", {"a"}},
      {"WORLD", {"a"}},
      {"hell", {}},
      {"obsolete", {}},
      {"fresh", {"old"}},
      {"wording", {"old"}},
      {"apple banana", {"both", "one"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Hits hits = search(*index, c.query);
    EXPECT_EQ(ids_of(hits), c.ids);
    for (const TextHit& hit : hits) EXPECT_GT(hit.score, 0.0f);
  }
  // Limit 1 of several matches: the best one.
  EXPECT_EQ(ids_of(search(*index, "apple banana", 1)), std::vector<std::string>{"both"});
}

// "\xC2\xA0" is the no-break space and "\xE3\x80\x80" the ideographic space, so trimming only
// ASCII white space would fail here. A document is committed first so that the empty results don't
// come from an empty index.
TEST(EngineTextIndexTest, BlankQueriesGiveNothingEvenWithLimitZero) {
  auto index = in_memory();
  ASSERT_TRUE(index->index_document("a", "word"));
  ASSERT_TRUE(index->commit());
  for (const char* query : {"", "   ", "\t", "\xC2\xA0", " \xE3\x80\x80\n"}) {
    SCOPED_TRACE(query);
    EXPECT_TRUE(search(*index, query, 0).empty());
  }
  EXPECT_FALSE(is_blank_query("\xC2"));  // not UTF-8: content, left to the parser
}

// No document is needed, since these queries fail while being parsed. Messages are compared whole,
// so a doubled "Invalid query: " prefix fails the test; queries made only of exclusions are the
// risk, as the parser's own text already starts with it.
TEST(EngineTextIndexTest, ParserErrorsAreInvalidQueriesSaidOnce) {
  auto index = in_memory();
  // Every parser error the store's schema can reach.
  const std::pair<const char*, const char*> cases[] = {
      {"(", "Invalid query: Syntax Error: ("},
      {"-apple", "Invalid query: Only excluding terms given"},
      {"NOT apple", "Invalid query: Only excluding terms given"},
      {"-apple -pear", "Invalid query: Only excluding terms given"},
      {"title:x", "Invalid query: Field does not exist: 'title'"},
      {"text:*", "Invalid query: Unsupported query: Exists queries are not supported."},
      {"text:[a TO b-c]",
       "Invalid query: Unsupported query: Range query boundary cannot have multiple tokens: "
       "\"b-c\" [Term(field=1, type=Str, \"b\"), Term(field=1, type=Str, \"c\")]."},
      {"'apple'*",
       "Invalid query: The phrase '\"apple\"' does not produce at least two terms using the "
       "tokenizer '\"default\"'"},
  };
  for (const auto& [query, message] : cases) {
    auto hits = index->search(query, 10);
    ASSERT_FALSE(hits.has_value()) << query;
    EXPECT_EQ(hits.error().message(), message);
  }
}

TEST(EngineTextIndexTest, UncommittedChangesUntilASuccessfulCommit) {
  util::TempDir tmp;
  const std::string dir = tmp.file("text_index");
  auto index = in_folder(dir);
  EXPECT_FALSE(index->has_uncommitted_changes());
  // No document has this id, yet the deletion counts as a change until it is committed.
  index->delete_document("x");
  EXPECT_TRUE(index->has_uncommitted_changes());
  ASSERT_TRUE(index->commit());
  EXPECT_FALSE(index->has_uncommitted_changes());
  // Nothing queued: no commit at all, so "meta.json" stays as it is.
  const auto before = util::default_file_system().read_file(dir + "/meta.json").value();
  // Must succeed without rewriting the file, which is compared byte for byte with the copy read
  // before.
  ASSERT_TRUE(index->commit());
  EXPECT_EQ(util::default_file_system().read_file(dir + "/meta.json").value(), before);
  ASSERT_TRUE(index->index_document("a", "text"));
  EXPECT_TRUE(index->has_uncommitted_changes());
}

}  // namespace
}  // namespace vorbix::text
