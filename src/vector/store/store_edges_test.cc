// Tests of the store's edge operations: the answers without an edge store,
// what the wrappers add to the edge store, and the order of log entries,
// syncs and in-memory changes (with the recording storage file).
// Single-threaded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/vector/store/store_parts.h"
#include "src/vector/store/test_recorders.h"
#include "src/vector/store/vector_store.h"

namespace vorbix {
namespace {

using store_testing::DeleteEdgeEntry;
using store_testing::InsertEdgeEntry;
using store_testing::LogEntry;
using store_testing::RecordedStore;
using util::Json;

// Builds an edge with the type "x" and weight 1 unless told otherwise; the expected log entries
// and the lookups below rely on these defaults.
Edge store_edge(std::string from, std::string to, std::string type = "x", float weight = 1.0f,
       std::optional<Json> metadata = std::nullopt) {
  return Edge{std::move(from), std::move(to), std::move(type), weight, std::move(metadata)};
}

TEST(StoreEdgesTest, AnswersWithoutAnEdgeStore) {
  VectorStore store = VectorStoreOptions::build({}).value();
  // Unsorted and with a repeated id, so that an expand that sorted or removed duplicates would be
  // noticed.
  const std::vector<std::string> ids = {"b", "a", "b"};
  EXPECT_TRUE(store.get_edges("a", EdgeDirection::Both).empty());
  EXPECT_TRUE(store.neighbors("a", EdgeDirection::Outgoing).empty());
  EXPECT_EQ(store.node_degree("a", EdgeDirection::Both), 0u);
  EXPECT_TRUE(store.node_ids().empty());
  EXPECT_TRUE(store.edge_types().empty());
  EXPECT_EQ(store.edge_count(), 0u);
  EXPECT_FALSE(store.get_edge("a", "b", "x").has_value());
  EXPECT_TRUE(store.traverse("a", EdgeDirection::Outgoing, 3).empty());
  EXPECT_TRUE(store.traverse_edges("a", EdgeDirection::Outgoing, 3).empty());
  EXPECT_EQ(store.expand(ids, EdgeDirection::Outgoing), ids) << "unchanged, duplicates kept";
  // Depth 0 allows no step at all, so only the rule that a node reaches itself can make this true.
  EXPECT_TRUE(store.has_path("a", "a", EdgeDirection::Outgoing, 0));
  EXPECT_FALSE(store.has_path("a", "b", EdgeDirection::Outgoing, 10));
  EXPECT_EQ(store.shortest_path("a", "a", EdgeDirection::Outgoing, 0),
            (std::vector<std::string>{"a"}));
  EXPECT_FALSE(store.shortest_path("a", "b", EdgeDirection::Outgoing, 10).has_value());
  const Subgraph sub = store.subgraph("a", 2, EdgeDirection::Both);
  EXPECT_EQ(sub.node_ids, (std::vector<std::string>{"a"}));
  EXPECT_TRUE(sub.edges.empty());
  auto removed = store.remove_edge("a", "b", "x");
  // Two checks, because the result holds a bool: the call succeeds, and its answer is that nothing
  // was removed.
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  // An empty list makes nothing either.
  EXPECT_EQ(store.add_edges({}).value(), 0u);
  // Checked last, after the queries, the removal and the empty list, so it shows that none of them
  // made the edge store.
  EXPECT_FALSE(store.parts().edge_store.has_value());
}

TEST(StoreEdgesTest, WritesReachTheEdgeStore) {
  VectorStore store = VectorStoreOptions::build({}).value();
  ASSERT_TRUE(store.add_edge("a", "b", "x", 1.0f, Json{{"since", 2020}}));
  ASSERT_TRUE(store.add_edge("a", "c", "x", 1.0f, std::nullopt));
  // Repeats the ids and type of the first edge with another weight and no metadata. It updates
  // that edge, so three writes leave two edges.
  ASSERT_TRUE(store.add_edge("a", "b", "x", 2.0f, std::nullopt));
  const std::vector<Edge> out = store.get_edges("a", EdgeDirection::Outgoing);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], store_edge("a", "b", "x", 2.0f)) << "the update keeps the first position";
  EXPECT_EQ(store.edge_count(), 2u);

