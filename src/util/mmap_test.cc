// Tests of read-only maps over real files. Single-threaded.
#include "src/util/mmap.h"

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "src/util/fs.h"
#include "src/util/temp_dir.h"

namespace vorbix::util {
namespace {

// The permission field of the /proc/self/maps line that holds `address`, e.g. "r--s".
std::string mapping_permissions(const void* address) {
  const auto target = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string range, perms;
    in >> range >> perms;
    // The range field reads "lo-hi" in hexadecimal without a prefix, hence base 16 below. The
    // upper end is exclusive.
    const auto dash = range.find('-');
    const auto lo = std::stoull(range.substr(0, dash), nullptr, 16);
    const auto hi = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (target >= lo && target < hi) return perms;
  }
  // No mapping holds the address; the empty string matches no permission field.
  return "";
}

class MmapTest : public ::testing::Test {
 protected:
  std::string write_file(const std::string& name, const std::string& content) {
    const std::string path = dir_.file(name);
    // A failed write is reported but does not stop the test, so the path is returned either way.
    EXPECT_TRUE(atomic_write(fs_, path, content));
    return path;
  }

  PosixFileSystem fs_;
  TempDir dir_;
};

TEST_F(MmapTest, MapsTheWholeFileReadOnlyAndOutlivesTheHandle) {
  // The 17 extra bytes end the file inside a page, so a size rounded to pages would show.
  std::string content(3 * 4096 + 17, '\0');
  // The pattern repeats only every 256 bytes, so a view shifted by less than that differs.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  const std::string path = write_file("seg", content);
  Mmap map;
  {
    auto file = fs_.open(path, OpenOptions::read_only()).value();
    map = file->map(MapAdvice::kRandom).value();
  }
  ASSERT_EQ(map.size(), content.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(map.data()), map.size()), content);
  // Shared and never writable.
  EXPECT_EQ(mapping_permissions(map.data()), "r--s");
  // Offset 100 lies inside a page, which makes advise round its start down.
  EXPECT_TRUE(map.advise(MapAdvice::kSequential, 100, 5000));
  EXPECT_TRUE(map.advise(MapAdvice::kWillNeed));

  Mmap moved = std::move(map);
  // Reading the moved-from map is intended: a move leaves an empty view.
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(moved.bytes()[1], static_cast<std::uint8_t>(7));
}

TEST_F(MmapTest, ZeroLengthFileGivesAnEmptyView) {
  const std::string path = write_file("empty", "");
  auto map = fs_.map_file(path);
  ASSERT_TRUE(map) << map.error().describe();
  EXPECT_TRUE(map->empty());
  EXPECT_EQ(map->size(), 0u);
  EXPECT_TRUE(map->bytes().empty());
  // A hint on an empty view succeeds without any mapping to apply it to.
  EXPECT_TRUE(map->advise(MapAdvice::kWillNeed));
}

TEST_F(MmapTest, RangesNeedNotBePageAligned) {
  std::string content(3 * 4096, 'a');
  content.replace(5000, 5, "HELLO");
  const std::string path = write_file("range", content);
  auto file = fs_.open(path, OpenOptions::read_only()).value();
  // With 4096-byte pages these start inside a page, on its edge, and one byte before an edge so
  // that two pages are needed; 12287 is the file's last byte.
  const struct {
    std::uint64_t offset, length;
  } cases[] = {{5000, 5}, {0, 1}, {4096, 4096}, {4095, 2}, {12287, 1}};
  for (const auto& c : cases) {
    auto map = file->map_range(c.offset, c.length).value();
    ASSERT_EQ(map.size(), c.length);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(map.data()), map.size()),
              content.substr(c.offset, c.length))
        << c.offset;
  }
  EXPECT_TRUE(file->map_range(100, 0).value().empty());
  // Past the end: an error value rather than a map that faults when read.
  for (const auto& [offset, length] :
       {std::pair<std::uint64_t, std::uint64_t>{12287, 2}, {12289, 1}, {1, UINT64_MAX}}) {
    // The file has 12288 bytes. The first range ends one byte past it, the second starts past it,
    // and 1 + UINT64_MAX wraps to 0, which a plain check of the sum would accept.
    auto beyond = file->map_range(offset, length);
    ASSERT_FALSE(beyond) << offset;
    EXPECT_EQ(beyond.error().errno_value(), EINVAL);
  }
}

TEST_F(MmapTest, MissingFileIsAnErrorValue) {
  auto map = fs_.map_file(dir_.file("absent"));
  ASSERT_FALSE(map);
  EXPECT_EQ(map.error().errno_value(), ENOENT);
}

}  // namespace
}  // namespace vorbix::util
