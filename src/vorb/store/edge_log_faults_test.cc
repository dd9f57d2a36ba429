// Edge writes of a store on a path whose log append or sync fails: the call
// reports the failure, and what memory holds afterwards is what a reopened
// store holds (no edge reported as not added comes back, no edge reported as
// not removed goes missing). Faults come through the file-system seam.
// Single-threaded.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "src/util/fault_fs.h"
#include "src/util/temp_dir.h"
#include "src/vorb/store/persistence.h"
#include "src/vorb/store/test_support.h"

namespace vorbix {
namespace {

using util::FaultRule;
using util::FsOp;
using Triple = std::tuple<std::string, std::string, std::string>;

Edge E(std::string from, std::string to) {
  return Edge{std::move(from), std::move(to), "t", 1.0f, std::nullopt};
}

std::set<Triple> edges_of(const VectorStore& store) {
  std::set<Triple> out;
  for (const std::string& id : store.node_ids()) {
    for (const Edge& e : store.get_edges(id, EdgeDirection::Outgoing)) {
      out.emplace(e.from_id, e.to_id, e.edge_type);
    }
  }
  return out;
}

struct Case {
  const char* label;
  FaultRule fault;
  // The failing call; it must report an error.
  std::function<bool(VectorStore&)> write;
  std::set<Triple> expected;  // the edges after the failure, in memory and reopened
};

TEST(EdgeLogFaultsTest, FailedEdgeWritesAgreeWithTheReopenedStore) {
  // Every case starts from a -> b and a -> c, logged and synced.
  const std::set<Triple> base = {{"a", "b", "t"}, {"a", "c", "t"}};
  const std::vector<Case> cases = {
      {"add_edge sync", FaultRule::once(FsOp::kDataSync, EIO).on_path(".wal"),
       [](VectorStore& s) { return s.add_edge("x", "y", "t", 1.0f, std::nullopt).has_value(); },
       base},
      {"add_edges second append", FaultRule::once(FsOp::kWrite, ENOSPC, 2).on_path(".wal"),
       [](VectorStore& s) {
         return s.add_edges({E("p", "q"), E("q", "r"), E("r", "p")}).has_value();
       },
       base},
      {"add_edges final sync", FaultRule::once(FsOp::kDataSync, EIO).on_path(".wal"),
       [](VectorStore& s) {
         return s.add_edges({E("p", "q"), E("q", "r")}).has_value();
       },
       base},
      {"remove_edge sync", FaultRule::once(FsOp::kDataSync, EIO).on_path(".wal"),
       [](VectorStore& s) { return s.remove_edge("a", "b", "t").has_value(); }, base},
      {"remove_edge append", FaultRule::once(FsOp::kWrite, ENOSPC).on_path(".wal"),
       [](VectorStore& s) { return s.remove_edge("a", "c", "t").has_value(); }, base},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    util::TempDir dir;
    const std::string path = dir.file("db");
    util::FaultFileSystem fs;
    const PersistEnv env{persist_testing::borrow(fs)};
    {
      VectorStore store = open_store(path, env).value();
      ASSERT_TRUE(store.add_edges({E("a", "b"), E("a", "c")}));
      fs.add_fault(c.fault);
      EXPECT_FALSE(c.write(store)) << "the failure is reported";
      EXPECT_EQ(edges_of(store), c.expected) << "in memory";
      EXPECT_EQ(store.edge_count(), c.expected.size());
    }  // dropped without a flush
    fs.clear_faults();
    VectorStore again = open_store(path, env).value();
    EXPECT_EQ(edges_of(again), c.expected) << "reopened";
    EXPECT_EQ(again.edge_count(), c.expected.size());
  }
}

TEST(EdgeLogFaultsTest, WritesAfterARolledBackAppendReachTheLog) {
  util::TempDir dir;
  const std::string path = dir.file("db");
  util::FaultFileSystem fs;
  const PersistEnv env{persist_testing::borrow(fs)};
  {
    VectorStore store = open_store(path, env).value();
    ASSERT_TRUE(store.add_edge("a", "b", "t", 1.0f, std::nullopt));
    fs.add_fault(FaultRule::once(FsOp::kWrite, ENOSPC).on_path(".wal"));
    ASSERT_FALSE(store.add_edge("a", "c", "t", 1.0f, std::nullopt));
    // The log was cut back to the last whole entry, so the next ones follow
    // it and read back.
    ASSERT_TRUE(store.add_edge("a", "d", "t", 2.0f, util::Json{{"k", 1}}));
    ASSERT_TRUE(store.remove_edge("a", "b", "t").value());
  }
  VectorStore again = open_store(path, env).value();
  EXPECT_EQ(edges_of(again), (std::set<Triple>{{"a", "d", "t"}}));
  const std::optional<Edge> d = again.get_edge("a", "d", "t");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->weight, 2.0f);
  EXPECT_EQ(d->metadata, (util::Json{{"k", 1}}));
}

}  // namespace
}  // namespace vorbix
