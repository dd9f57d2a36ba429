// The pooled rebuild against the serial one: same fields, kinds, terms, keys and slots, and the
// same bytes, with kinds that conflict across slot ranges.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "src/vector/metadata/metadata_index.h"

namespace vorbix {
namespace {

using util::Json;

MetadataIndex serial(const std::vector<std::optional<Json>>& slots) {
  std::vector<std::pair<uint32_t, const Json*>> live;
  for (uint32_t s = 0; s < slots.size(); ++s) {
    if (slots[s]) live.emplace_back(s, &*slots[s]);
  }
  return MetadataIndex::rebuild_from_records(live);
}

MetadataIndex pooled(const std::vector<std::optional<Json>>& slots) {
  return MetadataIndex::rebuild_parallel(static_cast<uint32_t>(slots.size()), [&](uint32_t s) {
    return slots[s] ? &*slots[s] : nullptr;
  });
}

void expect_same(const std::vector<std::optional<Json>>& slots) {
  const MetadataIndex a = serial(slots), b = pooled(slots);
  EXPECT_TRUE(a == b);
  EXPECT_EQ(a.to_bytes().value(), b.to_bytes().value());
}

TEST(MetadataRebuildTest, KindsThatConflictAcrossRangesFollowTheFirstValueInSlotOrder) {
  // Ranges hold 16,384 slots: each field's first value of each kind sits in another range.
  std::vector<std::optional<Json>> slots(70'000);
  slots[40'000] = Json{{"a", "late string"}, {"b", 1}};
  slots[17'000] = Json{{"a", 5}, {"b", "s"}};
  slots[16'383] = Json{{"a", true}, {"c", nullptr}};
  slots[16'384] = Json{{"b", 2.5}, {"d", Json::array({1, 2})}};
  slots[16'385] = Json{{"b", false}};
  slots[69'999] = Json{{"a", false}, {"e", Json::object({{"x", 1}})}};
  slots[3] = Json::array({1, 2});  // not an object: nothing indexed
  slots[5] = Json{{"n", -0.0}};
  slots[6] = Json{{"n", 0.0}};
  slots[50'000] = Json{{"n", 18446744073709551615ull}};
  slots[50'001] = Json{{"n", "after numbers"}};
  const MetadataIndex index = pooled(slots);
  EXPECT_EQ(index.field("a")->kind(), FieldKind::kBoolean);
  EXPECT_EQ(index.field("b")->kind(), FieldKind::kNumeric);
  EXPECT_EQ(index.field("c"), nullptr);  // null only: no field
  EXPECT_EQ(index.field("d"), nullptr);
  EXPECT_EQ(index.field("e"), nullptr);
  expect_same(slots);
}

TEST(MetadataRebuildTest, SeededMixturesMatchTheSerialRebuild) {
  for (const uint32_t seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    std::vector<std::optional<Json>> slots(seed * 30'000);
    for (auto& slot : slots) {
      if (rng() % 5 == 0) continue;  // no record or no metadata
      Json m = Json::object();
      for (int f = 0; f < 4; ++f) {
        const std::string name = "f" + std::to_string(rng() % 6);
        switch (rng() % 5) {
          case 0: m[name] = "t" + std::to_string(rng() % 50); break;
          case 1: m[name] = (rng() % 2) == 0; break;
          case 2: m[name] = static_cast<int64_t>(rng() % 1000) - 500; break;
          case 3: m[name] = (rng() % 1000) / 8.0; break;
          default: m[name] = nullptr; break;
        }
      }
      slot = std::move(m);
    }
    SCOPED_TRACE(seed);
    expect_same(slots);
  }
  expect_same({});
}

}  // namespace
}  // namespace vorbix