  VectorStore batch = VectorStoreOptions::build({}).value();
  // The second a-b is an update of the first within the same list, so three edges count as 2.
  EXPECT_EQ(batch.add_edges({store_edge("a", "b"), store_edge("a", "b"), store_edge("a", "c")}).value(), 2u);
  // A return of 0 does not mean that nothing happened: the weight of a-b is now 5, as the next
  // line checks.
  EXPECT_EQ(batch.add_edges({store_edge("a", "b", "x", 5.0f)}).value(), 0u) << "existing edges not counted";
  EXPECT_EQ(batch.get_edge("a", "b", "x")->weight, 5.0f);

  // Self-loop through the wrappers, and deleting its record.
  ASSERT_TRUE(batch.add_edge("s", "s", "x", 1.0f, std::nullopt));
  // With both directions a self-loop is one edge and counts once in the degree, but neighbors
  // lists its node twice, once as the target and once as the source.
  EXPECT_EQ(batch.get_edges("s", EdgeDirection::Both).size(), 1u);
  EXPECT_EQ(batch.node_degree("s", EdgeDirection::Both), 1u);
  EXPECT_EQ(batch.neighbors("s", EdgeDirection::Both), (std::vector<std::string>{"s", "s"}));
  // The edges so far were written without any records. This one is made so that delete_batch has a
  // record to delete, and its edge must go with it.
  ASSERT_TRUE(batch.set("s", std::vector<float>{1, 0}, Json::object()));
  const uint64_t before = batch.edge_count();
  ASSERT_EQ(batch.delete_batch(std::vector<std::string>{"s"}).value(), 1u);
  // The count falls from 3 (a-b, a-c, s-s) to 2: the self-loop is removed once, although the
  // deleted record is at both of its ends.
  EXPECT_EQ(batch.edge_count(), before - 1);

  EXPECT_TRUE(batch.has_path("a", "c", EdgeDirection::Outgoing, 1));
  // The only edge between the two is a to c, so a path from c exists only when it is followed
  // backwards.
  EXPECT_EQ(batch.shortest_path("c", "a", EdgeDirection::Incoming, 1),
            (std::vector<std::string>{"c", "a"}));
}

