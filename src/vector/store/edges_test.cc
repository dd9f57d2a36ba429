// Tests of the edge store: upsert and removal order, self-loops, degrees,
// breadth-first walks and the byte form with its damaged inputs.
// Single-threaded.
#include "src/vector/store/edges.h"

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "src/util/coding.h"
#include "src/util/test_seed.h"

namespace vorbix {
namespace {

using util::Json;

// Only the endpoints are required, so a test spells out type, weight or metadata just where they
// matter. Two calls with the same endpoints and no type name the same edge, since the type falls
// back to "x".
Edge E(std::string from, std::string to, std::string type = "x", float weight = 1.0f,
       std::optional<Json> metadata = std::nullopt) {
  return Edge{std::move(from), std::move(to), std::move(type), weight, std::move(metadata)};
}

// (to_id, weight) of the outgoing list, in order.
std::vector<std::pair<std::string, float>> out_list(const EdgeStore& s, std::string_view id) {
  // The edge type is left out, so two edges to the same target that differ only in type show up as
  // two entries with equal ids.
  std::vector<std::pair<std::string, float>> v;
  for (const Edge& e : s.get_outgoing(id)) v.emplace_back(e.to_id, e.weight);
  return v;
}

// Keeps the order of the input, so callers can check list order as well as membership.
std::vector<std::string> from_ids(const std::vector<Edge>& edges) {
  std::vector<std::string> v;
  for (const Edge& e : edges) v.push_back(e.from_id);
  return v;
}

// For checks where order is not part of the rule. Duplicates collapse here, so a test that must
// rule them out also checks a size.
std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// Reduces edges to their identity (from, to, type), dropping weight and metadata. Repeated edges
// collapse into one element, which lets a caller detect duplicates by comparing sizes.
std::set<std::tuple<std::string, std::string, std::string>> triples(
    const std::vector<Edge>& edges) {
  std::set<std::tuple<std::string, std::string, std::string>> s;
  for (const Edge& e : edges) s.emplace(e.from_id, e.to_id, e.edge_type);
  return s;
}

// The second a->b overwrites the payload at index 0 instead of appending, so the list stays b, c
// and the count stays 2. Each edge can be read from both its source and its target, and the new
// payload has to show on both sides.
TEST(EdgeStoreTest, UpsertKeepsPositionAndReplacesPayloadOnBothSides) {
  EdgeStore s;
  s.add_edge(E("a", "b", "x", 1.0f, Json{{"k", 1}}));
  s.add_edge(E("a", "c"));
  s.add_edge(E("a", "b", "x", 2.0f));
  EXPECT_EQ(s.edge_count(), 2u);
  using List = std::vector<std::pair<std::string, float>>;
  EXPECT_EQ(out_list(s, "a"), (List{{"b", 2.0f}, {"c", 1.0f}}));
  auto incoming = s.get_incoming("b");
  ASSERT_EQ(incoming.size(), 1u);
  EXPECT_EQ(incoming[0].weight, 2.0f);
  EXPECT_FALSE(incoming[0].metadata.has_value()) << "the old metadata is dropped";
  // The type belongs to the key, so the same endpoints with "y" make a third edge rather than an
  // upsert.
  s.add_edge(E("a", "b", "y"));
  EXPECT_EQ(s.edge_count(), 3u);
  ASSERT_TRUE(s.get_edge("a", "b", "y").has_value());
  // Direction belongs to the key too: a->b does not answer a lookup of b->a.
  EXPECT_FALSE(s.get_edge("b", "a", "x").has_value());
}

// Removing index 0 of [b, c, d] moves the last entry into the hole, giving [d, c]. Code that reads
// the outgoing list must not expect insertion order to survive a single removal.
TEST(EdgeStoreTest, RemoveEdgeSwapsLastIntoPlaceAndKeepsKeys) {
  EdgeStore s;
  for (const char* to : {"b", "c", "d"}) s.add_edge(E("a", to));
  // Two kinds of miss: an existing pair with the wrong type, and a source the store has never
  // seen. Both return false and leave the count alone.
  EXPECT_FALSE(s.remove_edge("a", "b", "y"));
  EXPECT_FALSE(s.remove_edge("zz", "b", "x"));
  EXPECT_EQ(s.edge_count(), 3u);
  EXPECT_TRUE(s.remove_edge("a", "b", "x"));
  using List = std::vector<std::pair<std::string, float>>;
  EXPECT_EQ(out_list(s, "a"), (List{{"d", 1.0f}, {"c", 1.0f}}));
  EXPECT_EQ(s.edge_count(), 2u);
  EXPECT_TRUE(s.get_incoming("b").empty());
  // b lost its only edge but stays a key until it is deleted outright.
  EXPECT_EQ(as_set(s.node_ids()), (std::set<std::string>{"a", "b", "c", "d"}));
  // Deleting a id takes its key and its two remaining edges with it, while the peers stay as keys
  // with nothing attached.
  s.remove_all_for("a");
  EXPECT_EQ(as_set(s.node_ids()), (std::set<std::string>{"b", "c", "d"}));
  EXPECT_EQ(s.edge_count(), 0u);
  EXPECT_TRUE(s.get_incoming("c").empty());
}

// z is given three incoming edges and two outgoing ones, so deleting b has to take one entry out
// of each of its lists. The count falls from 5 to 3 and the remaining peers keep their relative
// order.
TEST(EdgeStoreTest, RemoveAllForKeepsTheOrderOfOtherRecords) {
  EdgeStore s;
  for (const char* from : {"a", "b", "c"}) s.add_edge(E(from, "z"));
  s.add_edge(E("z", "b", "y"));
  s.add_edge(E("z", "a", "y"));
  EXPECT_EQ(s.edge_count(), 5u);
  // Outgoing triples come first, then incoming ones, and the comparison is sensitive to that
  // order.
  EXPECT_EQ(s.edges_involving("b"),
            (std::vector<EdgeTriple>{{"b", "z", "x"}, {"z", "b", "y"}}));
  s.remove_all_for("b");
  EXPECT_EQ(s.edge_count(), 3u);
  EXPECT_EQ(from_ids(s.get_incoming("z")), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(out_list(s, "z"), (std::vector<std::pair<std::string, float>>{{"a", 1.0f}}));
}

// A self-loop belongs to both the outgoing and the incoming side of its node. Edge lists, degree
// and count report it once, whereas neighbors joins the two sides and so names the node twice.
TEST(EdgeStoreTest, SelfLoopIsOneEdge) {
  EdgeStore s;
  s.add_edge(E("a", "a"));
  EXPECT_EQ(s.edge_count(), 1u);
  EXPECT_EQ(s.get_edges("a", EdgeDirection::Both).size(), 1u);
  EXPECT_EQ(s.node_degree("a", EdgeDirection::Both), 1u);
  EXPECT_EQ(s.neighbors("a", EdgeDirection::Both), (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(s.edges_involving("a"), (std::vector<EdgeTriple>{{"a", "a", "x"}}));
  EXPECT_EQ(s.all_edges().size(), 1u);
  s.add_edge(E("b", "c"));
  // With b->c added the count is 2, and deleting a must bring it to 1. Subtracting the loop once
  // per side would give 0.
  s.remove_all_for("a");
  EXPECT_EQ(s.edge_count(), 1u);
  EXPECT_TRUE(s.get_incoming("a").empty());
}

// Compares node_degree with the length of get_edges for each id, direction and filter, so a degree
// computed without building the list cannot drift from it. The comparison is of the store with
// itself and does not depend on which random graph comes out.
TEST(EdgeStoreTest, DegreeAlwaysEqualsTheEdgeListLength) {
  // Random multigraph with self-loops, several types and removals.
  std::mt19937 rng(20240611);
  EdgeStore s;
  const std::vector<std::string> ids = {"a", "b", "c", "d"};
  const std::vector<std::string> types = {"x", "y"};
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  for (int i = 0; i < 200; ++i) {
    // About one step in four is a removal, which may miss. With 4 x 4 x 2 = 32 possible triples,
    // 200 steps also produce many upserts of edges that are already there.
    if (rng() % 4 == 0) {
      s.remove_edge(pick(ids), pick(ids), pick(types));
    } else {
      s.add_edge(E(pick(ids), pick(ids), pick(types)));
    }
  }
  for (const std::string& id : ids) {
    for (auto dir : {EdgeDirection::Outgoing, EdgeDirection::Incoming, EdgeDirection::Both}) {
      // Covers no filter, a type in use and a type that no edge has.
      for (EdgeTypeFilter f : {EdgeTypeFilter{}, EdgeTypeFilter{"x"}, EdgeTypeFilter{"zz"}}) {
        EXPECT_EQ(s.node_degree(id, dir, f), s.get_edges(id, dir, f).size())
            << id << " dir " << int(dir);
      }
    }
  }
  EXPECT_EQ(s.all_edges().size(), s.edge_count());
  // Relies on at least one edge of each type being left after the random steps.
  EXPECT_EQ(as_set(s.edge_types()), (std::set<std::string>{"x", "y"}));
}

// The adjacency lists kept as plain vectors and scanned, as the edge store
// defines them: upserts in place, swap-removal of one edge, order-keeping
// removal of a deleted id. Every read of the store must give these lists.
class ScanningModel {
 public:
  // One end of an edge as seen from the other: peer is the target in out_ and the source in in_.
  // Equality includes the weight, so a stale weight on either side fails a comparison. Metadata is
  // not modelled.
  struct Rec {
    std::string peer, type;
    float weight;
    friend bool operator==(const Rec&, const Rec&) = default;
  };
  using Lists = std::map<std::string, std::vector<Rec>>;

  void add(const std::string& from, const std::string& to, const std::string& type, float w) {
    // operator[] creates both keys when they are missing, which is how an id becomes known to
    // keys(). The two references point into different maps, so creating the second cannot disturb
    // the first.
    auto& o = out_[from];
    auto& i = in_[to];
    // An upsert changes the weight where the record stands, on both sides, and returns before
    // count_ is touched.
    if (auto p = find(o, to, type)) {
      o[*p].weight = w;
      if (auto q = find(i, from, type)) i[*q].weight = w;
      return;
    }
    o.push_back({to, type, w});
    i.push_back({from, type, w});
    ++count_;
  }

  // Finds the record on the source side, then removes its mirror from the target's list. Emptied
  // lists stay in the maps, because an id that lost its last edge must still appear in keys(). A
  // miss returns false and changes nothing.
  bool remove(const std::string& from, const std::string& to, const std::string& type) {
    auto o = out_.find(from);
    if (o == out_.end()) return false;
    auto p = find(o->second, to, type);
    if (!p) return false;
    swap_remove(o->second, *p);
    if (auto i = in_.find(to); i != in_.end()) {
      if (auto q = find(i->second, from, type)) swap_remove(i->second, *q);
    }
    --count_;
    return true;
  }

  // Removes the id's own lists and the mirror record each entry has at its peer. Peers keep their
  // keys even when their lists become empty.
  void remove_all_for(const std::string& id) {
    auto drop = [&](Lists& own, Lists& other) {
      auto it = own.find(id);
      if (it == own.end()) return;
      // The list is moved out and its key erased before the peers are visited, so the loop never
      // reads from a map entry that has gone.
      const std::vector<Rec> list = std::move(it->second);
      own.erase(it);
      for (const Rec& r : list) {
        --count_;
        auto peer = other.find(r.peer);
        if (peer == other.end()) continue;
        // erase_if keeps the order of the remaining records, unlike swap_remove. At most one
        // record matches, since add never stores a triple twice.
        std::erase_if(peer->second, [&](const Rec& x) { return x.peer == id && x.type == r.type; });
      }
    };
    // The first pass also removes a self-loop from in_[id], because there the peer is the id
    // itself. The second pass therefore no longer sees the loop, and count_ drops by one for it,
    // not two.
    drop(out_, in_);
    drop(in_, out_);
  }

  const Lists& out() const { return out_; }
  const Lists& in() const { return in_; }
  std::size_t count() const { return count_; }
  // The union of both maps, including ids whose lists have become empty.
  std::set<std::string> keys() const {
    std::set<std::string> k;
    for (const auto& [id, l] : out_) k.insert(id);
    for (const auto& [id, l] : in_) k.insert(id);
    return k;
  }
  // Uses find rather than operator[], so asking about an unknown id yields an empty list without
  // turning it into a key.
  std::vector<Rec> list(const Lists& lists, const std::string& id) const {
    auto it = lists.find(id);
    return it == lists.end() ? std::vector<Rec>{} : it->second;
  }
  // Breadth-first discovery order over both lists, as traverse defines it.
  std::vector<std::string> traverse_both(const std::string& start, std::size_t depth) const {
    std::vector<std::string> found;
    // Nodes are marked when discovered, not when expanded, so one reached by several edges is
    // reported once. Seeding the set with start keeps a cycle from reporting it.
    std::set<std::string> seen{start};
    std::vector<std::pair<std::string, std::size_t>> queue{{start, 0}};
    for (std::size_t head = 0; head < queue.size(); ++head) {
      // The entry is copied out on purpose: emplace_back below may reallocate the queue and would
      // leave a reference dangling.
      auto [node, d] = queue[head];
      // Nodes at the depth limit have already been reported but are not expanded. With depth 0
      // even the start is skipped and the result is empty.
      if (d >= depth) continue;
      // Outgoing peers come before incoming ones for each node, and the expected discovery order
      // depends on this.
      for (const Lists* lists : {&out_, &in_}) {
        for (const Rec& r : list(*lists, node)) {
          if (seen.insert(r.peer).second) {
            found.push_back(r.peer);
            queue.emplace_back(r.peer, d + 1);
          }
        }
      }
    }
    return found;
  }

 private:
  // Peer and type identify a record within one list, so the first match is the only one.
  static std::optional<std::size_t> find(const std::vector<Rec>& l, const std::string& peer,
                                         const std::string& type) {
    for (std::size_t i = 0; i < l.size(); ++i) {
      if (l[i].peer == peer && l[i].type == type) return i;
    }
    return std::nullopt;
  }
  // Needs i to be a valid index. When i is the last element it is assigned to itself and then
  // popped.
  static void swap_remove(std::vector<Rec>& l, std::size_t i) {
    l[i] = l.back();
    l.pop_back();
  }

  // Each edge has one record in out_ under its source and one in in_ under its target. count_
  // counts edges, so it is half the number of records.
  Lists out_, in_;
  std::size_t count_ = 0;
};

// Turns the store's edges into the model's records so that whole lists, order and weights
// included, compare with one ==.
std::vector<ScanningModel::Rec> outgoing_recs(const EdgeStore& s, const std::string& id) {
  std::vector<ScanningModel::Rec> v;
  for (const Edge& e : s.get_outgoing(id)) v.push_back({e.to_id, e.edge_type, e.weight});
  return v;
}

std::vector<ScanningModel::Rec> incoming_recs(const EdgeStore& s, const std::string& id) {
  std::vector<ScanningModel::Rec> v;
  for (const Edge& e : s.get_incoming(id)) v.push_back({e.from_id, e.edge_type, e.weight});
  return v;
}

// Checks the count, the keys, both lists of each id in ids and one walk. An ASSERT here only
// leaves this function, so callers have to look at HasFatalFailure before going on.
void expect_store_equals_model(const EdgeStore& s, const ScanningModel& m,
                               const std::vector<std::string>& ids) {
  ASSERT_EQ(s.edge_count(), m.count());
  EXPECT_EQ(as_set(s.node_ids()), m.keys());
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    const auto out = m.list(m.out(), id), in = m.list(m.in(), id);
    ASSERT_EQ(outgoing_recs(s, id), out);
    ASSERT_EQ(incoming_recs(s, id), in);
    for (auto dir : {EdgeDirection::Outgoing, EdgeDirection::Incoming, EdgeDirection::Both}) {
      for (EdgeTypeFilter f : {EdgeTypeFilter{}, EdgeTypeFilter{"b"}}) {
        EXPECT_EQ(s.node_degree(id, dir, f), s.get_edges(id, dir, f).size());
      }
    }
    // The expected neighbours for Both are the outgoing peers followed by the incoming ones,
    // duplicates kept. A peer linked both ways appears twice.
    std::vector<std::string> both;
    for (const auto* list : {&out, &in}) {
      for (const auto& r : *list) both.push_back(r.peer);
    }
    EXPECT_EQ(s.neighbors(id, EdgeDirection::Both), both);
    // Looks up each listed edge by its key, which ties the point lookup to the list contents.
    for (const auto& r : out) {
      auto e = s.get_edge(id, r.peer, r.type);
      ASSERT_TRUE(e.has_value()) << r.peer << " " << r.type;
      EXPECT_EQ(e->weight, r.weight);
    }
    EXPECT_FALSE(s.get_edge(id, "absent", "a").has_value());
  }
  // Compares the sequence, not just the set, so a list in the wrong order along the walk can show
  // up here as well.
  EXPECT_EQ(s.traverse("hub", EdgeDirection::Both, 2), m.traverse_both("hub", 2));
}

// Applies the same random operations to the store and to the model and compares them after each
// round, then again after a trip through bytes. Later rounds continue on the reloaded store, so
// changes made after decoding are exercised too.
TEST(EdgeStoreTest, HubReadsEqualTheScanningModel) {
  // A hub with hundreds of neighbours of three types (lists long enough to be
  // indexed and to leave gaps), re-adds with new weights, removals of single
  // edges, deletes of neighbours and of the hub itself, and reloads.
  const unsigned seed = 4801;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  std::vector<std::string> ids = {"hub"};
  for (int i = 0; i < 120; ++i) ids.push_back("n" + std::to_string(i));
  const std::vector<std::string> types = {"a", "b", "c"};
  // Starts at index 1, so the hub itself is never picked as a peer.
  auto peer = [&] { return ids[1 + rng() % (ids.size() - 1)]; };
  auto type = [&] { return types[rng() % types.size()]; };

  EdgeStore s;
  ScanningModel m;
  for (int round = 0; round < 6; ++round) {
    for (int op = 0; op < 700; ++op) {
      // The value splits the operations: 0-44 add an edge at the hub, 45-51 add one between
      // neighbours, 52-87 remove a single edge and 88-99 delete a neighbour.
      const unsigned r = rng() % 100;
      const float w = static_cast<float>(rng() % 9);
      // The operands are drawn once into locals, in this order, so the store and the model receive
      // identical values.
      std::string from = "hub", to = peer(), t = type();
      if (r < 45) {
        // About a third of the edges point at the hub, so its incoming list grows as well as its
        // outgoing one.
        if (rng() % 3 == 0) std::swap(from, to);
        if (rng() % 40 == 0) to = from;  // a self-loop
        s.add_edge(E(from, to, t, w));
        m.add(from, to, t, w);
      } else if (r < 52) {
        const std::string other = peer();  // between two neighbours
        s.add_edge(E(to, other, t, w));
        m.add(to, other, t, w);
      } else if (r < 88) {
        if (rng() % 3 == 0) std::swap(from, to);
        // Many of these removals miss, and comparing the return values checks that the store
        // misses in the same cases.
        ASSERT_EQ(s.remove_edge(from, to, t), m.remove(from, to, t));
      } else {
        s.remove_all_for(to);  // a neighbour's record is deleted
        m.remove_all_for(to);
      }
      if (op == 350) {
        // Most neighbours deleted at once: the hub's lists close their gaps.
        for (std::size_t i = 1; i < ids.size(); ++i) {
          // Spares about one neighbour in four, so roughly 30 of the 120 survive and keep whatever
          // edges they have.
          if (rng() % 4 == 0) continue;
          s.remove_all_for(ids[i]);
          m.remove_all_for(ids[i]);
        }
      }
      // Only rounds 1, 3 and 5 delete the hub. The 199 operations that follow build it up again
      // before the comparison.
      if (op == 500 && round % 2 == 1) {
        s.remove_all_for("hub");
        m.remove_all_for("hub");
      }
    }
    expect_store_equals_model(s, m, ids);
    // A failed ASSERT inside the helper does not stop this test, and continuing would only pile up
    // follow-on failures.
    if (HasFatalFailure()) return;
    // Reload: lists come back in byte order, which the model replays.
    ScanningModel replayed;
    // Built from the store before it is replaced below. Replaying edges alone also forgets ids
    // that had none left, so the later check expects such keys to be gone after a reload.
    for (const Edge& e : s.all_edges()) replayed.add(e.from_id, e.to_id, e.edge_type, e.weight);
    auto bytes = s.to_bytes();
    ASSERT_TRUE(bytes.has_value());
    auto back = EdgeStore::from_bytes(*bytes);
    ASSERT_TRUE(back.has_value());
    s = std::move(*back);
    m = std::move(replayed);
    expect_store_equals_model(s, m, ids);
    if (HasFatalFailure()) return;
  }
}

// a->b->c, c->a (cycle), a->d (type y), e->c.
EdgeStore walk_fixture() {
  EdgeStore s;
  // The order of the calls matters: a->b goes in before a->d, and b->c before e->c, and the walk
  // tests expect neighbours in that order.
  s.add_edge(E("a", "b"));
  s.add_edge(E("b", "c"));
  s.add_edge(E("c", "a"));
  s.add_edge(E("a", "d", "y"));
  s.add_edge(E("e", "c"));
  return s;
}

TEST(EdgeStoreTest, WalksFollowBreadthFirstRules) {
  const EdgeStore s = walk_fixture();
  using V = std::vector<std::string>;
  const auto Out = EdgeDirection::Outgoing, In = EdgeDirection::Incoming;
  struct Case {
    const char* name;
    V got;
    V want;
  };
  // Example for "incoming": c has b and then e as sources at depth 1, and expanding b adds a at
  // depth 2, giving b, e, a. In the depth 5 case c leads back to a, which is the start and is not
  // reported.
  const Case cases[] = {
      {"depth 0 is empty", s.traverse("a", Out, 0), {}},
      {"depth 1", s.traverse("a", Out, 1), {"b", "d"}},
      {"cycle does not return the start", s.traverse("a", Out, 5), {"b", "d", "c"}},
      {"type filter", s.traverse("a", Out, 5, "y"), {"d"}},
      {"incoming", s.traverse("c", In, 2), {"b", "e", "a"}},
      {"unknown start", s.traverse("zz", Out, 3), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // The smallest cycle: the walk reaches b, whose only edge returns to the start, so depth 3 gives
  // no more than depth 1.
  EdgeStore cycle;
  cycle.add_edge(E("a", "b"));
  cycle.add_edge(E("b", "a"));
  EXPECT_EQ(cycle.traverse("a", Out, 3), V{"b"});
}

// The limit counts edges, not nodes: a to c is two edges, so a limit of 1 finds nothing and 2
// succeeds. has_path has to agree with shortest_path on the same limits.
TEST(EdgeStoreTest, PathQueries) {
  EdgeStore chain;
  chain.add_edge(E("a", "b"));
  chain.add_edge(E("b", "c"));
  const auto Out = EdgeDirection::Outgoing;
  using P = std::optional<std::vector<std::string>>;
  EXPECT_EQ(chain.shortest_path("a", "c", Out, 1), P{});
  EXPECT_EQ(chain.shortest_path("a", "c", Out, 2), (P{{"a", "b", "c"}}));
  // Start and goal being equal is a path of one node, found even with a limit of 0.
  EXPECT_EQ(chain.shortest_path("a", "a", Out, 0), (P{{"a"}}));
  EXPECT_EQ(chain.shortest_path("c", "a", Out, 5), P{});
  // The path is listed from start to goal in walking order, although the stored edges point the
  // other way.
  EXPECT_EQ(chain.shortest_path("c", "a", EdgeDirection::Incoming, 5), (P{{"c", "b", "a"}}));
  EXPECT_FALSE(chain.has_path("a", "c", Out, 1));
  EXPECT_TRUE(chain.has_path("a", "c", Out, 2));
  EXPECT_TRUE(chain.has_path("a", "a", Out, 0));
  EXPECT_FALSE(chain.has_path("a", "b", Out, 0));
  EXPECT_FALSE(chain.has_path("a", "c", Out, 5, "y"));

  // A shorter route found later in the walk still wins over a longer one.
  const EdgeStore s = walk_fixture();
  EXPECT_EQ(s.shortest_path("e", "b", Out, 10), (P{{"e", "c", "a", "b"}}));
  // With Both, a reaches c through the incoming edge c->a, and c reaches e through e->c, so the
  // route uses two edges against their direction.
  EXPECT_EQ(s.shortest_path("a", "e", EdgeDirection::Both, 10), (P{{"a", "c", "e"}}));
}

// Both a and b point at c, so each is found at depth 1. Expanding a would meet b again through
// b->a, but b keeps its first hit and its depth.
TEST(EdgeStoreTest, TraverseEdgesReportsTheFirstEdgeAndDepth) {
  EdgeStore s;
  s.add_edge(E("a", "c", "x", 0.5f));
  s.add_edge(E("b", "c"));
  s.add_edge(E("b", "a"));
  auto hits = s.traverse_edges("c", EdgeDirection::Incoming, 2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].id, "a");
  EXPECT_EQ(hits[0].depth, 1u);
  EXPECT_EQ(hits[0].edge, E("a", "c", "x", 0.5f));
  EXPECT_EQ(hits[1].id, "b");
  EXPECT_EQ(hits[1].depth, 1u);
  // Both: the far end of an edge is whichever end is not the expanded node.
  auto both = s.traverse_edges("a", EdgeDirection::Both, 1);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].id, "c");
  EXPECT_EQ(both[1].id, "b");
  // The edge is reported as stored, b->a, even though the walk went from a to b.
  EXPECT_EQ(both[1].edge, E("b", "a"));
  EXPECT_TRUE(s.traverse_edges("c", EdgeDirection::Incoming, 0).empty());
}

// The node set comes from the walk, and the edges are those whose two ends both lie in it.
TEST(EdgeStoreTest, SubgraphCollectsEdgesAmongReachedNodes) {
  EdgeStore s = walk_fixture();
  s.add_edge(E("a", "a", "x"));
  s.add_edge(E("a", "a", "y"));
  // At depth 0 only a is reached, yet its self-loop has both ends inside. The filter lets the "x"
  // loop through and keeps the "y" loop out.
  auto sub0 = s.subgraph("a", 0, EdgeDirection::Outgoing, "x");
  EXPECT_EQ(sub0.node_ids, std::vector<std::string>{"a"});
  EXPECT_EQ(triples(sub0.edges), (std::set<std::tuple<std::string, std::string, std::string>>{
                                     {"a", "a", "x"}}));
  // b->c is absent because c lies two steps away and is not in the set.
  auto out = s.subgraph("a", 1, EdgeDirection::Outgoing);
  EXPECT_EQ(as_set(out.node_ids), (std::set<std::string>{"a", "b", "d"}));
  EXPECT_EQ(out.edges.size(), 4u);  // a->b, a->d, two self-loops
  // c now joins through c->a, which adds b->c and c->a to the four edges above, making 6. e is two
  // steps from a, so e->c stays out.
  auto both = s.subgraph("a", 1, EdgeDirection::Both);
  EXPECT_EQ(as_set(both.node_ids), (std::set<std::string>{"a", "b", "c", "d"}));
  // Each edge among the nodes once, however many scans meet it.
  EXPECT_EQ(both.edges.size(), 6u);
  // triples collapses repeats, so equal sizes mean no edge was collected twice.
  EXPECT_EQ(triples(both.edges).size(), both.edges.size());
}

// The result holds the given ids together with their direct neighbours. b is passed twice and c is
// reached from both b and e, so the size check shows that each id comes back once.
TEST(EdgeStoreTest, ExpandAddsDepthOneNeighbours) {
  const EdgeStore s = walk_fixture();
  std::vector<std::string> ids = {"b", "e", "b"};
  EXPECT_EQ(as_set(s.expand(ids, EdgeDirection::Outgoing)), (std::set<std::string>{"b", "c", "e"}));
  EXPECT_EQ(s.expand(ids, EdgeDirection::Outgoing).size(), 3u);
}

TEST(EdgeStoreTest, GcOrphanedDropsEdgesWithADeadEnd) {
  EdgeStore s = walk_fixture();
  std::set<std::string> live = {"a", "b", "c"};
  // a->d and e->c each have one end outside the live set and go, leaving three of the five edges.
  s.gc_orphaned([&](std::string_view id) { return live.contains(std::string(id)); });
  EXPECT_EQ(triples(s.all_edges()), (std::set<std::tuple<std::string, std::string, std::string>>{
                                        {"a", "b", "x"}, {"b", "c", "x"}, {"c", "a", "x"}}));
  EXPECT_EQ(s.edge_count(), 3u);
  s.gc_orphaned([](std::string_view) { return false; });
  EXPECT_EQ(s.edge_count(), 0u);
}

// Pins the byte form itself, so a layout change that still round-trips fails here. An empty store
// is just the count 0 in one byte.
TEST(EdgeStoreBytesTest, EmptyStoreAndExactLayout) {
  auto empty = EdgeStore().to_bytes();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, std::vector<uint8_t>{0});
  auto decoded = EdgeStore::from_bytes(*empty);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->edge_count(), 0u);
  EXPECT_TRUE(decoded->node_ids().empty());

