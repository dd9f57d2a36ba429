// Tests of the Bitmap wrapper: set operations against a std::set model, the
// portable bytes, and the refusal of damaged bytes.
#include "src/util/bitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>

#include "src/util/error.h"
#include "src/util/test_seed.h"

namespace vorbix::util {
namespace {

using Bytes = std::vector<uint8_t>;

// Exercises Bitmap from two sides: the bytes it serialises to and the set operations it offers.
// The byte tests take valid serialisations, cut or alter them, and expect deserialize to refuse
// the result or, after random damage, at least to return a consistent bitmap. The operation tests
// feed the same values to a Bitmap and a std::set and compare both as ascending vectors, which is
// what this helper makes of the model. Tests seeded by test_seed() trace the seed, so that a
// failure names the sequence behind it.
std::vector<uint32_t> sorted(const std::set<uint32_t>& s) { return {s.begin(), s.end()}; }

// Values in three containers: an array (key 0), a bitmap (key 1) and, after
// run_optimize, a run container (key 3).
Bitmap mixed_bitmap() {
  Bitmap b{1, 7, 300, 65535};
  // Every third value gives 6667 entries, above the 4096 an array container may hold, and no two
  // are adjacent, so run_optimize gains nothing here and the container stays a bitmap.
  for (uint32_t v = 65536; v < 65536 + 20000; v += 3) b.add(v);
  b.add_range(3 * 65536 + 100, 3 * 65536 + 40000);
  // The largest value falls under key 65535 and brings the container count to four. From four
  // containers on, the format writes an offset table even with the run cookie, so these bytes
  // cover that layout too.
  b.add(4294967295u);
  b.run_optimize();
  return b;
}

// Copied with memcpy because the target may be unaligned: the run count patched in damaged_inputs
// sits at byte 9.
void put_u16(Bytes& b, std::size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
void put_u32(Bytes& b, std::size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

TEST(BitmapBytes, EmptyBitmapIsEightBytes) {
  const Bytes expected = {0x3A, 0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(Bitmap().serialize(), expected);
  // A bitmap emptied by removals must write the same bytes as one that never allocated anything.
  Bitmap emptied{5, 6};
  emptied.remove(5);
  emptied.remove(6);
  EXPECT_EQ(emptied.serialize(), expected);
  auto back = Bitmap::deserialize(expected);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(back->empty());
}

TEST(BitmapBytes, MixedContainersRoundTrip) {
  const Bitmap original = mixed_bitmap();
  const Bytes bytes = original.serialize();
  EXPECT_EQ(bytes.size(), original.serialized_size());
  // Only two bytes are read, since with the run cookie the upper half of the first word holds the
  // container count minus one, here 3.
  uint16_t cookie;
  std::memcpy(&cookie, bytes.data(), 2);
  EXPECT_EQ(cookie, 12347) << "run containers use the run cookie";

  auto back = Bitmap::deserialize(bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, original);
  EXPECT_EQ(back->cardinality(), original.cardinality());
  // Equality compares values, not container kinds; comparing the bytes also shows that the array,
  // bitmap and run containers came back as such.
  EXPECT_EQ(back->serialize(), bytes);

  // Embedded in a larger buffer: the decoder reports its own extent.
  Bytes framed = bytes;
  framed.insert(framed.end(), {0xEE, 0xEE, 0xEE});
  auto prefix = Bitmap::deserialize_prefix(framed);
  ASSERT_TRUE(prefix) << prefix.error().message();
  EXPECT_EQ(prefix->size, bytes.size());
  EXPECT_EQ(prefix->bitmap, original);
}

TEST(BitmapBytes, NoImplicitRunOptimisation) {
  Bitmap b;
  // 10000 consecutive values would fit in a single run, yet without run_optimize they must stay a
  // full 8192-byte bitmap container.
  for (uint32_t v = 0; v < 10000; ++v) b.add(v);
  const Bytes bytes = b.serialize();
  uint32_t cookie;
  std::memcpy(&cookie, bytes.data(), 4);
  EXPECT_EQ(cookie, 12346u);
  EXPECT_EQ(bytes.size(), 16u + 8192u);  // cookie, count, one header, one offset, bitmap
  EXPECT_TRUE(b.run_optimize());
  std::memcpy(&cookie, b.serialize().data(), 4);
  EXPECT_EQ(cookie & 0xFFFF, 12347u);
}

// A damaged copy of some valid bytes, and the text its refusal must contain.
struct Damage {
  const char* name;
  Bytes bytes;
  const char* message;
};

// Each case starts from valid bytes and breaks one rule at a fixed offset. The offsets rely on the
// exact layouts described below, so a change to the source values means working them out again.
std::vector<Damage> damaged_inputs() {
  std::vector<Damage> cases;
  // {1, 2, 3}: cookie 12346, count 1, key 0 / card-1 2, offset 16, values.
  const Bytes small = Bitmap{1, 2, 3}.serialize();
  // {5, 65541}: two array containers with keys 0 and 1.
  const Bytes two = Bitmap{5, 65536 + 5}.serialize();
  // Runs [0, 9] and [20, 29]: cookie 12347, one flag byte, key 0 / card-1
  // 19, no offsets, the run count at 9, then the runs.
  Bitmap runs_bitmap = Bitmap::from_range(0, 10);
  runs_bitmap.add_range(20, 30);
  runs_bitmap.run_optimize();
  const Bytes runs = runs_bitmap.serialize();
  // 5000 values in one bitmap container.
  Bitmap dense;
  for (uint32_t v = 0; v < 10000; v += 2) dense.add(v);
  const Bytes bitmap = dense.serialize();

  {
    Bytes b = small;
    // The cookie becomes 0x313B, which matches neither 0x303A (12346) nor 0x303B (12347).
    b[0] = 0x3B;
    b[1] = 0x31;
    cases.push_back({"bad cookie", b, "unknown cookie"});
  }
  {
    Bytes b = {0x3A, 0x30, 0x00, 0x00};
    b.resize(8);
    // Keys have 16 bits, so 65536 containers is the most a bitmap can have and 65537 is the first
    // count to refuse.
    put_u32(b, 4, 65537);
    cases.push_back({"65537 containers", b, "65537 containers"});
  }
  {
    Bytes b = two;
    put_u16(b, 12, 0);  // second key equal to the first
    cases.push_back({"repeated key", b, "keys out of order"});
    Bytes c = two;
    put_u16(c, 8, 1);
    put_u16(c, 12, 0);
    cases.push_back({"keys descending", c, "keys out of order"});
  }
  {
    Bytes b = small;
    // The three values start at byte 16, two bytes each, so 1, 2, 3 turns into 3, 2, 1.
    put_u16(b, 16, 3);
    put_u16(b, 20, 1);
    cases.push_back({"unsorted array", b, "not strictly increasing"});
    Bytes c = small;
    put_u16(c, 18, 1);
    cases.push_back({"array with a repeated value", c, "not strictly increasing"});
  }
  {
    Bytes b = runs;
    put_u16(b, 9, 0);
    cases.push_back({"run container with zero runs", b, "has no runs"});
    Bytes c = runs;
    // Bytes 11 to 18 hold two pairs of start and length minus one, (0, 9) and (20, 9). Moving the
    // second start to 5 puts it within 0 to 9.
    put_u16(c, 15, 5);  // second run starts inside the first
    cases.push_back({"overlapping runs", c, "overlapping"});
    Bytes d = runs;
    put_u16(d, 11, 25);  // first run after the second
    cases.push_back({"runs out of order", d, "overlapping"});
    Bytes e = runs;
    put_u16(e, 15, 65530);  // 65530 + 9 is past 16 bits
    cases.push_back({"run past 16 bits", e, "past 16 bits"});
    Bytes f = runs;
    // The header field stores the cardinality minus one, so 18 claims 19 values while the two runs
    // hold 20.
    put_u16(f, 7, 18);
    cases.push_back({"run cardinality differs from header", f, "header says"});
  }
  {
    Bytes b = bitmap;
    // 5001 is still above 4096, so the container is still read as a bitmap and the mismatch shows
    // up in its bit count, not in its size.
    put_u16(b, 10, 5000);  // header says 5001
    cases.push_back({"bitmap popcount differs from header", b, "header says"});
    Bytes c = bitmap;
    // The only container begins at byte 16, right after cookie, count, header and offset.
    put_u32(c, 12, 17);
    cases.push_back({"offset that points elsewhere", c, "offset"});
  }
  {
    Bytes b = small;
    put_u16(b, 10, 4095);  // card 4096: an array needing 8192 bytes
    cases.push_back({"array longer than the bytes", b, "truncated"});
    Bytes c = bitmap;
    c.resize(c.size() - 1);
    cases.push_back({"bitmap container cut short", c, "truncated"});
    Bytes d = {0x3A, 0x30, 0x00};
    cases.push_back({"cookie cut short", d, "truncated"});
    cases.push_back({"no bytes", {}, "truncated"});
  }
  return cases;
}

TEST(BitmapBytes, DamagedInputsAreRefused) {
  for (const auto& c : damaged_inputs()) {
    SCOPED_TRACE(c.name);
    // An exactly sized heap copy, so that any read past it is caught by the
    // address sanitizer.
    auto exact = std::make_unique<uint8_t[]>(c.bytes.size());
    std::copy(c.bytes.begin(), c.bytes.end(), exact.get());
    auto got = Bitmap::deserialize(std::span<const uint8_t>(exact.get(), c.bytes.size()));
    ASSERT_FALSE(got);
    // Matching the text shows that the intended check refused the bytes, not some other one that
    // happened to fail.
    EXPECT_NE(got.error().message().find(c.message), std::string::npos) << got.error().message();
    EXPECT_TRUE(got.error().message().starts_with("Invalid Roaring bitmap: "));
  }
}

TEST(BitmapBytes, EveryTruncationIsRefused) {
  const Bytes bytes = mixed_bitmap().serialize();
  // The last container ends at the last byte, so every shorter prefix, including the empty one,
  // lacks something the header promises.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    auto exact = std::make_unique<uint8_t[]>(n);
    std::copy_n(bytes.begin(), n, exact.get());
    auto got = Bitmap::deserialize(std::span<const uint8_t>(exact.get(), n));
    ASSERT_FALSE(got) << "prefix of " << n << " bytes decoded";
  }
}

TEST(BitmapBytes, RandomDamageNeverYieldsABrokenBitmap) {
  // Whatever a flipped byte does, the result is a refusal or a bitmap that is
  // sound: ascending values, a matching cardinality, and bytes that read back.
  const uint32_t seed = test_seed();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  const Bytes inputs[] = {mixed_bitmap().serialize(), Bitmap{1, 2, 3, 70000}.serialize(),
                          Bitmap::from_range(10, 5000).serialize()};
  for (const Bytes& original : inputs) {
    for (int round = 0; round < 1500; ++round) {
      Bytes damaged = original;
      for (int flips = 1 + rng() % 3; flips > 0; --flips) {
        // XOR with 1 to 255 changes the chosen byte each time. Two flips may hit the same byte and
        // cancel out, which is harmless because intact bytes must pass the checks below as well.
        damaged[rng() % damaged.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
      }
      auto exact = std::make_unique<uint8_t[]>(damaged.size());
      std::copy(damaged.begin(), damaged.end(), exact.get());
      auto got = Bitmap::deserialize(std::span<const uint8_t>(exact.get(), damaged.size()));
      // Either outcome is allowed: a flip inside an array value, for instance, can leave another
      // valid bitmap.
      if (!got) continue;
      const auto values = got->to_vector();
      ASSERT_EQ(values.size(), got->cardinality());
      // With greater_equal, adjacent_find stops at the first pair that is equal or descending, so
      // reaching the end proves strict ascent.
      ASSERT_TRUE(std::adjacent_find(values.begin(), values.end(), std::greater_equal<>()) ==
                  values.end());
      auto again = Bitmap::deserialize(got->serialize());
      ASSERT_TRUE(again) << again.error().message();
      ASSERT_EQ(*again, *got);
    }
  }
}

TEST(BitmapOps, MatchesSetModel) {
  const uint32_t seed = test_seed();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  // Values clustered so that the three container kinds all appear.
  auto draw = [&] {
    // The two narrow ranges make both bitmaps share many values, so intersections and removals
    // have something to hit; the third spreads values over many keys. The casts give all branches
    // one return type, as the lambda's deduction requires.
    switch (rng() % 3) {
      case 0:
        return static_cast<uint32_t>(rng() % 200);
      case 1:
        return static_cast<uint32_t>(65536 + rng() % 8000);
      default:
        return static_cast<uint32_t>(rng());
    }
  };
  for (int round = 0; round < 20; ++round) {
    std::set<uint32_t> ma, mb;
    Bitmap a, b;
    for (int i = 0; i < 3000; ++i) {
      uint32_t v = draw();
      ma.insert(v);
      a.add(v);
      v = draw();
      mb.insert(v);
      b.add(v);
      if (i % 7 == 0) {
        v = draw();
        // Removals touch only the first pair, and the same draw goes to bitmap and model, so the
        // returned flag must agree with the erase count.
        EXPECT_EQ(a.remove_checked(v), ma.erase(v) == 1);
      }
    }
    std::set<uint32_t> m_and, m_or, m_andnot;
    std::set_intersection(ma.begin(), ma.end(), mb.begin(), mb.end(),
                          std::inserter(m_and, m_and.end()));
    std::set_union(ma.begin(), ma.end(), mb.begin(), mb.end(), std::inserter(m_or, m_or.end()));
    std::set_difference(ma.begin(), ma.end(), mb.begin(), mb.end(),
                        std::inserter(m_andnot, m_andnot.end()));

    ASSERT_EQ(a.to_vector(), sorted(ma));
    EXPECT_EQ(a.cardinality(), ma.size());
    EXPECT_EQ((a & b).to_vector(), sorted(m_and));
    EXPECT_EQ((a | b).to_vector(), sorted(m_or));
    EXPECT_EQ((a - b).to_vector(), sorted(m_andnot));
    EXPECT_EQ(a.and_cardinality(b), m_and.size());
    EXPECT_EQ(a.intersects(b), !m_and.empty());

    Bitmap in_place = a;
    in_place &= b;
    EXPECT_EQ(in_place, a & b);
    in_place = a;
    in_place |= b;
    EXPECT_EQ(in_place, a | b);
    in_place = a;
    in_place -= b;
    EXPECT_EQ(in_place, a - b);
    EXPECT_EQ(a.to_vector(), sorted(ma)) << "copies are independent";

    // Braced initialisers are evaluated left to right, so the two draws come in a fixed order and
    // a seed repeats exactly.
    const Bitmap c{draw(), draw()};
    const Bitmap* parts[] = {&a, &b, &c};
    EXPECT_EQ(Bitmap::or_many(parts), (a | b) | c);

    std::vector<uint32_t> iterated;
    for (uint32_t v : a) iterated.push_back(v);
    EXPECT_EQ(iterated, sorted(ma));
    // Probes both ends of the low cluster and one value inside the second.
    for (uint32_t v : {0u, 199u, 65540u}) EXPECT_EQ(a.contains(v), ma.count(v) == 1);

    auto back = Bitmap::deserialize(a.serialize());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, a);
  }
}

TEST(BitmapOps, OfUnsortedHoldsEachValueOnce) {
  // Both roads: a sort for values few for their range, the dense bit array
  // for many; repeats and the two ends of the value range included.
  std::mt19937 rng(11);
  struct Case {
    const char* label;
    std::size_t count;
    uint32_t range;  // values below it; 0 for the whole 32 bits
  };
  const Case cases[] = {{"none", 0, 10},        {"few", 20, 1000},
                        {"sparse", 5000, 0},    {"dense", 50000, 70000},
                        {"repeats", 4000, 300}, {"one container", 3000, 65536}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<uint32_t> values;
    for (std::size_t i = 0; i < c.count; ++i) {
      // A range of 0 stands for all 32 bits and must be tested first, as the modulo would
      // otherwise divide by zero.
      values.push_back(c.range == 0 ? static_cast<uint32_t>(rng()) : rng() % c.range);
    }
    if (c.range == 0) {
      // Random draws would hardly ever hit the two extremes, so they are added by hand, largest
      // first to keep the input unsorted.
      values.push_back(4294967295u);
      values.push_back(0);
    }
    const std::set<uint32_t> model(values.begin(), values.end());
    EXPECT_EQ(Bitmap::of_unsorted(values).to_vector(), sorted(model));
  }
}

TEST(BitmapOps, EdgesOfTheValueRange) {
  Bitmap b{4294967295u, 0u};
  EXPECT_EQ(b.to_vector(), (std::vector<uint32_t>{0u, 4294967295u}));
  EXPECT_EQ(b.minimum(), 0u);
  EXPECT_EQ(b.maximum(), 4294967295u);
  std::vector<uint32_t> seen;
  b.for_each([&](uint32_t v) { seen.push_back(v); });
  EXPECT_EQ(seen, b.to_vector());

  // The end is 2^32, which needs the 64-bit parameter; the range covers 4294967290 to 4294967295,
  // six values.
  EXPECT_EQ(Bitmap::from_range(4294967290u, 4294967296u).cardinality(), 6u);
  EXPECT_TRUE(Bitmap::from_range(5, 5).empty());
  EXPECT_TRUE(Bitmap::or_many(std::span<const Bitmap>()).empty());
  EXPECT_THROW((void)Bitmap().minimum(), InvariantViolation);
}

TEST(BitmapOps, MovedFromIsEmptyAndUsable) {
  Bitmap a{1, 2, 3};
  Bitmap b = std::move(a);
  EXPECT_EQ(b.cardinality(), 3u);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): documented state
  // Iteration over a moved-from bitmap, whose pointer is null, must end at once.
  EXPECT_EQ(a.begin(), a.end());
  a.add(9);
  EXPECT_EQ(a.to_vector(), std::vector<uint32_t>{9});
  // The target already holds {9}, so the move has to replace its contents and leave the source
  // empty, as the last check confirms.
  a = std::move(b);
  EXPECT_EQ(a.cardinality(), 3u);
  // Self-assignment must keep the values, which would be lost if the old bitmap were released
  // before being copied.
  a = a;
  EXPECT_EQ(a.cardinality(), 3u);
  EXPECT_EQ(Bitmap(), b);
}

}  // namespace
}  // namespace vorbix::util
