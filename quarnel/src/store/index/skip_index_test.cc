// Tests of the document store's skip index: layer counts and exact bytes, seeks to every
// document, refused checkpoints, damaged layer tables and the checked walk of the bottom layer.
#include "quarnel/src/store/index/skip_index.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarnel/src/store/index/skip_index_builder.h"

namespace quarnel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Block i holds 1 + i % 5 documents and 100 + 7 * (i % 3) bytes, back to back.
std::vector<Checkpoint> blocks(std::size_t count) {
  std::vector<Checkpoint> out;
  std::uint32_t doc = 0;
  std::uint64_t byte = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t docs = 1 + i % 5;
    const std::uint64_t bytes = 100 + 7 * (i % 3);
    out.push_back({{byte, byte + bytes}, {doc, doc + docs}});
    doc += docs;
    byte += bytes;
  }
  return out;
}

Bytes build(const std::vector<Checkpoint>& checkpoints) {
  SkipIndexBuilder builder;
  for (const Checkpoint& checkpoint : checkpoints) EXPECT_TRUE(builder.insert(checkpoint));
  return std::move(builder).into_bytes();
}

SkipIndex open_ok(const Bytes& bytes) {
  auto index = SkipIndex::open(OwnedBytes::from_vec(bytes));
  EXPECT_TRUE(index) << (index ? "" : index.error().message());
  return index ? std::move(*index) : SkipIndex();
}

std::size_t count(LayerCursor cursor) {
  std::size_t n = 0;
  while (cursor.next()) ++n;
  return n;
}

TEST(SkipIndex, LayerCountGrowsWithTheLogarithmOfTheBlockCount) {
  struct Case {
    std::size_t blocks;
    std::size_t layers;
    std::size_t top_checkpoints;
  };
  for (const Case& c : {Case{1, 1, 1}, Case{7, 1, 7}, Case{8, 2, 1}, Case{63, 2, 8},
                        Case{64, 3, 1}, Case{511, 3, 8}, Case{512, 4, 1}}) {
    SCOPED_TRACE(c.blocks);
    const SkipIndex index = open_ok(build(blocks(c.blocks)));
    ASSERT_EQ(index.layers().size(), c.layers);
    EXPECT_EQ(count(index.layers().front().cursor()), c.top_checkpoints);
    EXPECT_EQ(count(index.checkpoints()), c.blocks);
  }
}

TEST(SkipIndex, ExactBytesOfNoBlockAndOfOneBlock) {
  EXPECT_EQ(build({}), Bytes({0x80}));
  EXPECT_TRUE(open_ok({0x80}).layers().empty());
  // L = 1, the layer ends at 5; the group: n = 1, first doc 0, first byte 0, 1 doc, 100 bytes.
  EXPECT_EQ(build(blocks(1)), Bytes({0x81, 0x85, 0x81, 0x80, 0x80, 0x81, 0xE4}));
}

TEST(SkipIndex, EveryDocumentSeeksToItsOwnBlock) {
  for (std::size_t n : {1, 7, 8, 9, 63, 64, 65, 600}) {
    SCOPED_TRACE(n);
    const std::vector<Checkpoint> expected = blocks(n);
    const SkipIndex index = open_ok(build(expected));
    for (const Checkpoint& block : expected) {
      for (std::uint32_t doc = block.doc_range.start; doc < block.doc_range.end; ++doc) {
        ASSERT_EQ(index.seek(doc), block) << doc;
      }
    }
    EXPECT_FALSE(index.seek(expected.back().doc_range.end).has_value());
    EXPECT_FALSE(index.seek(UINT32_MAX).has_value());
  }
  // Without layers the starting checkpoint comes back, whose empty block cannot be read.
  EXPECT_EQ(open_ok({0x80}).seek(5), (Checkpoint{{0, 0}, {0, 1}}));
}

TEST(SkipIndex, ACheckpointThatDoesNotFollowIsRefusedAndNothingRegistered) {
  for (const Checkpoint& bad : {Checkpoint{{100, 150}, {2, 4}}, Checkpoint{{101, 150}, {1, 4}},
                                Checkpoint{{0, 150}, {0, 4}}}) {
    SCOPED_TRACE(bad.debug());
    SkipIndexBuilder builder;
    ASSERT_TRUE(builder.insert({{0, 100}, {0, 1}}));
    auto refused = builder.insert(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), io::ErrorKind::kInvalidData);
    ASSERT_TRUE(builder.insert({{100, 150}, {1, 4}}));
    EXPECT_EQ(count(open_ok(std::move(builder).into_bytes()).checkpoints()), 2u);
  }
}

TEST(SkipIndex, DamagedLayerTablesFailToOpen) {
  const Bytes valid = build(blocks(9));
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;
  };
  Bytes falling = valid;
  falling[1] = static_cast<std::uint8_t>(valid[2] + 1);  // the top layer ends after the bottom one
  Bytes past = valid;
  past[2] = 0x80 | 120;    // the bottom layer ends past the bytes
  const std::vector<Case> cases = {
      {"empty", {}, "Reach end of buffer while reading VInt"},
      {"cut end offset", {0x82, 0x81, 0x05}, "Reach end of buffer while reading VInt"},
      {"more layers than bytes", {0x85, 0x81}, nullptr},
      {"falling ends", falling, nullptr},
      {"end past the bytes", past, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto index = SkipIndex::open(OwnedBytes::from_vec(c.bytes));
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().kind(), io::ErrorKind::kInvalidData);
    if (c.message != nullptr) {
      EXPECT_EQ(index.error().message(), c.message);
    }
  }
}

TEST(SkipIndex, CheckedWalkRefusesDamagedBottomLayers) {
  const std::vector<Checkpoint> expected = blocks(20);
  const std::uint64_t data_len = expected.back().byte_range.end;
  const Bytes valid = build(expected);
  auto all = open_ok(valid).checked_checkpoints(data_len);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, expected);

  // The table is 81 ends; the bottom layer is the last one. Cutting its last group's final
  // byte keeps the table valid but leaves a group that cannot be decoded.
  Bytes cut = valid;
  cut.pop_back();
  cut[2] = static_cast<std::uint8_t>(0x80 | ((cut[2] & 0x7f) - 1));
  const SkipIndex cut_index = open_ok(cut);
  EXPECT_EQ(count(cut_index.checkpoints()), 16u) << "an unchecked walk stops silently";
  std::vector<std::pair<std::string, Result<std::vector<Checkpoint>>>> refused;
  refused.emplace_back("cut group", cut_index.checked_checkpoints(data_len));
  refused.emplace_back("short data area", open_ok(valid).checked_checkpoints(data_len + 1));
  // Two one-block groups; the second starts at document 5 instead of 1.
  const Bytes jump = {0x81, 0x8A, 0x81, 0x80, 0x80, 0x81, 0x8A, 0x81, 0x85, 0x8A, 0x81, 0x8A};
  EXPECT_EQ(count(open_ok(jump).checkpoints()), 2u);
  refused.emplace_back("block that does not follow", open_ok(jump).checked_checkpoints(20));
  std::vector<Checkpoint> shifted = expected;
  for (Checkpoint& c : shifted) {
    c.byte_range.start += 10;
    c.byte_range.end += 10;
  }
  refused.emplace_back("first block not at byte 0",
                       open_ok(build(shifted)).checked_checkpoints(data_len + 10));
  for (auto& [name, result] : refused) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), QuarnelError::Kind::kDataCorruption);
  }
}

}  // namespace
}  // namespace quarnel