  EdgeStore one;
  one.add_edge(E("a", "bc", "t", 1.0f, Json{{"k", 1}}));
  auto bytes = one.to_bytes();
  ASSERT_TRUE(bytes.has_value());
  // Edge count 1, then from, to and type, each preceded by its length. 00 00 80 3f is the float
  // 1.0 in little-endian order. The tag 1 announces metadata, whose 7 bytes are the text {"k":1}.
  const std::vector<uint8_t> want = {1,    1,    'a',  2,   'b', 'c', 1,   't', 0x00, 0x00,
                                     0x80, 0x3f, 1,    7,   '{', '"', 'k', '"', ':',  '1',
                                     '}'};
  EXPECT_EQ(*bytes, want);
}

// Covers nested metadata, a null member, a two-byte UTF-8 id and a list changed by a removal.
TEST(EdgeStoreBytesTest, RoundTripKeepsEveryEdge) {
  EdgeStore s = walk_fixture();
  s.add_edge(E("a", "a", "loop", -0.0f, Json{{"n", {1, 2.5, "s"}}, {"z", nullptr}}));
  s.add_edge(E("x\xc3\xa9", "", "", 3.25f));
  s.remove_edge("b", "c", "x");
  auto bytes = s.to_bytes();
  ASSERT_TRUE(bytes.has_value());
  auto back = EdgeStore::from_bytes(*bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->edge_count(), s.edge_count());
  auto a = s.all_edges(), b = back->all_edges();
  // std::tie yields references into the edges, so comparing keys copies no strings.
  auto key = [](const Edge& e) { return std::tie(e.from_id, e.to_id, e.edge_type); };
  auto by_key = [&](const Edge& x, const Edge& y) { return key(x) < key(y); };
  // Lists may come back in a different order after decoding. The triple is unique within a store,
  // so sorting by it gives one well-defined order for the comparison.
  std::sort(a.begin(), a.end(), by_key);
  std::sort(b.begin(), b.end(), by_key);
  EXPECT_EQ(a, b);
  // The same operations give the same bytes: the map hash is fixed.
  EdgeStore twin = walk_fixture();
  twin.add_edge(E("a", "a", "loop", -0.0f, Json{{"n", {1, 2.5, "s"}}, {"z", nullptr}}));
  twin.add_edge(E("x\xc3\xa9", "", "", 3.25f));
  twin.remove_edge("b", "c", "x");
  auto twin_bytes = twin.to_bytes();
  ASSERT_TRUE(twin_bytes.has_value());
  EXPECT_EQ(*twin_bytes, *bytes);
}

// Bytes of edges (from, to, "x", 1.0) with raw metadata payloads.
std::vector<uint8_t> one_edge_with_metadata(std::string_view meta) {
  // A count of 1, the strings a, b and x, the weight 1.0, and a final 1 saying that metadata
  // follows. The length and the payload are appended after it.
  std::vector<uint8_t> b = {1, 1, 'a', 1, 'b', 1, 'x', 0x00, 0x00, 0x80, 0x3f, 1};
  util::write_varint_u64(b, meta.size());
  util::write_bytes(b, meta);
  return b;
}

TEST(EdgeStoreBytesTest, DecodingRules) {
  // Metadata that does not parse, or that parses to null, does not fail the decoding: the edge is
  // kept and just has no metadata.
  for (std::string_view meta : {"null", "not json", "{\"a\":", ""}) {
    auto s = EdgeStore::from_bytes(one_edge_with_metadata(meta));
    ASSERT_TRUE(s.has_value()) << meta;
    ASSERT_TRUE(s->get_edge("a", "b", "x").has_value());
    EXPECT_FALSE(s->get_edge("a", "b", "x")->metadata.has_value()) << meta;
  }
  // Metadata need not be an object: an array is kept as it is.
  auto with = EdgeStore::from_bytes(one_edge_with_metadata("[1]"));
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(with->get_edge("a", "b", "x")->metadata, Json::array({1}));

  // A repeated triple is upserted: the count is of distinct triples, the last
  // payload wins; trailing bytes are ignored.
  std::vector<uint8_t> twice = {2,    1, 'a', 1, 'b', 1, 'x', 0, 0, 0x80, 0x3f, 0,
                                1,    'a', 1, 'b', 1, 'x', 0, 0, 0x00, 0x40, 0, 0xee};
  // The header says 2 but both entries are a->b of type "x", so one edge remains. The second
  // weight, 00 00 00 40, is 2.0, and the 0xee after the last entry is not read as an edge.
  auto s = EdgeStore::from_bytes(twice);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->edge_count(), 1u);
  EXPECT_EQ(s->get_edge("a", "b", "x")->weight, 2.0f);
}

