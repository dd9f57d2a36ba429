// Tests of compaction (renumbering of every slot-keyed structure, its
// all-or-nothing failure, the flush trigger), store merges and optimize.
// Single-threaded apart from the graph builds on the pool.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "src/vector/muvera/pooling.h"
#include "src/vector/store/store_test_support.h"
#include "src/vector/store/vector_store.h"

namespace vorbix {
namespace {

using store_testing::ids_of;
using store_testing::store_with_dims;
using store_testing::sv;
using util::Json;

// Takes the store as const, so reading the dirty set here cannot drain it and a later check sees
// the same slots.
std::vector<uint32_t> dirty_of(const VectorStore& store) {
  return store.parts().records.dirty_slots().to_vector();
}

// The records a, b and c take slots 0, 1 and 2. Deleting b leaves a tombstone in slot 1, so
// compaction must map 0 to 0 and 2 to 1. Each check after it reads one structure at slot 1, where
// a renumbering that was left out would show b's data or nothing.
TEST(CompactionTest, RenumbersEverySlotKeyedStructure) {
  MultiVectorConfig config;
  config.repetitions = 2;
  config.partition_bits = 1;
  config.d_proj = std::nullopt;
  VectorStore store = VectorStore::multi_vector_with(2, config).value();
  // The three lists differ in length (1, 2 and 3 tokens), so the token count alone tells whose
  // entry sits in a slot after the renumbering.
  const TokenList a = {{1, 0}};
  const TokenList b = {{0, 1}, {1, 1}};
  const TokenList c = {{0.5f, 0.5f}, {-1, 0}, {0, -1}};
  ASSERT_TRUE(store.store("a", token_views(a), Json{{"k", "a"}}));
  ASSERT_TRUE(store.store("b", token_views(b), Json{{"k", "b"}}));
  ASSERT_TRUE(store.store("c", token_views(c), Json{{"k", "c"}}));
  // Gives the existing record c a sparse vector and new metadata. The index expected below
  // therefore has both k and n for c, while a keeps just k.
  ASSERT_TRUE(store.set_sparse("c", sv({{4, 2.0f}}), Json{{"k", "c"}, {"n", 3}}));
  ASSERT_TRUE(store.add_edges({Edge{"a", "c", "x", 1.0f, std::nullopt},
                               Edge{"a", "ghost", "x", 1.0f, std::nullopt},
                               Edge{"b", "c", "x", 1.0f, std::nullopt}}));
  ASSERT_EQ(store.delete_batch(std::vector<std::string>{"b"}).value(), 1u);
  (void)store_testing::test_parts(store).records.take_dirty_slots();

  // The dirty set was drained just above, so whatever is dirty after this call was marked by the
  // compaction itself.
  ASSERT_EQ(store.compact().value(), 1u);
  EXPECT_EQ(store.parts().records.slot_count(), 2u);
  EXPECT_EQ(store.parts().records.deleted_count(), 0u);
  EXPECT_EQ(*store.parts().records.get_slot("a"), 0u);
  EXPECT_EQ(*store.parts().records.get_slot("c"), 1u);
  // Slot 0 is dirty although a kept its number: compaction marks the whole new range, not just the
  // records that moved.
  EXPECT_EQ(dirty_of(store), (std::vector<uint32_t>{0, 1}));
  // Sparse vector and tokens follow c to slot 1.
  ASSERT_NE(store.parts().sparse_index->get(1), nullptr);
  EXPECT_EQ(*store.parts().sparse_index->get(1), sv({{4, 2.0f}}));
  EXPECT_EQ(store.parts().sparse_index->vector_count(), 1u);
  EXPECT_EQ(store.parts().multivec_storage->entry_count(), 2u);
  const auto tokens = store.parts().multivec_storage->get_tokens(1);
  ASSERT_EQ(tokens->size(), 3u);
  // The middle token of c, {-1, 0}, is compared by value. With the count of 3 this checks that the
  // entry's start and its contents moved together.
  EXPECT_TRUE(std::ranges::equal((*tokens)[1], c[1]));
  // The metadata index holds exactly the live records, at their new slots.
  MetadataIndex expected;
  expected.index_json(0, Json{{"k", "a"}});
  expected.index_json(1, Json{{"k", "c"}, {"n", 3}});
  // Compared with an index built by hand from scratch, so an entry left over from b or from c's
  // old slot 2 would make the two unequal.
  EXPECT_EQ(store.parts().metadata_index, expected);
  const MetadataFilter is_c = MetadataFilter::eq("k", "c");
  // Runs filter and sparse index together: both must mean slot 1 by c, or the filter would drop
  // the hit.
  EXPECT_EQ(ids_of(store.sparse_search(sv({{4, 1.0f}}), 3, &is_c).value()),
            (std::vector<std::string>{"c"}));
  // Edges are left alone: b's went with its delete, and the one to an id without a record
  // stays.
  EXPECT_EQ(store.edge_count(), 2u);
  EXPECT_TRUE(store.get_edge("a", "c", "x").has_value());
  EXPECT_TRUE(store.get_edge("a", "ghost", "x").has_value());
  // The new graph answers with the new slots.
  const std::vector<TokenView> query = token_views(c);
  auto approx = store.query_with_options(QueryData::multi(query), 2, {}).value();
  EXPECT_EQ(approx.size(), 2u);
  auto exact = store.query_with_options(QueryData::multi(query), 1,
                                        SearchOptions().with_rerank(Rerank::on()))
                   .value();
  EXPECT_EQ(ids_of(exact), (std::vector<std::string>{"c"}));
  // Distances are ordered with the smallest first, so the similarity is negated. The query is c's
  // own tokens, which makes the expected value c's similarity to itself.
  EXPECT_EQ(exact[0].distance, -maxsim(query, query));
}

// Covers the two ends of compact(): no tombstones, where it returns before touching anything, and
// no live records, where the graph is dropped instead of rebuilt.
TEST(CompactionTest, NothingToDropOrNothingLeft) {
  VectorStore store = store_with_dims(2);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(store.set("r" + std::to_string(i), std::vector<float>{float(i), 1},
                          Json{{"i", i}}));
  }
  // The graph's address serves as its identity. A rebuild installs another manager, so an
  // unchanged pointer shows that none took place.
  const hnsw::SegmentManager* graph = store.parts().segments.get();
  const MetadataIndex index = store.parts().metadata_index;
  EXPECT_EQ(store.compact().value(), 0u);
  EXPECT_EQ(store.parts().segments.get(), graph) << "no rebuild without tombstones";
  EXPECT_EQ(store.parts().metadata_index, index);

