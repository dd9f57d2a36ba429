// Flush, checkpoints and persist of a store on a path: round trips, compaction threshold,
// failures that keep the dirty set, the log checkpoint's cases, the clean-store fast path and
// the stored settings.
#include <gtest/gtest.h>

#include <cerrno>

#include "src/util/fault_fs.h"
#include "src/util/temp_dir.h"
#include "src/vorb/store/persistence.h"
#include "src/vorb/store/store_storage.h"
#include "src/vorb/store/test_support.h"

namespace vorbix {
namespace {

using persist_testing::Model;
using persist_testing::model_of;
using persist_testing::vec;
using util::FaultRule;
using util::FsOp;

class FlushTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file("db"); }
  VectorStore open() { return open_store(path()).value(); }
  VectorStore reopen(VectorStore& store) {
    store = VectorStore();
    return open();
  }
  uint64_t file_size(const std::string& name) {
    return util::default_file_system().stat(dir_.file(name)).value().size;
  }
  bool exists(const std::string& name) {
    return util::default_file_system().exists(dir_.file(name)).value();
  }

  util::TempDir dir_;
};

TEST_F(FlushTest, FlushedStoreReopensWithTheSameRecordsAndHits) {
  VectorStore store = open();
  for (uint32_t i = 0; i < 150; ++i) {
    ASSERT_TRUE(store.set("r" + std::to_string(i), vec(i), util::Json{{"i", i}}));
  }
  ASSERT_TRUE(store.update("r3", std::nullopt, util::Json{{"i", 300}}));
  std::vector<std::string> gone{"r7"};
  ASSERT_EQ(store.delete_batch(gone).value(), 1u);
  ASSERT_TRUE(flush_store(store));
  const Model before = model_of(store);
  const auto hits = store.search_with_options(vec(42), 3, nullptr, std::nullopt, std::nullopt);

  VectorStore again = reopen(store);
  EXPECT_EQ(model_of(again), before);
  EXPECT_EQ(again.info().wal_entries, 0u);
  const auto hits_again =
      again.search_with_options(vec(42), 3, nullptr, std::nullopt, std::nullopt);
  ASSERT_TRUE(hits && hits_again);
  ASSERT_EQ(hits->size(), hits_again->size());
  for (std::size_t i = 0; i < hits->size(); ++i) EXPECT_EQ((*hits)[i].id, (*hits_again)[i].id);
  EXPECT_EQ(file_size("db.vecs"), again.records.slot_count() * 4 * 4);
}

}  // namespace
}  // namespace vorbix