// Raw entry bytes, with repeats and sources in any order (unlike to_bytes).
void append_entry(std::vector<uint8_t>& b, const Edge& e) {
  for (const std::string* s : {&e.from_id, &e.to_id, &e.edge_type}) {
    util::write_varint_u64(b, s->size());
    util::write_bytes(b, *s);
  }
  util::write_f32(b, e.weight);
  // A tag of 0 ends the entry, with no length after it.
  if (!e.metadata) {
    util::write_u8(b, 0);
    return;
  }
  util::write_u8(b, 1);
  std::string text = e.metadata->dump();
  util::write_varint_u64(b, text.size());
  util::write_bytes(b, text);
}

// The store decoded from the entries' bytes, beside the one add_edge builds from them in order.
std::pair<util::Result<EdgeStore>, EdgeStore> decoded_and_built(const std::vector<Edge>& entries) {
  std::vector<uint8_t> bytes;
  // The count covers all entries, repeats included, and so may exceed the number of edges in the
  // decoded store.
  util::write_varint_u64(bytes, entries.size());
  EdgeStore built;
  for (const Edge& e : entries) {
    append_entry(bytes, e);
    built.add_edge(e);
  }
  return {EdgeStore::from_bytes(bytes), std::move(built)};
}

// Decoding has to give the same lists, in the same order and with the same payloads, as calling
// add_edge for each entry.
TEST(EdgeStoreBytesTest, DecodingEqualsAddingEveryEntryInOrder) {
  const unsigned seed = 4242;
  std::mt19937 rng(seed);
  const std::vector<std::string> ids = {"hub", "a", "b", "c", "d", "e"};
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back("n" + std::to_string(i));
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << " round " << round);
    std::vector<Edge> entries;
    for (int i = 0; i < 300; ++i) {
      // The hub gets long runs (hashed duplicate check), others short ones.
      const bool hub = rng() % 3 == 0;
      // The hub can reach 40 peers with 2 types, 80 triples in all, so besides the deliberate
      // repeats below the same triple also recurs later with another weight.
      Edge e = E(hub ? "hub" : ids[rng() % ids.size()],
                 hub ? many[rng() % many.size()] : ids[rng() % ids.size()],
                 rng() % 2 ? "x" : "y", static_cast<float>(rng() % 100));
      if (rng() % 4 == 0) e.metadata = Json{{"i", i}};
      // A fifth of the entries appear three times in a row, which must still count as one edge.
      const int repeat = rng() % 5 == 0 ? 3 : 1;
      for (int r = 0; r < repeat; ++r) entries.push_back(e);
    }
    auto [got, want] = decoded_and_built(entries);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->edge_count(), want.edge_count());
    // Compared as sets because the order of the ids is not part of the rule; the lists below are
    // compared in order.
    EXPECT_EQ(as_set(got->node_ids()), as_set(want.node_ids()));
    for (const std::string& id : want.node_ids()) {
      EXPECT_EQ(got->get_outgoing(id), want.get_outgoing(id)) << id;
      EXPECT_EQ(got->get_incoming(id), want.get_incoming(id)) << id;
    }
  }
}