TEST(StoreEdgesLogTest, AddLogsAndSyncsBeforeApplying) {
  RecordedStore s;
  // The metadata is expected in the log as compact JSON text, without spaces.
  ASSERT_TRUE(s.store.add_edge("a", "b", "knows", 0.5f, Json{{"k", 1}}));
  EXPECT_EQ(s.log->entries, (std::vector<LogEntry>{InsertEdgeEntry{"a", "b", "knows", 0.5f,
                                                                   std::string("{\"k\":1}")}}));
  EXPECT_EQ(s.log->syncs, 1u);

  // A failed sync: the edge is not applied and its entry is cut back out.
  s.log->fail_sync_at = s.log->syncs_attempted + 1;
  // The failure points are absolute attempt numbers, so the attempts so far plus one means the
  // next sync. The append before it succeeds, which leaves an entry for the rollback to cut.
  auto failed = s.store.add_edge("a", "c", "knows", 1.0f, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Input/output error");
  EXPECT_FALSE(s.store.get_edge("a", "c", "knows").has_value());
  // The one entry left is that of a-b; the entry of a-c was appended and then cut. The log's own
  // count has to go back as well.
  EXPECT_EQ(s.log->entries.size(), 1u);
  EXPECT_EQ(s.log->wal_len, 1u);

  // A failed append: nothing applied either.
  s.log->fail_append_at = s.log->appends_attempted + 1;
  ASSERT_FALSE(s.store.add_edge("a", "d", "knows", 1.0f, std::nullopt));
  EXPECT_FALSE(s.store.get_edge("a", "d", "knows").has_value());
  EXPECT_EQ(s.store.edge_count(), 1u);
}

TEST(StoreEdgesLogTest, AddEdgesIsAllOrNothing) {
  RecordedStore s;
  // The entries are expected in the order of the list, with absent metadata logged as none rather
  // than as an empty text.
  ASSERT_EQ(s.store.add_edges({store_edge("a", "b"), store_edge("b", "c", "y", 2.0f, Json::array({1}))}).value(),
            2u);
  EXPECT_EQ(s.log->entries,
            (std::vector<LogEntry>{InsertEdgeEntry{"a", "b", "x", 1.0f, std::nullopt},
                                   InsertEdgeEntry{"b", "c", "y", 2.0f, std::string("[1]")}}));
  EXPECT_EQ(s.log->syncs, 1u) << "one sync for the list";

  struct Case {
    const char* label;
    uint64_t fail_append;  // 1-based within the call; 0 none
    bool fail_sync;
  };
  // With two appends attempted so far, the first case fails the fourth: p-q is logged, q-r fails,
  // and p-q is cut out again. In the second case no entry gets in, and in the last all three are
  // logged before the sync fails.
  for (const Case c : {Case{"second append", 2, false}, Case{"first append", 1, false},
                       Case{"sync", 0, true}}) {
    SCOPED_TRACE(c.label);
    const std::vector<LogEntry> entries_before = s.log->entries;
    const uint64_t wal_len_before = s.log->wal_len;
    // Each round sets both failure points, with 0 for none, so that the setting of one case does
    // not carry over into the next.
    s.log->fail_append_at = c.fail_append ? s.log->appends_attempted + c.fail_append : 0;
    s.log->fail_sync_at = c.fail_sync ? s.log->syncs_attempted + 1 : 0;
    auto added = s.store.add_edges({store_edge("p", "q"), store_edge("q", "r"), store_edge("r", "p")});
    ASSERT_FALSE(added);
    EXPECT_EQ(s.log->entries, entries_before);
    EXPECT_EQ(s.log->wal_len, wal_len_before);
    // The two edges are those added at the start of the test.
    EXPECT_EQ(s.store.edge_count(), 2u);
    // Two of the three refused edges touch q, so an empty answer shows that neither was applied.
    EXPECT_TRUE(s.store.get_edges("q", EdgeDirection::Both).empty());
  }
}

TEST(StoreEdgesLogTest, RemoveLogsBeforeApplying) {
  RecordedStore s;
  ASSERT_TRUE(s.store.add_edges({store_edge("a", "b"), store_edge("a", "c")}));
  // Drops the two insert entries, so that the comparisons below see only what the removals log.
  s.log->entries.clear();
  const uint64_t syncs = s.log->syncs;
  EXPECT_FALSE(s.store.remove_edge("a", "z", "x").value());
  EXPECT_TRUE(s.log->entries.empty()) << "nothing removed, nothing logged";

  EXPECT_TRUE(s.store.remove_edge("a", "b", "x").value());
  EXPECT_EQ(s.log->entries, (std::vector<LogEntry>{DeleteEdgeEntry{"a", "b", "x"}}));
  // Compared with the count taken after the adds, since their sync is already in it.
  EXPECT_EQ(s.log->syncs, syncs + 1);

  // The log refuses the entry, then the sync: each time the edge stays, as
  // the log (cut back) keeps it.
  for (const bool fail_sync : {false, true}) {
    SCOPED_TRACE(fail_sync ? "sync" : "append");
    if (fail_sync) {
      s.log->fail_sync_at = s.log->syncs_attempted + 1;
    } else {
      s.log->fail_append_at = s.log->appends_attempted + 1;
    }
    auto removed = s.store.remove_edge("a", "c", "x");
    ASSERT_FALSE(removed);
    // The recorder gives each failure its own message, so this shows that the intended step failed
    // and that its error reaches the caller, not one from the rollback.
    EXPECT_EQ(removed.error().message(),
              fail_sync ? "Input/output error" : "No space left on device");
    EXPECT_TRUE(s.store.get_edge("a", "c", "x").has_value());
    EXPECT_EQ(s.store.edge_count(), 1u);
    // The one entry is the earlier removal of a-b; neither failed attempt on a-c leaves another.
    EXPECT_EQ(s.log->entries.size(), 1u);
  }
  // After two refused removals the same call succeeds, so the rollbacks left both the log and the
  // edge usable.
  EXPECT_TRUE(s.store.remove_edge("a", "c", "x").value());
  EXPECT_EQ(s.store.edge_count(), 0u);
}

}  // namespace
}  // namespace vorbix
