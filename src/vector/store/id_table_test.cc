// Tests of the id table: a randomized sequence of appends, maps and unmaps against a map
// model (deletion by backward shift is where an index loses entries), replaced mappings, and
// ids appended from the table's own arena. Single-threaded.
#include "src/vector/store/id_table.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "src/util/error.h"

namespace vorbix {
namespace {

TEST(IdTableTest, RandomSequenceMatchesAMapModel) {
  const uint32_t seed = 20261216;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  IdTable table;
  std::unordered_map<std::string, uint32_t> model;
  std::vector<std::string> appended;
  // Few distinct ids, so that maps replace, unmaps hit and probe runs grow long.
  const auto random_id = [&] { return "id" + std::to_string(rng() % 3000); };
  for (int step = 0; step < 40000; ++step) {
    const std::string id = random_id();
    switch (rng() % 4) {
      case 0:
      case 1: {
        const auto slot = static_cast<uint32_t>(table.slot_count());
        table.append(id);
        appended.push_back(id);
        const auto it = model.find(id);
        const std::optional<uint32_t> expected =
            it == model.end() ? std::nullopt : std::optional<uint32_t>(it->second);
        ASSERT_EQ(table.map(slot), expected);
        model[id] = slot;
        break;
      }
      case 2: {
        const auto it = model.find(id);
        const std::optional<uint32_t> expected =
            it == model.end() ? std::nullopt : std::optional<uint32_t>(it->second);
        ASSERT_EQ(table.unmap(id), expected);
        model.erase(id);
        break;
      }
      default: {
        const auto it = model.find(id);
        ASSERT_EQ(table.find(id),
                  it == model.end() ? std::nullopt : std::optional<uint32_t>(it->second));
      }
    }
    ASSERT_EQ(table.mapped_count(), model.size());
  }
  for (const auto& [id, slot] : model) ASSERT_EQ(table.find(id), slot) << id;
  for (uint32_t s = 0; s < appended.size(); ++s) ASSERT_EQ(table.id(s), appended[s]);
}

TEST(IdTableTest, SlotsWithoutMappingAndSelfAppend) {
  IdTable table;
  table.append("");  // a slot without a record
  table.append("a");
  EXPECT_EQ(table.map(1), std::nullopt);
  EXPECT_EQ(table.id(0), "");
  EXPECT_EQ(table.find(""), std::nullopt);
  EXPECT_EQ(table.find("b"), std::nullopt);
  EXPECT_EQ(table.unmap("b"), std::nullopt);

  // An id read back from the table itself, appended while the arena grows.
  for (int i = 0; i < 200; ++i) table.append(table.id(1));
  EXPECT_EQ(table.slot_count(), 202u);
  for (uint32_t s = 1; s < 202; ++s) ASSERT_EQ(table.id(s), "a");
  EXPECT_EQ(table.map(201), 1u);
  EXPECT_EQ(table.find("a"), 201u);
  EXPECT_EQ(table.mapped_count(), 1u);
  EXPECT_EQ(table.unmap("a"), 201u);
  EXPECT_EQ(table.find("a"), std::nullopt);
  EXPECT_EQ(table.mapped_count(), 0u);
}

// The bulk placement against one map call per slot: same index, same replaced slots, for a
// table that already holds mappings and a batch with repeated ids and unmapped slots between.
TEST(IdTableTest, MapAllPlacesAsMapDoesOneByOne) {
  std::mt19937 rng(7);
  IdTable bulk, single;
  std::vector<uint32_t> batch;
  for (uint32_t s = 0; s < 60000; ++s) {
    const std::string id = s % 11 == 0 ? "" : "id" + std::to_string(rng() % 40000);
    bulk.append(id);
    single.append(id);
    if (s < 5000) {
      (void)bulk.map(s);
      (void)single.map(s);
    } else if (!id.empty() && s % 7 != 0) {
      batch.push_back(s);
    }
  }
  std::vector<uint32_t> replaced;
  for (const uint32_t s : batch) {
    if (const auto previous = single.map(s)) replaced.push_back(*previous);
  }
  EXPECT_EQ(bulk.map_all(batch), replaced);
  EXPECT_FALSE(replaced.empty());
  EXPECT_EQ(bulk.mapped_count(), single.mapped_count());
  for (uint32_t k = 0; k < 40000; ++k) {
    const std::string id = "id" + std::to_string(k);
    ASSERT_EQ(bulk.find(id), single.find(id)) << id;
  }
  EXPECT_EQ(bulk.map_all({}), std::vector<uint32_t>{});
}

// The bulk append against one append per slot, onto a table that holds ids already and with
// empty ids between: the same ids by slot; an id of the table's own is refused and leaves the
// table as it was.
TEST(IdTableTest, AppendAllAppendsAsAppendDoesOneByOne) {
  std::mt19937 rng(11);
  IdTable bulk, single;
  for (const std::string id : {"x", "", "yy"}) {
    bulk.append(id);
    single.append(id);
  }
  std::vector<std::string> ids;
  for (int i = 0; i < 20000; ++i) {
    const std::string id = std::string(rng() % 40, 'a' + char(i % 26)) + std::to_string(i);
    ids.push_back(i % 9 == 0 ? "" : id);
  }
  bulk.append_all(ids.size(), [&](std::size_t i) { return std::string_view(ids[i]); });
  for (const std::string& id : ids) single.append(id);
  ASSERT_EQ(bulk.slot_count(), single.slot_count());
  for (uint32_t s = 0; s < single.slot_count(); ++s) ASSERT_EQ(bulk.id(s), single.id(s)) << s;

  const std::size_t before = bulk.slot_count();
  EXPECT_THROW(bulk.append_all(2, [&](std::size_t i) { return i == 0 ? "z" : bulk.id(5); }),
               util::InvariantViolation);
  EXPECT_EQ(bulk.slot_count(), before);
  bulk.append_all(0, [](std::size_t) { return std::string_view(); });
  EXPECT_EQ(bulk.slot_count(), before);
}

}  // namespace
}  // namespace vorbix