TEST(EdgeStoreBytesTest, HubsOfManyEdgesDecodeWholeAndInOrder) {
  // A 200,000-edge hub with repeated triples, a second hub reaching the same peers (a hashed
  // group after the first must not see its keys) and many ids with one edge each.
  constexpr int kHubEdges = 200000;
  std::vector<Edge> entries;
  for (int i = 0; i < kHubEdges; ++i) {
    entries.push_back(E("hub", "n" + std::to_string(i), i % 3 ? "x" : "y",
                        static_cast<float>(i) * 0.5f,
                        i % 1000 == 0 ? std::optional<Json>(Json{{"i", i}}) : std::nullopt));
  }
  // Repeats every 997th hub edge with the same type formula, so the triples match. The weight -1
  // and the missing metadata must replace the earlier payload without moving the edge.
  for (int i = 0; i < kHubEdges; i += 997) entries.push_back(E("hub", "n" + std::to_string(i),
                                                               i % 3 ? "x" : "y", -1.0f));
  for (int i = 0; i < 50; ++i) entries.push_back(E("hub2", "n" + std::to_string(i), "x"));
  // Chains n0 to n20000, so these ids have a source besides the hub in their incoming lists.
  for (int i = 0; i < 20000; ++i) {
    entries.push_back(E("n" + std::to_string(i), "n" + std::to_string(i + 1), "x"));
  }
  auto [got, want] = decoded_and_built(entries);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->edge_count(), want.edge_count());
  // 200000 + 50 + 20000 = 220050. The repeated hub entries add nothing.
  EXPECT_EQ(got->edge_count(), kHubEdges + 50 + 20000u);
  for (const char* hub : {"hub", "hub2"}) EXPECT_EQ(got->get_outgoing(hub), want.get_outgoing(hub));
  // Samples the peers at intervals. Low ids also carry chain edges, while those above n20000 have
  // only the hub as a source.
  for (int i = 0; i < kHubEdges; i += 1013) {
    const std::string id = "n" + std::to_string(i);
    EXPECT_EQ(got->get_incoming(id), want.get_incoming(id)) << id;
    EXPECT_EQ(got->get_outgoing(id), want.get_outgoing(id)) << id;
  }
}

