// The store's writes through a real storage file's log: the entries read back from the log
// are the ones the store hands to its storage seam (as a recording seam sees them), and the
// file's lock keeps a second store off the path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/util/temp_dir.h"
#include "src/vector/store/test_recorders.h"
#include "src/vorb/store/persistence.h"
#include "src/vorb/store/store_storage.h"
#include "src/vorb/wal.h"

namespace vorbix {
namespace {

using store_testing::DeleteNodeEntry;
using store_testing::InsertNodeEntry;
using store_testing::InsertNodeWithTextEntry;
using store_testing::LogEntry;

// set a, set b, a metadata-only update of a, then one delete of a, b and an unknown id; then
// three sets whose texts were indexed: one the metadata holds, one it lacks, one it differs from.
void write_sequence(VectorStore& store) {
  const std::vector<float> a{1.0f, -2.5f, 0.0f}, b{0.25f, 3.0f, -0.0f};
  ASSERT_TRUE(store.set("a", a, util::Json{{"k", 1}}));
  ASSERT_TRUE(store.set("b", b, util::Json::object()));
  ASSERT_TRUE(store.update("a", std::nullopt, util::Json{{"k", 2}, {"s", "é"}}));
  const std::vector<std::string> gone{"a", "nobody", "b"};
  ASSERT_EQ(store.delete_batch(gone).value(), 2u);
  ASSERT_TRUE(store.set("c", a, util::Json{{"text", "oat milk"}}, "oat milk"));
  ASSERT_TRUE(store.set("d", b, util::Json::object(), "rye bread"));
  ASSERT_TRUE(store.set("e", a, util::Json{{"text", "old"}}, "new"));
}

std::vector<LogEntry> read_back(vorb::VorbFile& file) {
  std::vector<LogEntry> out;
  const std::vector<vorb::WalEntry> entries = file.pending_wal_entries().value();
  for (const vorb::WalEntry& entry : entries) {
    EXPECT_TRUE(entry.verify());
    switch (entry.header.entry_type) {
      case vorb::WalEntryType::InsertNode: {
        vorb::WalInsertData d = vorb::parse_wal_insert(entry.data).value();
        std::string json;
        if (d.metadata) json.assign(d.metadata->begin(), d.metadata->end());
        InsertNodeEntry node{d.id, d.vector, json};
        if (d.with_text) {
          out.push_back(InsertNodeWithTextEntry{std::move(node), d.text});
        } else {
          out.push_back(std::move(node));
        }
        break;
      }
      case vorb::WalEntryType::DeleteNode:
        out.push_back(DeleteNodeEntry{vorb::parse_wal_delete(entry.data).value().id});
        break;
      default:
        ADD_FAILURE() << "unexpected entry type";
    }
  }
  return out;
}

TEST(RealLogTest, LoggedEntriesMatchWhatTheStoreHandsItsSeam) {
  store_testing::RecordedStore fake;
  write_sequence(fake.store);

  util::TempDir dir;
  const std::string path = dir.file("db");
  VectorStore real = open_store(path).value();
  write_sequence(real);
  VorbStorage* storage = vorb_storage(real);
  ASSERT_NE(storage, nullptr);

  const std::vector<LogEntry> logged = read_back(storage->file());
  EXPECT_EQ(logged.size(), 8u);
  EXPECT_EQ(logged, fake.log->entries);
  EXPECT_EQ(logged[5], LogEntry(InsertNodeWithTextEntry{
                           {"c", {1.0f, -2.5f, 0.0f}, R"({"text":"oat milk"})"}, std::nullopt}));
  EXPECT_EQ(logged[6],
            LogEntry(InsertNodeWithTextEntry{{"d", {0.25f, 3.0f, -0.0f}, "{}"}, "rye bread"}));
  EXPECT_EQ(logged[7], LogEntry(InsertNodeWithTextEntry{
                           {"e", {1.0f, -2.5f, 0.0f}, R"({"text":"old"})"}, "new"}));

  auto second = open_store(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), vorb::kOpenInThisProcessMessage);
}

}  // namespace
}  // namespace vorbix
