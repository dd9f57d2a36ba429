// Tests of the in-memory directory: names taken at open_write, flush publishing, locks and the
// default lock protocol.
#include "quarnel/src/directory/ram_directory.h"

#include <gtest/gtest.h>

#include "quarnel/src/directory/directory_test_support.h"

namespace quarnel {
namespace {

using directory_test::bytes_of;
using directory_test::text_of;

// Exercises the in-memory directory through its public calls and reads content back after each
// step. Every content check through the helper opens a new slice, so it sees what is published at
// that moment; a failed open is recorded as a test failure and yields a marker text instead of
// dereferencing an empty result. The lock test treats the lock as an ordinary file whose existence
// can be checked. The last test leaves the directory aside and covers the watch list and its
// one-shot results.
std::string read_all(const Directory& directory, const std::string& path) {
  auto slice = directory.open_read(path);
  EXPECT_TRUE(slice);
  if (!slice) return "<missing>";
  return text_of(*slice);
}

TEST(RamDirectory, OpenWriteTakesTheNameAndFlushPublishes) {
  RamDirectory directory = RamDirectory::create();
  auto writer = directory.open_write("a");
  ASSERT_TRUE(writer);
  EXPECT_EQ(directory.exists("a"), true);
  EXPECT_EQ(read_all(directory, "a"), "") << "empty until the first flush";

  ASSERT_TRUE((*writer)->write_all(bytes_of("first")));
  // Written bytes stay with the writer until a flush, so the file still reads as empty here.
  EXPECT_EQ(read_all(directory, "a"), "");
  ASSERT_TRUE((*writer)->flush());
  EXPECT_EQ(read_all(directory, "a"), "first");
  ASSERT_TRUE((*writer)->write_all(bytes_of("+more")));
  // No flush is called after "+more", so this also checks that terminate publishes what is still
  // pending.
  ASSERT_TRUE((*writer)->terminate());
  EXPECT_EQ(read_all(directory, "a"), "first+more") << "each flush replaces the whole content";

  // Finishing the writer does not free the name: it stays taken as long as the file exists, and
  // the refused open must leave the content alone.
  auto again = directory.open_write("a");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is_file_already_exists());
  EXPECT_EQ(read_all(directory, "a"), "first+more");
}

TEST(RamDirectory, UnflushedBytesAreLostAndReadersKeepOldSlices) {
  RamDirectory directory = RamDirectory::create();
  {
    // The inner scope destroys the writer with neither flush nor terminate; the name survives with
    // empty content.
    auto writer = directory.open_write("lost");
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->write_all(bytes_of("never flushed")));
  }
  EXPECT_EQ(read_all(directory, "lost"), "");

  ASSERT_TRUE(directory.atomic_write("b", bytes_of("old")));
  // Taken before the delete on purpose: the slice must keep the old bytes after the name is gone.
  auto old_slice = directory.open_read("b");
  ASSERT_TRUE(old_slice);
  ASSERT_TRUE(directory.delete_file("b"));
  EXPECT_EQ(directory.exists("b"), false);
  auto missing = directory.delete_file("b");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_file_does_not_exist());
  EXPECT_EQ(old_slice->read_bytes()->as_slice()[0], 'o');
  auto read = directory.atomic_read("b");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is_file_does_not_exist());

  // Clones share the content.
  std::unique_ptr<Directory> clone = directory.box_clone();
  ASSERT_TRUE(clone->atomic_write("c", bytes_of("shared")));
  EXPECT_EQ(directory.atomic_read("c"), (std::vector<std::uint8_t>{'s', 'h', 'a', 'r', 'e', 'd'}));
  EXPECT_EQ(directory.debug(), "RamDirectory");
}

TEST(RamDirectory, LockIsTheLockFile) {
  RamDirectory directory = RamDirectory::create();
  auto held = directory.acquire_lock(INDEX_WRITER_LOCK());
  ASSERT_TRUE(held);
  EXPECT_EQ(directory.exists(".quarnel-writer.lock"), true);
  auto second = directory.acquire_lock(INDEX_WRITER_LOCK());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is_busy());
  held->release();
  EXPECT_EQ(directory.exists(".quarnel-writer.lock"), false) << "release deletes the lock file";

  // A lock file deleted by someone else: the release is silent.
  auto again = directory.acquire_lock(INDEX_WRITER_LOCK());
  ASSERT_TRUE(again);
  ASSERT_TRUE(directory.delete_file(".quarnel-writer.lock"));
  again->release();
  EXPECT_TRUE(directory.acquire_lock(INDEX_WRITER_LOCK()));
}

TEST(WatchCallbackList, BroadcastWithoutSubscribersSucceedsAtOnce) {
  WatchCallbackList list;
  EXPECT_TRUE(list.broadcast().wait());
  {
    // The handle dies at the closing brace, which leaves the list's weak pointer expired. The next
    // broadcast prunes it and succeeds without starting a thread.
    WatchHandle dropped = list.subscribe([] { FAIL() << "a dropped handle is not called"; });
  }
  EXPECT_TRUE(list.broadcast().wait());
  auto failed = FutureResult<int>::failed(QuarnelError::invalid_argument("x")).wait();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "An invalid argument was passed: 'x'");
  // Destroying the sender without a value breaks the promise; wait turns that into a SystemError
  // carrying the text given here.
  auto [pending, sender] = FutureResult<int>::create("lost sender");
  { auto gone = std::move(sender); }
  auto lost = std::move(pending).wait();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().display(), "System error.'lost sender'");
}

}  // namespace
}  // namespace quarnel