// The kept byte form follows upserts, appends to a hub, removals, deletes of ids and orphan
// removal: after each burst it equals the bytes written whole.
TEST(EdgeStoreBytesTest, KeptBytesEqualTheWholeFormAfterEveryChange) {
  std::mt19937_64 rng(util::test_seed());
  EdgeStore s;
  const auto check = [&] {
    auto kept = s.encode();
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->to_vector(), s.to_bytes().value());
  };
  check();
  const auto id = [&] {
    // A quarter of the picks are the hub, so it gathers far more edges than any single other id.
    return rng() % 4 == 0 ? std::string("hub") : "n" + std::to_string(rng() % 300);
  };
  for (int round = 0; round < 30; ++round) {
    for (int i = 0; i < 1 + static_cast<int>(rng() % 200); ++i) {
      switch (rng() % 8) {
        case 0:
          s.remove_edge(id(), id(), rng() % 2 ? "x" : "y");
          break;
        case 1:
          if (rng() % 10 == 0) s.remove_all_for(id());
          break;
        case 2:
          if (rng() % 20 == 0) {
            // Ids whose length is a multiple of 3 count as dead: "hub" and "n10" to "n99" lose
            // their edges, while "n5" and "n123" stay live.
            s.gc_orphaned([](std::string_view v) { return v.size() % 3 != 0; });
          }
          break;
        default:
          s.add_edge(E(id(), id(), rng() % 2 ? "x" : "y", static_cast<float>(rng() % 50),
                       rng() % 3 == 0 ? std::optional<Json>(Json{{"r", round}}) : std::nullopt));
      }
    }
    check();
    // Encodes again with no change in between, so a repeated call must not alter or lose the kept
    // bytes.
    check();
  }
}

