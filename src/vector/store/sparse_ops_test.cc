// Tests of the store's sparse operations: storing sparse vectors for known
// and new ids (with their log entries), filtered sparse search on both
// roads, the dense/sparse fusion and the store writes that keep the sparse
// index in step. Single-threaded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "src/vector/store/store_test_support.h"
#include "src/vector/store/test_recorders.h"
#include "src/vector/store/vector_store.h"

namespace vorbix {
namespace {

using store_testing::InsertNodeEntry;
using store_testing::LogEntry;
using store_testing::RecordedStore;
using store_testing::ids_of;
using store_testing::store_with_dims;
using store_testing::sv;
using util::Json;

TEST(SparseOpsTest, SearchesNeedTheIndex) {
  VectorStore store = store_with_dims(2);
  EXPECT_FALSE(store.has_sparse());
  const char* kText = "Sparse index not enabled. Call enable_sparse() first";
  EXPECT_EQ(store.sparse_search(sv({{1, 1.0f}}), 3, nullptr).error().message(), kText);
  EXPECT_EQ(store.hybrid_sparse_search(std::vector<float>{1, 0}, sv({{1, 1.0f}}), 3, 0.5f, nullptr)
                .error()
                .message(),
            kText);
  // alpha 1 runs no sparse search, so it does not need the index.
  ASSERT_TRUE(store.set("a", std::vector<float>{1, 0}, Json::object()));
  auto dense_only = store.hybrid_sparse_search(std::vector<float>{1, 0}, {}, 3, 1.0f, nullptr);
  ASSERT_TRUE(dense_only) << dense_only.error().message();
  EXPECT_EQ(ids_of(*dense_only), (std::vector<std::string>{"a"}));
  store.enable_sparse();
  EXPECT_TRUE(store.has_sparse());
  EXPECT_TRUE(store.sparse_search(sv({{1, 1.0f}}), 3, nullptr).value().empty());
}

TEST(SparseOpsTest, NewIdBecomesAZeroRecordOutsideTheGraph) {
  VectorStoreOptions options;
  options.dimensions = 3;
  RecordedStore s(options);
  ASSERT_TRUE(s.store.set("dense", std::vector<float>{1, 2, 3}, Json::object()));
  const uint64_t graph_nodes = s.store.parts().segments->len();
  s.log->entries.clear();

  ASSERT_TRUE(s.store.set_sparse("new", sv({{7, 2.0f}}), Json{{"tag", "t"}}));
  EXPECT_EQ(s.log->entries, (std::vector<LogEntry>{InsertNodeEntry{
                                "new", {0.0f, 0.0f, 0.0f}, "{\"tag\":\"t\"}"}}));
  EXPECT_EQ(s.store.get("new")->first, (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(s.store.parts().segments->len(), graph_nodes) << "not added to the graph";
  const auto hits = s.store.sparse_search(sv({{7, 1.0f}}), 5, nullptr).value();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, "new");
  EXPECT_EQ(hits[0].distance, -2.0f);
  EXPECT_EQ(hits[0].metadata, (Json{{"tag", "t"}}));

  // A known id keeps its slot and dense vector; its new metadata is logged
  // with that vector and indexed.
  const uint32_t slot = *s.store.parts().records.get_slot("dense");
  s.log->entries.clear();
  ASSERT_TRUE(s.store.set_sparse("dense", sv({{7, 1.0f}}), Json{{"tag", "d"}}));
  EXPECT_EQ(*s.store.parts().records.get_slot("dense"), slot);
  EXPECT_EQ(s.log->entries, (std::vector<LogEntry>{InsertNodeEntry{
                                "dense", {1.0f, 2.0f, 3.0f}, "{\"tag\":\"d\"}"}}));
  EXPECT_EQ(s.store.count_by_filter(MetadataFilter::eq("tag", "d")), 1u);
  const MetadataFilter only_d = MetadataFilter::eq("tag", "d");
  EXPECT_EQ(ids_of(s.store.sparse_search(sv({{7, 1.0f}}), 5, &only_d).value()),
            (std::vector<std::string>{"dense"}));

  // A failed log write is returned and the sparse vector not stored.
  s.log->fail_sync_at = s.log->syncs_attempted + 1;
  ASSERT_FALSE(s.store.set_sparse("other", sv({{9, 1.0f}}), Json::object()));
  EXPECT_TRUE(s.store.sparse_search(sv({{9, 1.0f}}), 5, nullptr).value().empty());
}

TEST(SparseOpsTest, NewIdNeedsTheDimensions) {
  VectorStore store = VectorStoreOptions::build({}).value();
  auto refused = store.set_sparse("a", sv({{1, 1.0f}}), Json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Cannot create sparse-only record: store dimension is not set (0)");
  EXPECT_EQ(store.parts().records.slot_count(), 0u);
  EXPECT_FALSE(store.has_sparse()) << "nothing changed";

  ASSERT_TRUE(store.set("d", std::vector<float>{1, 1}, Json::object()));
  ASSERT_TRUE(store.set_sparse("a", sv({{1, 1.0f}}), Json::object()));
  EXPECT_EQ(store.get("a")->first, (std::vector<float>{0, 0}));
}

// Ten records with sparse vectors on one dimension, scores 10, 9, ..., 1;
// the even scores carry "even": true and the metadata field "name".
VectorStore ranked_store() {
  VectorStore store = store_with_dims(2);
  for (int i = 10; i >= 1; --i) {
    const std::string id = "r" + std::to_string(i);
    Json metadata = {{"even", i % 2 == 0}, {"name", id}};
    EXPECT_TRUE(store.set_hybrid_sparse(id, std::vector<float>{static_cast<float>(i), 1},
                                        sv({{3, static_cast<float>(i)}}), metadata));
  }
  return store;
}

TEST(SparseOpsTest, FilteredSearchRoads) {
  VectorStore store = ranked_store();
  // The metadata index answers: only the admitted slots are scored, so k
  // hits come back even though the best records do not pass.
  const MetadataFilter odd = MetadataFilter::eq("even", false);
  EXPECT_EQ(ids_of(store.sparse_search(sv({{3, 1.0f}}), 3, &odd).value()),
            (std::vector<std::string>{"r9", "r7", "r5"}));

  // It does not (a substring test): only the 4 x k best candidates are
  // tested. r1 matches but ranks 10th, outside the 8 candidates of k = 2.
  const MetadataFilter ends_in_1 = MetadataFilter::contains("name", "1");
  EXPECT_EQ(ids_of(store.sparse_search(sv({{3, 1.0f}}), 2, &ends_in_1).value()),
            (std::vector<std::string>{"r10"}));
  EXPECT_EQ(ids_of(store.sparse_search(sv({{3, 1.0f}}), 3, &ends_in_1).value()),
            (std::vector<std::string>{"r10", "r1"}));
  // Candidates whose records were deleted do not pass.
  ASSERT_EQ(store.delete_batch(std::vector<std::string>{"r10"}).value(), 1u);
  EXPECT_EQ(ids_of(store.sparse_search(sv({{3, 1.0f}}), 3, &ends_in_1).value()),
            (std::vector<std::string>{"r1"}));
}

TEST(SparseOpsTest, WritesKeepTheIndexInStep) {
  VectorStore store = ranked_store();
  // Replacing a record moves its sparse vector to the new slot.
  const uint32_t old_slot = *store.parts().records.get_slot("r10");
  ASSERT_TRUE(store.set("r10", std::vector<float>{0, 1}, Json::object()));
  EXPECT_EQ(store.parts().sparse_index->get(old_slot), nullptr);
  EXPECT_NE(store.parts().sparse_index->get(*store.parts().records.get_slot("r10")), nullptr);
  std::vector<BatchItem> batch;
  batch.push_back(BatchItem{"r9", Vector{{0, 2}}, Json::object()});
  ASSERT_TRUE(store.set_batch(std::move(batch)));
  EXPECT_EQ(ids_of(store.sparse_search(sv({{3, 1.0f}}), 2, nullptr).value()),
            (std::vector<std::string>{"r10", "r9"}));
  // Deleting drops it.
  ASSERT_TRUE(store.delete_batch(std::vector<std::string>{"r10"}));
  EXPECT_EQ(store.parts().sparse_index->vector_count(), 9u);
  EXPECT_EQ(ids_of(store.sparse_search(sv({{3, 1.0f}}), 1, nullptr).value()),
            (std::vector<std::string>{"r9"}));
}

// The record slots of every graph node, tombstoned ones included.
std::vector<uint32_t> graph_slots(const VectorStore& store) {
  std::vector<uint32_t> slots;
  if (store.parts().segments == nullptr) return slots;
  const auto& local = store.parts().segments->mutable_segment().slots();
  slots.assign(local.begin(), local.end());
  for (const auto& frozen : store.parts().segments->frozen_segments()) {
    const auto held = frozen->node_slots();
    slots.insert(slots.end(), held.begin(), held.end());
  }
  return slots;
}

// Every live record that a write gave a dense vector (zeros too) has one graph node and is found
// at distance 0 for its own vector; no sparse-only record has a node. The sparse-only records
// of the test below are s1, s2, ...: set_sparse made them, and no later write gave them a dense
// vector.
void expect_graph_holds_the_dense_records(const VectorStore& store) {
  const std::vector<uint32_t> nodes = graph_slots(store);
  for (const auto& [slot, record] : store.parts().records.iter_live()) {
    SCOPED_TRACE(std::string(record.id));
    const bool sparse_only = record.id.starts_with("s") && record.id != "s0";
    EXPECT_EQ(std::count(nodes.begin(), nodes.end(), slot), sparse_only ? 0 : 1);
    if (sparse_only) continue;
    const auto hits = store.search_with_options(record.vector, 1, nullptr, std::nullopt,
                                                std::nullopt);
    ASSERT_TRUE(hits);
    EXPECT_EQ(ids_of(*hits), std::vector<std::string>{std::string(record.id)});
    EXPECT_EQ((*hits)[0].distance, 0.0f);
  }
}

TEST(SparseOpsTest, SparseOnlyRecordsStayOutOfTheGraphOnEveryRoadAndDenseOnesJoinIt) {
  // Sparse-only records s0 .. s{n-1}; then every road gives s0 the dense vector (10, 0, 0, 0)
  // and adds y at (0, 10, 0, 0). The records written before hold no dense vector but zeros.
  // The hybrid road also stores h with a dense vector of zeros, which puts h in the graph like
  // any other dense vector.
  const std::vector<float> s0 = {10, 0, 0, 0};
  const std::vector<float> y = {0, 10, 0, 0};
  const auto batch = [&](VectorStore& store) {
    std::vector<BatchItem> items;
    items.push_back(BatchItem{"s0", Vector{s0}, Json::object()});
    items.push_back(BatchItem{"y", Vector{y}, Json::object()});
    ASSERT_TRUE(store.set_batch(std::move(items)));
  };
  struct Road {
    const char* name;
    bool manager_first;  // a dense record "d" exists before the sparse ones
    std::function<void(VectorStore&)> write;
    float nearest_to_zeros = 10.0f;  // the distance of the zero query's hit
  };
  const Road roads[] = {
      {"batch creating the manager", false, batch},
      {"batch into a manager", true, batch},
      {"list",
       false,
       [&](VectorStore& store) {
         std::vector<ListItem> items;
         items.push_back(ListItem{"s0", s0, Json::object(), std::nullopt});
         items.push_back(ListItem{"y", y, Json::object(), std::nullopt});
         ASSERT_TRUE(store.set_list(std::move(items)));
       }},
      {"single sets",
       false,
       [&](VectorStore& store) {
         ASSERT_TRUE(store.set("s0", s0, Json::object()));
         ASSERT_TRUE(store.set("y", y, Json::object()));
       }},
      {"update and a hybrid record with zeros for its dense part",
       true,
       [&](VectorStore& store) {
         ASSERT_TRUE(store.update("s0", std::span<const float>(s0), std::nullopt));
         ASSERT_TRUE(store.set_hybrid_sparse("y", y, sv({{1, 1.0f}}), Json::object()));
         ASSERT_TRUE(store.set_hybrid_sparse("h", std::vector<float>(4, 0.0f), sv({{2, 1.0f}}),
                                             Json::object()));
       },
       0.0f},
  };
  for (const Road& road : roads) {
    for (int sparse_count : {2, 300}) {
      SCOPED_TRACE(std::string(road.name) + ", " + std::to_string(sparse_count));
      VectorStore store = store_with_dims(4);
      if (road.manager_first) ASSERT_TRUE(store.set("d", std::vector<float>{0, 0, 10, 0}, {}));
      for (int i = 0; i < sparse_count; ++i) {
        ASSERT_TRUE(store.set_sparse("s" + std::to_string(i),
                                     sv({{static_cast<uint32_t>(i), 1.0f}}), Json::object()));
      }
      road.write(store);
      expect_graph_holds_the_dense_records(store);
      // A zero query finds the sparse-only records at distance 0 only by the exact scan; the
      // graph answers with its nearest node (h, where there is one).
      const auto zero = store.search_with_options(std::vector<float>(4, 0.0f), 1, nullptr,
                                                  std::nullopt, std::nullopt);
      ASSERT_TRUE(zero);
      EXPECT_EQ((*zero)[0].distance, road.nearest_to_zeros);

      ASSERT_TRUE(store.rebuild_index());
      expect_graph_holds_the_dense_records(store);
      ASSERT_TRUE(store.delete_batch(std::vector<std::string>{"s1"}));
      ASSERT_TRUE(store.compact());
      ASSERT_EQ(store.parts().records.deleted_count(), 0u);
      expect_graph_holds_the_dense_records(store);
      VectorStore merged = store_with_dims(4);
      ASSERT_TRUE(merged.merge_from_with_prefix(store, std::nullopt));
      expect_graph_holds_the_dense_records(merged);
    }
  }
}

TEST(SparseOpsTest, SparseOnlySlotsAreListedInTheBytesOnlyWhereTheDenseVectorsCannotTell) {
  // A reader of bytes without the list takes every sparse record with an all-zero dense vector
  // for sparse-only. While that holds, the bytes are those of an index without the list; a
  // zero-vector record in the graph makes the flush list them.
  VectorStore store = store_with_dims(2);
  ASSERT_TRUE(store.set("d", std::vector<float>{1, 2}, Json::object()));
  ASSERT_TRUE(store.set_sparse("d", sv({{1, 1.0f}}), Json::object()));
  ASSERT_TRUE(store.set_sparse("p", sv({{2, 1.0f}}), Json::object()));
  const auto sparse_bytes = [&] {
    return store.encode_side_indexes().value().sparse_index.value().to_vector();
  };
  EXPECT_EQ(sparse_bytes(), store.parts().sparse_index->to_bytes(false).value());
  ASSERT_TRUE(store.set_hybrid_sparse("z", std::vector<float>{0, 0}, sv({{3, 1.0f}}),
                                      Json::object()));
  EXPECT_EQ(sparse_bytes(), store.parts().sparse_index->to_bytes(true).value());
  // Given a dense vector, z no longer needs telling apart.
  ASSERT_TRUE(store.set("z", std::vector<float>{3, 3}, Json::object()));
  EXPECT_EQ(sparse_bytes(), store.parts().sparse_index->to_bytes(false).value());
}

TEST(SparseOpsTest, HybridFusionByWeightedRanks) {
  VectorStore store = store_with_dims(2);
  // "both" is first in the dense and in the sparse ranking; "dense" is second
  // in the dense one and has no sparse weight; "sparse" is second in the
  // sparse one.
  ASSERT_TRUE(store.set_hybrid_sparse("both", std::vector<float>{0, 0}, sv({{1, 5.0f}}),
                                      Json{{"m", 1}}));
  ASSERT_TRUE(store.set_hybrid_sparse("dense", std::vector<float>{1, 0}, sv({}), Json::object()));
  ASSERT_TRUE(store.set_hybrid_sparse("sparse", std::vector<float>{9, 9}, sv({{1, 1.0f}}),
                                      Json::object()));
  const std::vector<float> q = {0, 0};
  const SparseVector sq = sv({{1, 1.0f}});

  auto fused = store.hybrid_sparse_search(q, sq, 3, 0.5f, nullptr).value();
  ASSERT_EQ(ids_of(fused)[0], "both");
  const float first = 0.5f / ((0.0f + 60.0f) + 1.0f);
  EXPECT_EQ(fused[0].distance, -(first + first));
  EXPECT_EQ(fused[0].metadata, (Json{{"m", 1}}));
  // "sparse" is third in the dense ranking too: its dense share comes first.
  EXPECT_EQ(ids_of(fused), (std::vector<std::string>{"both", "sparse", "dense"}));
  EXPECT_EQ(fused[1].distance, -((0.0f + 0.5f / ((2.0f + 60.0f) + 1.0f)) +
                                 0.5f / ((1.0f + 60.0f) + 1.0f)));
  EXPECT_EQ(fused[2].distance, -(0.5f / ((1.0f + 60.0f) + 1.0f)));
  EXPECT_EQ(ids_of(store.hybrid_sparse_search(q, sq, 1, 0.5f, nullptr).value()),
            (std::vector<std::string>{"both"}));

  // alpha 0 runs only the sparse search: a dense query of the wrong length
  // is never looked at. Out-of-range alphas are clamped.
  for (float alpha : {0.0f, -3.0f}) {
    auto sparse_only = store.hybrid_sparse_search({}, sq, 3, alpha, nullptr);
    ASSERT_TRUE(sparse_only) << sparse_only.error().message();
    EXPECT_EQ(ids_of(*sparse_only), (std::vector<std::string>{"both", "sparse"}));
    EXPECT_EQ((*sparse_only)[0].distance, -(1.0f / 61.0f));
  }
  // alpha 1 (or above) only the dense one.
  for (float alpha : {1.0f, 7.0f}) {
    auto dense_only = store.hybrid_sparse_search(q, sv({{99, 1.0f}}), 2, alpha, nullptr).value();
    EXPECT_EQ(ids_of(dense_only), (std::vector<std::string>{"both", "dense"}));
  }
  // A NaN alpha runs neither.
  EXPECT_TRUE(store.hybrid_sparse_search(q, sq, 3, std::numeric_limits<float>::quiet_NaN(),
                                         nullptr)
                  .value()
                  .empty());
  // The dense search's own error comes back unchanged.
  EXPECT_EQ(store.hybrid_sparse_search(std::vector<float>{1, 2, 3}, sq, 3, 0.5f, nullptr).error().message(),
            "Query dimension mismatch: expected 2, got 3");
}

}  // namespace
}  // namespace vorbix
