// Tests of ordered streams: bounds on both sides (a bound key inside, between and before keys,
// a proper prefix of keys, the empty key), automata, and streams that stay ended.
#include "quarnel/fst/stream.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "quarnel/fst/map.h"
#include "quarnel/fst/test_helpers.h"

namespace quarnel::fst {
namespace {

using testutil::collect;
using testutil::map_of;
using testutil::Pairs;

using Bounds = std::function<void(StreamBuilder&)>;

// Bounds are set on a named builder, so each case's callback changes it in place; into_stream()
// then needs the explicit move because it can be called only on an rvalue.
Pairs run(const Map& map, const Bounds& bounds) {
  StreamBuilder builder = map.range();
  bounds(builder);
  Stream stream = std::move(builder).into_stream();
  Pairs out = collect(stream);
  // Read after draining: a stream that met a damaged node also just stops, and only the status
  // tells that from a clean end.
  EXPECT_TRUE(stream.status());
  return out;
}

TEST(FstStream, BoundsAsATable) {
  const Map ab_cb = map_of({{"ab", 1}, {"cb", 2}});
  const Map prefixes = map_of({{"a", 1}, {"ab", 2}, {"abc", 3}});
  const Map empty7 = map_of({{"", 7}});
  const Map none = map_of({});
  struct Case {
    const char* name;
    // Held by reference, so the maps above must outlive the table.
    const Map& map;
    Bounds bounds;
    Pairs expected;
  };
  // Bound keys need not be in the map. "ge aa" over a, ab, abc skips "a", a proper prefix of the
  // bound and so smaller, and starts at "ab".
  const Case cases[] = {
      {"full", ab_cb, [](StreamBuilder&) {}, {{"ab", 1}, {"cb", 2}}},
      {"ge b", ab_cb, [](StreamBuilder& s) { s.ge("b"); }, {{"cb", 2}}},
      {"gt ab", ab_cb, [](StreamBuilder& s) { s.gt("ab"); }, {{"cb", 2}}},
      {"ge ab", ab_cb, [](StreamBuilder& s) { s.ge("ab"); }, {{"ab", 1}, {"cb", 2}}},
      {"le ab", ab_cb, [](StreamBuilder& s) { s.le("ab"); }, {{"ab", 1}}},
      {"lt ab", ab_cb, [](StreamBuilder& s) { s.lt("ab"); }, {}},
      {"lt b", ab_cb, [](StreamBuilder& s) { s.lt("b"); }, {{"ab", 1}}},
      {"ge a lt b", ab_cb, [](StreamBuilder& s) { s.ge("a").lt("b"); }, {{"ab", 1}}},
      {"ge cc", ab_cb, [](StreamBuilder& s) { s.ge("cc"); }, {}},
      {"ge a, then ge c", ab_cb, [](StreamBuilder& s) { s.ge("a").ge("c"); }, {{"cb", 2}}},
      {"gt a", prefixes, [](StreamBuilder& s) { s.gt("a"); }, {{"ab", 2}, {"abc", 3}}},
      {"ge ab", prefixes, [](StreamBuilder& s) { s.ge("ab"); }, {{"ab", 2}, {"abc", 3}}},
      {"lt ab", prefixes, [](StreamBuilder& s) { s.lt("ab"); }, {{"a", 1}}},
      {"le ab", prefixes, [](StreamBuilder& s) { s.le("ab"); }, {{"a", 1}, {"ab", 2}}},
      {"gt abc", prefixes, [](StreamBuilder& s) { s.gt("abc"); }, {}},
      {"ge aa", prefixes, [](StreamBuilder& s) { s.ge("aa"); }, {{"ab", 2}, {"abc", 3}}},
      {"empty key, full", empty7, [](StreamBuilder&) {}, {{"", 7}}},
      {"empty key, ge empty", empty7, [](StreamBuilder& s) { s.ge(""); }, {{"", 7}}},
      {"empty key, le empty", empty7, [](StreamBuilder& s) { s.le(""); }, {{"", 7}}},
      {"empty key, gt empty", empty7, [](StreamBuilder& s) { s.gt(""); }, {}},
      {"empty key, lt empty", empty7, [](StreamBuilder& s) { s.lt(""); }, {}},
      {"no keys", none, [](StreamBuilder&) {}, {}},
      {"no keys, ge a", none, [](StreamBuilder& s) { s.ge("a"); }, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.map, c.bounds), c.expected) << c.name;
}

// Matches keys of even length.
class EvenLength final : public Automaton {
 public:
  State start() const override { return 0; }
  bool is_match(State s) const override { return s % 2 == 0; }
  // The state is the number of bytes read, so "ab" ends in state 2 and matches, while the empty
  // key matches in the start state.
  State accept(State s, std::uint8_t) const override { return s + 1; }
};

// Rejects each key but keeps count of the transitions it is asked about.
class MatchNothing final : public Automaton {
 public:
  State start() const override { return 0; }
  bool is_match(State) const override { return false; }
  State accept(State s, std::uint8_t) const override {
    ++accepted;
    return s;
  }
  // Mutable because accept() is const and the stream holds the automaton as a pointer to const.
  mutable int accepted = 0;
};

TEST(FstStream, AutomataFilterKeysWithoutStoppingTheWalk) {
  const Map map = map_of({{"", 1}, {"a", 2}, {"ab", 3}, {"abc", 4}, {"b", 5}, {"bc", 6}});
  Stream even = map.search(std::make_shared<EvenLength>()).into_stream();
  EXPECT_EQ(collect(even), (Pairs{{"", 1}, {"ab", 3}, {"bc", 6}}));
  // Of the even keys "", "ab" and "bc", gt("") drops the first and lt("b") the last.
  Stream even_bounded = map.search(std::make_shared<EvenLength>()).gt("").lt("b").into_stream();
  EXPECT_EQ(collect(even_bounded), (Pairs{{"ab", 3}}));

  auto nothing = std::make_shared<MatchNothing>();
  Stream stream = map.search(nothing).into_stream();
  // With no key to yield, this one call walks the whole map before it returns nothing.
  EXPECT_FALSE(stream.next());
  // One call per path to a non-empty key: a, ab, abc, b and bc. The empty key sits at the root and
  // costs none.
  EXPECT_EQ(nothing->accepted, 5) << "every transition is still followed";
  EXPECT_FALSE(stream.next());
  EXPECT_TRUE(stream.status());
}

TEST(FstStream, AnEndedStreamStaysEnded) {
  const Map map = map_of({{"a", 1}, {"b", 2}, {"c", 3}});
  // "c" still lies past the bound, so a stream that resumed after its end would show it.
  Stream stream = map.range().lt("b").into_stream();
  auto first = stream.next();
  ASSERT_TRUE(first);
  // The key is a view into the stream's buffer, so it is compared before the next call to next().
  EXPECT_EQ(testutil::key_text(first->key), "a");
  EXPECT_FALSE(stream.next());
  EXPECT_FALSE(stream.next());
}

TEST(FstStream, LongKeysGrowTheKeyBuffer) {
  Pairs pairs;
  // The lengths straddle the initial capacity of 128, and 300 and 1000 need two and three
  // doublings. Each key is a prefix of the one after it, so the list is already in key order.
  for (int len : {1, 127, 128, 129, 300, 1000}) pairs.emplace_back(std::string(len, 'k'), len);
  const Map map = map_of(pairs);
  Stream stream = map.stream();
  EXPECT_EQ(collect(stream), pairs);
  // Here seeking the lower bound alone puts 128 bytes in the buffer; the first key yielded is the
  // one of length 129, at index 3.
  Stream from_middle = map.range().gt(std::string(128, 'k')).into_stream();
  EXPECT_EQ(collect(from_middle), Pairs(pairs.begin() + 3, pairs.end()));
}

}  // namespace
}  // namespace quarnel::fst
