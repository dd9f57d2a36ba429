// Tests of zeroed blocks: both the heap and the mapped path give zeroed,
// aligned, writable bytes, and ownership moves.
#include "src/vector/hnsw/zeroed_block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace vorbix::hnsw {
namespace {

// Checks ZeroedBlock through its public interface, with sizes on both sides of the switch from
// heap to mapping, and follows one mapping's address and size as it is moved. The constant repeats
// the one in zeroed_block.cc: if that changes alone, the sizes below no longer straddle the
// switch.
constexpr uint64_t kHugePage = uint64_t{2} << 20;

TEST(ZeroedBlock, ZeroedAlignedAndWritableOnBothPaths) {
  // kHugePage - 1 is the largest heap block and kHugePage the smallest mapping; 5 * kHugePage + 3
  // is mapped as six huge pages, while size() still reports the bytes asked for.
  for (const uint64_t bytes : {uint64_t{1}, uint64_t{64}, kHugePage - 1, kHugePage,
                               5 * kHugePage + 3}) {
    SCOPED_TRACE(bytes);
    ZeroedBlock block = ZeroedBlock::allocate(bytes);
    ASSERT_TRUE(block);
    EXPECT_EQ(block.size(), bytes);
    const auto address = reinterpret_cast<uintptr_t>(block.data());
    EXPECT_EQ(address % 64, 0u);
    if (bytes >= kHugePage) { EXPECT_EQ(address % kHugePage, 0u); }
    EXPECT_TRUE(std::all_of(block.data(), block.data() + bytes,
                            [](std::byte b) { return b == std::byte{0}; }));
    block.data()[0] = std::byte{1};
    block.data()[bytes - 1] = std::byte{2};
    EXPECT_EQ(block.data()[bytes - 1], std::byte{2});
  }
  EXPECT_FALSE(ZeroedBlock::allocate(0));
}

TEST(ZeroedBlock, MoveTransfersOwnership) {
  ZeroedBlock a = ZeroedBlock::allocate(3 * kHugePage);
  std::byte* data = a.data();
  ZeroedBlock b = std::move(a);
  EXPECT_FALSE(a);
  EXPECT_EQ(b.data(), data);
  ZeroedBlock c = ZeroedBlock::allocate(100);
  c = std::move(b);  // releases c's heap block
  EXPECT_EQ(c.data(), data);
  EXPECT_EQ(c.size(), 3 * kHugePage);
}

}  // namespace
}  // namespace vorbix::hnsw