TEST(EdgeStoreBytesTest, DamagedBytesFail) {
  EdgeStore s = walk_fixture();
  s.add_edge(E("a", "b", "m", 1.0f, Json{{"k", "v"}}));
  auto good = s.to_bytes();
  ASSERT_TRUE(good.has_value());
  // Every proper prefix is truncated somewhere.
  for (std::size_t n = 0; n < good->size(); ++n) {
    // n stops short of the full size, so the intact form is never tried. n = 0 lacks even the
    // count.
    std::vector<uint8_t> prefix(good->begin(), good->begin() + n);
    auto r = EdgeStore::from_bytes(prefix);
    ASSERT_FALSE(r.has_value()) << "prefix " << n;
    EXPECT_TRUE(r.error().message.starts_with("Failed to deserialize EdgeStore: "))
        << r.error().message;
  }
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* detail;
  };
  // The second count decodes to 4294967295 with three bytes left, and the length 0x90 0x4e to
  // 10000 (16 + 78 x 128) with one byte left. Eleven 0xff bytes exceed the ten that a 64-bit
  // varint can take, and 0xff never occurs in UTF-8.
  const Case cases[] = {
      {"overlong varint", std::vector<uint8_t>(11, 0xff), ""},
      {"count beyond the bytes", {0xff, 0xff, 0xff, 0xff, 0x0f, 0, 0, 0}, ""},
      {"invalid UTF-8", {1, 1, 0xff, 1, 'b', 1, 'x', 0, 0, 0x80, 0x3f, 0}, "UTF-8"},
      {"metadata tag 2", {1, 1, 'a', 1, 'b', 1, 'x', 0, 0, 0x80, 0x3f, 2}, "tag"},
      {"string length beyond the bytes", {1, 0x90, 0x4e, 'a'}, ""},
  };
  for (const Case& c : cases) {
    auto r = EdgeStore::from_bytes(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    const std::string& m = r.error().message;
    EXPECT_TRUE(m.starts_with("Failed to deserialize EdgeStore: ")) << c.name << ": " << m;
    // detail is text that the message must contain in addition to the common prefix.
    EXPECT_NE(m.find(c.detail), std::string::npos) << c.name << ": " << m;
  }
}

TEST(EdgeStoreBytesTest, UnwritableMetadataFailsTheEncoding) {
  EdgeStore s;
  // The bytes ff fe are not valid UTF-8. add_edge takes the edge, and the problem surfaces only in
  // to_bytes, as an error result.
  s.add_edge(E("a", "b", "x", 1.0f, Json{{"k", "\xff\xfe"}}));
  auto r = s.to_bytes();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with("Failed to serialize edge metadata: "))
      << r.error().message;
}

}  // namespace
}  // namespace vorbix