  store.enable_sparse();
  ASSERT_TRUE(store.set_sparse("r1", sv({{1, 1.0f}}), Json::object()));
  ASSERT_TRUE(store.add_edge("r0", "r1", "x", 1.0f, std::nullopt));
  ASSERT_EQ(store.delete_batch(std::vector<std::string>{"r0", "r1", "r2", "r3"}).value(), 4u);
  // Both ends name ids without a live record at this point. The edge comes after the deletes, so
  // no delete can have taken it along, and compaction has no say over it.
  ASSERT_TRUE(store.add_edge("gone", "r3", "x", 1.0f, std::nullopt));
  EXPECT_EQ(store.compact().value(), 4u);
  // With no live records the segments pointer is reset, so code that uses the graph after a
  // compaction has to expect null.
  EXPECT_EQ(store.parts().segments, nullptr);
  EXPECT_EQ(store.parts().records.slot_count(), 0u);
  EXPECT_EQ(store.parts().metadata_index, MetadataIndex());
  EXPECT_EQ(store.parts().sparse_index->vector_count(), 0u);
  EXPECT_TRUE(store.parts().sparse_index->postings().empty());
  // r0's edge went with its delete; the one added afterwards names no record and stays.
  EXPECT_EQ(store.edge_count(), 1u);
  EXPECT_TRUE(store.get_edge("gone", "r3", "x").has_value());
  // A search on a store without a graph must succeed with an empty result and not report an error.
  EXPECT_TRUE(store.search_with_options(std::vector<float>{1, 1}, 3, nullptr, {}, {})
                  .value()
                  .empty());
  // The store goes on taking records.
  ASSERT_TRUE(store.set("new", std::vector<float>{1, 1}, Json::object()));
  // The slot count went back to 0, so the next record starts again at slot 0 and not behind the
  // four dropped ones.
  EXPECT_EQ(*store.parts().records.get_slot("new"), 0u);
}

// The cases fence in the default threshold: 1 of 4 and 2 of 8 are both 0.25 and must not trigger,
// while 2 of 7, about 0.286, must. An equal share is therefore not enough. With 0 of 5 the
// function returns false before dividing.
TEST(CompactionTest, TriggerIsAStrictShareOfSlots) {
  struct Case {
    int slots;
    int tombstones;
    bool compact;
  };
  for (const Case c : {Case{4, 1, false}, Case{7, 2, true}, Case{5, 0, false}, Case{1, 1, true},
                       Case{8, 2, false}}) {
    SCOPED_TRACE(std::to_string(c.tombstones) + " of " + std::to_string(c.slots));
    VectorStore store = store_with_dims(1);
    for (int i = 0; i < c.slots; ++i) {
      ASSERT_TRUE(store.set("r" + std::to_string(i), std::vector<float>{1}, Json::object()));
    }
    // Each delete leaves its tombstone in place. Were a delete to compact on its own, the 1 of 1
    // case would have no tombstones left and could not report true.
    for (int i = 0; i < c.tombstones; ++i) {
      ASSERT_TRUE(store.delete_batch(std::vector<std::string>{"r" + std::to_string(i)}));
    }
    EXPECT_EQ(store.should_auto_compact(), c.compact);
  }
}

// Everything observable about a store's slot-keyed structures.
struct StoreImage {
  // Per slot the id, the vector and the metadata. The vector is held as bit patterns because the
  // failure test stores a NaN, which is unequal to itself as a float and would make an image
  // differ from its own repeat.
  std::vector<std::tuple<std::string, std::vector<uint32_t>, Json>> slots;
  std::vector<uint32_t> deleted;
  std::vector<uint32_t> dirty;
  uint64_t live = 0;
  // The structures from here on are compared through their byte forms, which also covers the order
  // of their contents.
  std::vector<uint8_t> sparse_bytes;
  std::vector<uint8_t> token_bytes;
  std::vector<uint8_t> offset_bytes;
  std::vector<uint8_t> edge_bytes;
  std::vector<uint8_t> metadata_bytes;
  // Compared by address: a failed compaction must leave the very same graph in place, not an equal
  // one built anew.
  const hnsw::SegmentManager* graph = nullptr;

