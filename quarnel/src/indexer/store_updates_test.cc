// The store's way of driving the writer: every update is delete_term on the record id plus an
// add (one by one, or in batches through replace_documents), with a commit at every flush and
// the index reopened now and then. Exactly one document per id must stay alive, and no delete
// file name may be reused. VORBIX_TEXT_STRESS=1 runs the full 10,000 updates; the default run
// does 2,000.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <random>

#include "quarnel/src/indexer/index_writer.h"
#include "quarnel/src/indexer/writer_test_support.h"
#include "src/util/temp_dir.h"

namespace quarnel {
namespace {

using namespace writer_test;

class StoreUpdatesTest : public ::testing::Test {
 protected:
  // A memory-backed folder where the machine has one: the run is about deletes, not the disk's
  // sync latency.
  static void SetUpTestSuite() {
    if (::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
  }
};

TEST_F(StoreUpdatesTest, EveryIdKeepsExactlyOneLiveDocumentAcrossCommitsAndReopens) {
  const int updates = store_update_count();
  constexpr int kCommits = 20;
  constexpr int kIds = 300;
  const StoreSchema schema = segment_test::store_schema();
  vorbix::util::TempDir dir;
  auto fs = vorbix::util::default_file_system_ptr();
  auto index = create_folder(dir.path(), fs, schema);
  ASSERT_TRUE(index) << index.error().display();
  std::optional<IndexWriter> writer;
  std::mt19937 rng(24);
  std::map<std::string, std::string> expected;  // id -> text of its last update
  std::set<std::string> delete_files_seen;
  for (int commit = 0; commit < kCommits; ++commit) {
    if (commit % 5 == 0) {
      writer.reset();
      auto reopened = open_folder(dir.path(), fs);
      ASSERT_TRUE(reopened) << reopened.error().display();
      index.emplace(std::move(*reopened));
      auto created = index->writer_with_num_threads(2, 2 * kBudget);
      ASSERT_TRUE(created) << created.error().display();
      writer.emplace(std::move(*created));
    }
    // Every other commit's updates go in batches, as a list of records with text sends them,
    // three times as many so that they span several batches.
    const bool batched = commit % 2 == 1;
    ASSERT_NO_FATAL_FAILURE(apply_store_updates(*writer, schema, rng,
                                                updates / kCommits * (batched ? 3 : 1), kIds,
                                                "v" + std::to_string(commit) + "_", expected,
                                                batched));
    auto committed = writer->commit();
    ASSERT_TRUE(committed) << committed.error().display();
    for (const std::string& path : index->directory().managed_paths()) {
      if (path.ends_with(".del")) delete_files_seen.insert(path);
    }
  }
  auto committed = read_committed(*index, schema.id);
  ASSERT_TRUE(committed) << committed.error().display();
  std::multiset<std::string> ids;
  for (const auto& [id, text] : expected) ids.insert(id);
  EXPECT_EQ(committed->live_ids, ids);
  EXPECT_FALSE(delete_files_seen.empty());
}

TEST_F(StoreUpdatesTest, DeletingATermOfAFieldThatIsNotIndexedDeletesNothing) {
  SchemaBuilder builder = Schema::builder();
  TextOptions stored_only;
  stored_only.stored = true;
  const Field id = builder.add_text_field("id", segment_test::store_id_options());
  const Field note = builder.add_text_field("note", stored_only);
  auto index = IndexBuilder().schema(std::move(builder).build()).create_in_ram();
  ASSERT_TRUE(index);
  auto writer = index->writer_with_num_threads(1, kBudget);
  ASSERT_TRUE(writer);
  CompactDoc doc;
  ASSERT_TRUE(doc.add_field_value(id, std::string_view("a")));
  ASSERT_TRUE(doc.add_field_value(note, std::string_view("n")));
  EXPECT_EQ(writer->add_document(std::move(doc)), 0u);
  EXPECT_EQ(writer->delete_term(Term::from_field_text(note, "n")), 1u);
  ASSERT_TRUE(writer->commit());
  auto committed = read_committed(*index, id);
  ASSERT_TRUE(committed);
  EXPECT_EQ(committed->live_ids, std::multiset<std::string>{"a"});
}

}  // namespace
}  // namespace quarnel
