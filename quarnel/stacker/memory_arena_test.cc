// Tests of the arena's page accounting and of the linked list's block chain.
#include "quarnel/stacker/memory_arena.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "quarnel/stacker/exp_unrolled_linked_list.h"
#include "src/util/error.h"

namespace quarnel::stacker {
namespace {

TEST(MemoryArena, ANewArenaHoldsOneEmptyPage) {
  MemoryArena arena;
  EXPECT_EQ(arena.mem_usage(), 1048576u);
  EXPECT_EQ(arena.allocate_space(10), Addr::new_addr(0, 0));
  EXPECT_EQ(arena.allocate_space(6), Addr::new_addr(0, 10));
  // The eight bytes from offset 3 span both allocations, which are adjacent without padding.
  EXPECT_EQ(arena.read<std::uint64_t>(Addr::new_addr(0, 3)), 0u) << "pages start zeroed";
}

TEST(MemoryArena, ThePageRemainderStaysInThePageAndOneByteMoreOpensANewOne) {
  MemoryArena arena;
  arena.allocate_space(1000);
  // 1000 + (1,048,576 - 1000) equals kPageSize, which the arena's <= comparison still accepts.
  EXPECT_EQ(arena.allocate_space(kPageSize - 1000), Addr::new_addr(0, 1000));
  EXPECT_EQ(arena.num_pages(), 1u) << "a request may fill a page exactly";

  MemoryArena other;
  other.allocate_space(1000);
  // One byte more than the remainder, so the request moves whole to page 1 instead of being split.
  EXPECT_EQ(other.allocate_space(kPageSize - 999), Addr::new_addr(1, 0));
  EXPECT_EQ(other.mem_usage(), 2 * 1048576u);
  // Allocation looks at the last page only, so even a single byte does not go back to page 0.
  EXPECT_EQ(other.allocate_space(1), Addr::new_addr(1, kPageSize - 999))
      << "the rest of page 0 stays empty for good";
}

TEST(MemoryArena, ValuesGoInAndOutAtUnalignedAddresses) {
  MemoryArena arena;
  // Three bytes first, so the eight-byte value starts at offset 3, which is not a multiple of its
  // alignment.
  arena.allocate_space(3);
  const Addr addr = arena.allocate_space(8);
  arena.write_at<std::uint64_t>(addr, 0x0102030405060708ull);
  EXPECT_EQ(arena.read<std::uint64_t>(addr), 0x0102030405060708ull);
  // The value is copied in the machine's byte order, so on a little-endian target its lowest byte
  // comes first.
  EXPECT_EQ(arena.slice(addr, 2)[0], 0x08);
  EXPECT_EQ(arena.slice_from(addr).size(), kPageSize - 3);
}

TEST(MemoryArena, AFourThousandAndNinetySeventhPageIsAnInternalError) {
  MemoryArena arena;
  // The first request fills the page the constructor made and each later one opens a page, so 4096
  // requests give 4096 pages.
  for (std::size_t page = 0; page < kMaxNumPages; ++page) arena.allocate_space(kPageSize);
  EXPECT_EQ(arena.num_pages(), kMaxNumPages);
  EXPECT_THROW(arena.allocate_space(1), vorbix::util::InvariantViolation);
  // The limit is checked before a page is mapped or recorded, so the failed request leaves the
  // count as it was.
  EXPECT_EQ(arena.num_pages(), kMaxNumPages);
}

std::vector<std::uint8_t> read_all(const ExpUnrolledLinkedList& list, const MemoryArena& arena) {
  std::vector<std::uint8_t> out;
  list.read_to_end(arena, out);
  return out;
}

TEST(ExpUnrolledLinkedList, BlocksDoubleFromEightBytes) {
  MemoryArena arena;
  ExpUnrolledLinkedList list;
  EXPECT_TRUE(read_all(list, arena).empty());
  const std::vector<std::uint8_t> eight = {1, 2, 3, 4, 5, 6, 7, 8};
  list.writer(arena).extend_from_slice(eight);
  EXPECT_EQ(list.remaining_cap(), 0u);
  // Counting starts at 2, so 3 means one block: filling it exactly has not opened a second.
  EXPECT_EQ(list.block_num(), 3u);
  EXPECT_EQ(read_all(list, arena), eight);

  list.writer(arena).write_u32_vint(0);  // one byte: 0x80
  EXPECT_EQ(list.block_num(), 4u);
  EXPECT_EQ(list.remaining_cap(), 15u) << "the ninth byte opens a 16-byte block";
  std::vector<std::uint8_t> expected = eight;
  expected.push_back(0x80);
  EXPECT_EQ(read_all(list, arena), expected);
}

TEST(ExpUnrolledLinkedList, ThirteenBlocksHold65528BytesAndLaterOnes32768) {
  std::uint32_t total = 0;
  for (std::uint32_t n = 3; n <= 15; ++n) total += ExpUnrolledLinkedList::block_capacity(n);
  // The capacities 2^3 to 2^15 add up to 2^16 - 2^3 = 65,528.
  EXPECT_EQ(total, 65528u);
  EXPECT_EQ(ExpUnrolledLinkedList::block_capacity(16), 32768u);
  EXPECT_EQ(ExpUnrolledLinkedList::block_capacity(40), 32768u);

  MemoryArena arena;
  ExpUnrolledLinkedList list;
  std::vector<std::uint8_t> bytes(65528, 7);
  list.writer(arena).extend_from_slice(bytes);
  EXPECT_EQ(list.block_num(), 15u);
  EXPECT_EQ(list.remaining_cap(), 0u);
  // Block 15 is full, so 40,000 bytes need blocks 16 and 17 of 32,768 each, leaving 65,536 -
  // 40,000 = 25,536 free.
  list.writer(arena).extend_from_slice(std::vector<std::uint8_t>(40000, 9));
  EXPECT_EQ(list.block_num(), 17u);
  EXPECT_EQ(list.remaining_cap(), 2 * 32768u - 40000u);
}

// Five lists take blocks from one arena in random turns, so a list's blocks are generally not
// neighbours and reading back depends on the links. A plain vector per list serves as the model.
TEST(ExpUnrolledLinkedList, RandomAppendsToInterleavedListsReadBackExactly) {
  const unsigned seed = 20;
  std::mt19937 rng(seed);
  MemoryArena arena;
  std::vector<ExpUnrolledLinkedList> lists(5);
  std::vector<std::vector<std::uint8_t>> model(5);
  for (int step = 0; step < 3000; ++step) {
    const std::size_t i = rng() % lists.size();
    // Every hundredth step may append up to 70,000 bytes, enough to cross several blocks in one
    // call; the others stay short, and a length of 0 must change nothing.
    std::uniform_int_distribution<std::size_t> length(0, step % 100 == 0 ? 70000 : 40);
    std::vector<std::uint8_t> chunk(length(rng));
    for (auto& b : chunk) b = static_cast<std::uint8_t>(rng());
    if (rng() % 4 == 0) {
      // The random shift varies the magnitude, so encodings of different lengths occur, not mostly
      // five-byte ones.
      const std::uint32_t v = rng() >> (rng() % 32);
      lists[i].writer(arena).write_u32_vint(v);
      // Encoded here separately, seven bits at a time from the lowest, so the writer is not
      // checked against itself.
      std::vector<std::uint8_t> encoded;
      std::uint32_t x = v;
      while (x >= 128) {
        encoded.push_back(static_cast<std::uint8_t>(x & 0x7f));
        x >>= 7;
      }
      encoded.push_back(static_cast<std::uint8_t>(x | 0x80));
      model[i].insert(model[i].end(), encoded.begin(), encoded.end());
    } else {
      lists[i].writer(arena).extend_from_slice(chunk);
      model[i].insert(model[i].end(), chunk.begin(), chunk.end());
    }
  }
  for (std::size_t i = 0; i < lists.size(); ++i) {
    ASSERT_EQ(read_all(lists[i], arena), model[i]) << "list " << i << ", seed " << seed;
  }
}

}  // namespace
}  // namespace quarnel::stacker