  friend bool operator==(const StoreImage&, const StoreImage&) = default;
};

// Dereferences the sparse index, the token storage and the edge store without a check, so the
// store passed in must have all three. The test below sets them up before taking its first image.
StoreImage image_of(const VectorStore& store) {
  StoreImage image;
  // Walks all slots up to the slot count and reads them with get_any, so tombstoned records are
  // part of the image too.
  for (uint32_t slot = 0; slot < store.parts().records.slot_count(); ++slot) {
    const std::optional<RecordView> r = store.parts().records.get_any(slot);
    std::vector<uint32_t> bits;
    for (float x : r->vector) bits.push_back(std::bit_cast<uint32_t>(x));
    // A record without metadata is entered as JSON null, which gives the tuple a plain value to
    // compare.
    image.slots.emplace_back(std::string(r->id), bits,
                             r->metadata.value_or(Json()));
  }
  image.deleted = store.parts().records.deleted().to_vector();
  image.dirty = store.parts().records.dirty_slots().to_vector();
  image.live = store.parts().records.len();
  image.sparse_bytes = store.parts().sparse_index->to_bytes().value();
  image.token_bytes = store.parts().multivec_storage->vectors_to_bytes();
  image.offset_bytes = store.parts().multivec_storage->offsets_to_bytes();
  image.edge_bytes = store.parts().edge_store->to_bytes().value();
  image.metadata_bytes = store.parts().metadata_index.to_bytes().value();
  image.graph = store.parts().segments.get();
  return image;
}

// The table is a, dead, c and bad in slots 0 to 3, with slot 1 deleted. Compaction packs a, c and
// bad into a new table and swaps it in, the graph build refuses bad, and the old table must be
// swapped back before the sparse index, tokens or metadata index are touched.
TEST(CompactionTest, FailedRebuildLeavesTheStoreAsItWas) {
  VectorStore store = store_with_dims(2);
  ASSERT_TRUE(store.set("a", std::vector<float>{1, 0}, Json{{"k", 1}}));
  ASSERT_TRUE(store.set("dead", std::vector<float>{5, 5}, Json{{"k", 2}}));
  ASSERT_TRUE(store.set("c", std::vector<float>{0, 1}, Json{{"k", 3}}));
  ASSERT_TRUE(store.set_sparse("c", sv({{1, 1.0f}, {9, 2.0f}}), Json{{"k", 3}}));
  ASSERT_TRUE(store.set_sparse("dead", sv({{1, 3.0f}}), Json{{"k", 2}}));
  ASSERT_TRUE(store.add_edges({Edge{"a", "dead", "x", 1.0f, std::nullopt},
                               Edge{"a", "c", "x", 1.0f, std::nullopt}}));
  ASSERT_TRUE(store.delete_batch(std::vector<std::string>{"dead"}));
  // This store was not made for tokens, so the storage is put in by hand, with one entry for each
  // of the three slots. Renumbering it during the failed call would change the token bytes in the
  // image.
  store_testing::test_parts(store).multivec_storage.emplace(2);
  for (int i = 0; i < 3; ++i) {
    const TokenList t = {{float(i), 1}};
    ASSERT_TRUE(store_testing::test_parts(store).multivec_storage->add(token_views(t)));
  }
  // A record restored from a damaged file with a vector the graph refuses:
  // the rebuild inside compaction fails.
  std::vector<std::optional<Record>> slots;
  for (uint32_t s = 0; s < store.parts().records.slot_count(); ++s) {
    slots.push_back(store.parts().records.get_any(s)->to_record());
  }
  slots.push_back(Record{"bad", {std::numeric_limits<float>::quiet_NaN(), 1}, std::nullopt});
  // Building the table from a snapshot gets the bad vector in without going through set(). The
  // deleted set is read from the old table before the assignment replaces it, so slot 1 stays a
  // tombstone.
  store_testing::test_parts(store).records = RecordStore::from_snapshot(
      std::move(slots), store_testing::test_parts(store).records.deleted(), 2);
  store_testing::test_parts(store).edge_store->add_edge(Edge{"c", "bad", "y", 1.0f, std::nullopt});

  const std::vector<float> query = {0.9f, 0.1f};
  // The searches run before the image is taken. They work although bad is in the table, because
  // the graph still dates from before it was added.
  const auto dense_before = store.search_with_options(query, 3, nullptr, {}, {}).value();
  const auto sparse_before = store.sparse_search(sv({{1, 1.0f}}), 3, nullptr).value();
  const StoreImage before = image_of(store);

  auto compacted = store.compact();
  ASSERT_FALSE(compacted);
  // The text shows both layers: the store's own prefix and the reason given by the graph.
  EXPECT_EQ(compacted.error().message(),
            "Segment rebuild failed: Vector contains invalid values (NaN or Infinity)");
  EXPECT_EQ(image_of(store), before);
  const auto dense_after = store.search_with_options(query, 3, nullptr, {}, {}).value();
  EXPECT_EQ(ids_of(dense_after), ids_of(dense_before));
  EXPECT_EQ(ids_of(store.sparse_search(sv({{1, 1.0f}}), 3, nullptr).value()),
            ids_of(sparse_before));
}

// Under the prefix b_ the source's x becomes b_x and is copied, y becomes b_y and meets an
// existing id, and gone is a tombstone that is not walked at all. Hence a count of 1.
TEST(StoreMergeTest, CopiesUnderPrefixAndRebuilds) {
  VectorStore other = store_with_dims(2);
  ASSERT_TRUE(other.set_hybrid_sparse("x", std::vector<float>{1, 0}, sv({{3, 1.0f}}),
                                      Json{{"src", "other"}}));
  ASSERT_TRUE(other.set("y", std::vector<float>{0, 1}, Json{{"src", "other"}}));
  ASSERT_TRUE(other.set("gone", std::vector<float>{1, 1}, Json::object()));
  ASSERT_TRUE(other.delete_batch(std::vector<std::string>{"gone"}));
  ASSERT_TRUE(other.add_edge("x", "y", "e", 1.0f, std::nullopt));

  VectorStore store = store_with_dims(2);
  ASSERT_TRUE(store.set("b_y", std::vector<float>{7, 7}, Json{{"src", "self"}}));
  ASSERT_TRUE(store.set("z", std::vector<float>{2, 2}, Json::object()));
  ASSERT_EQ(store.merge_from_with_prefix(other, std::string_view("b_")).value(), 1u)
      << "b_y exists and wins";
  EXPECT_EQ(store.get("b_y")->first, (std::vector<float>{7, 7}));
  EXPECT_EQ(store.get("b_x")->second, (Json{{"src", "other"}}));
  EXPECT_FALSE(store.contains("b_gone"));
  EXPECT_EQ(store.parts().segments->len(), 3u) << "the rebuilt graph holds old and new records";
  EXPECT_EQ(store.edge_count(), 0u) << "edges stay behind";
  const MetadataFilter from_other = MetadataFilter::eq("src", "other");
  // The record b_y has src set to self, so a hit on it here would mean that the skipped copy had
  // still reached the metadata index.
  EXPECT_EQ(ids_of(store.search_with_options(std::vector<float>{1, 0}, 5, &from_other, {}, {})
                       .value()),
            (std::vector<std::string>{"b_x"}));
  EXPECT_EQ(ids_of(store.sparse_search(sv({{3, 1.0f}}), 5, nullptr).value()),
            (std::vector<std::string>{"b_x"}));

  // Again: nothing copied, the graph is still rebuilt.
  const hnsw::SegmentManager* graph = store.parts().segments.get();
  // Both b_x and b_y exist by now, so no record is copied. The call still runs to its end, where
  // the graph is rebuilt regardless of the count.
  EXPECT_EQ(store.merge_from_with_prefix(other, std::string_view("b_")).value(), 0u);
  EXPECT_NE(store.parts().segments.get(), graph);
  // Without a prefix the ids come over as they are.
  EXPECT_EQ(store.merge_from_with_prefix(other, std::nullopt).value(), 2u);
  EXPECT_TRUE(store.contains("x"));
  EXPECT_TRUE(store.contains("y"));
  // A store merged into itself under a prefix copies its own records once.
  EXPECT_EQ(store.merge_from_with_prefix(store, std::string_view("c_")).value(), 5u);
  // Before the self-merge the store held b_y, z, b_x, x and y. Source slots are collected up
  // front, so the five new records are not themselves copied again as c_c_ ids, and the total is
  // 10.
  EXPECT_EQ(store.get("c_b_x")->first, (std::vector<float>{1, 0}));
  EXPECT_EQ(store.len(), 10u);
}

// Covers the ways a merge ends before any change: different dimensions give an error, and a source
// without live records gives 0. In both the graph must remain the same object.
TEST(StoreMergeTest, RefusalsAndEmptySources) {
  VectorStore store = store_with_dims(128);
  ASSERT_TRUE(store.set("a", std::vector<float>(128, 1.0f), Json::object()));
  const hnsw::SegmentManager* graph = store.parts().segments.get();
  VectorStore narrow = store_with_dims(64);
  ASSERT_TRUE(narrow.set("n", std::vector<float>(64, 1.0f), Json::object()));
  auto refused = store.merge_from_with_prefix(narrow, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Dimension mismatch: self=128, other=64");
  EXPECT_EQ(store.len(), 1u);
  EXPECT_EQ(narrow.len(), 1u);
  EXPECT_EQ(store.parts().segments.get(), graph);

  VectorStore empty = store_with_dims(128);
  EXPECT_EQ(store.merge_from_with_prefix(empty, std::nullopt).value(), 0u);
  // A record set and then deleted leaves a slot but no live record. The merge must treat this like
  // a source that never held anything.
  ASSERT_TRUE(empty.set("t", std::vector<float>(128, 2.0f), Json::object()));
  ASSERT_TRUE(empty.delete_batch(std::vector<std::string>{"t"}));
  EXPECT_EQ(store.merge_from_with_prefix(empty, std::nullopt).value(), 0u);
  EXPECT_EQ(store.parts().segments.get(), graph) << "no rebuild for a source without live records";
}

// The first record goes into the mutable segment and the batch of five into a frozen one. The
// first optimize freezes the mutable segment and merges the two; the second one has tombstones and
// goes through compaction first.
TEST(OptimizeTest, CompactsThenMergesSegments) {
  VectorStore store = store_with_dims(2);
  EXPECT_EQ(store.optimize().value(), 0u) << "no graph yet";
  ASSERT_TRUE(store.set("a", std::vector<float>{1, 0}, Json::object()));
  std::vector<BatchItem> batch;
  batch.push_back(BatchItem{"b", Vector{{0, 1}}, Json::object()});
  batch.push_back(BatchItem{"c", Vector{{1, 1}}, Json::object()});
  for (int i = 0; i < 3; ++i) {
    batch.push_back(BatchItem{"far" + std::to_string(i), Vector{{9, 9.0f + i}}, Json::object()});
  }
  ASSERT_TRUE(store.set_batch(std::move(batch)));
  ASSERT_EQ(store.parts().segments->frozen_count(), 1u);
  // The mutable segment is frozen (one node is no fair share of five: no background merge),
  // then both frozen segments merge into one.
  EXPECT_EQ(store.optimize().value(), 6u);
  EXPECT_EQ(store.parts().segments->frozen_count(), 1u);
  EXPECT_EQ(store.parts().segments->mutable_segment().len(), 0u);

  ASSERT_TRUE(store.delete_batch(std::vector<std::string>{"b", "far0", "far1", "far2"}));
  // Four of six records are deleted, so compaction rebuilds a and c as a single segment. The merge
  // then has no second segment to join, and the count is 0 even though work was done.
  EXPECT_EQ(store.optimize().value(), 0u) << "compacted into one graph, nothing left to merge";
  EXPECT_EQ(store.parts().records.deleted_count(), 0u);
  EXPECT_EQ(store.parts().records.slot_count(), 2u);
  // The query equals c's vector, which puts c ahead of a.
  EXPECT_EQ(ids_of(store.search_with_options(std::vector<float>{1, 1}, 2, nullptr, {}, {})
                       .value()),
            (std::vector<std::string>{"c", "a"}));

  // Calls the conversion directly with a made-up error, since none of the calls above fails. The
  // graph's text must come through without a prefix.
  const hnsw::HNSWError error = hnsw::HNSWError::internal("merge thread could not start");
  EXPECT_EQ(VectorStore::optimize_error(error).message(), error.to_string());
}

}  // namespace
}  // namespace vorbix
