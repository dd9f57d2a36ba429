// Tests of the dedicated compressor thread: its name, a writer dropped with blocks queued, write
// failures on a real folder through the fault-injecting file system, a thread that throws, and
// the harvest of a thread already joined. Run under ThreadSanitizer by make test-tsan.
#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

#include "quarnel/src/directory/mmap_directory.h"
#include "quarnel/src/store/test_helpers.h"
#include "src/util/fault_fs.h"
#include "src/util/temp_dir.h"

namespace quarnel {
namespace {

using namespace store_test;

TEST(CompressorThread, ADroppedWriterJoinsItsThreadAndFinishesTheFile) {
  const std::vector<Bytes> docs = random_docs(60, 300, 21);
  auto state = std::make_shared<MemoryFileState>();
  {
    StoreWriter writer = new_writer(state, {.block_size = 0, .dedicated = true});
    for (const Bytes& doc : docs) ASSERT_TRUE(writer.store_bytes(doc));
    // At most 3 blocks wait in the channel, so the thread has run and named itself.
    EXPECT_EQ(compressor_threads_running(), 1u);
  }
  EXPECT_EQ(compressor_threads_running(), 0u);
  ASSERT_TRUE(state->terminated);
  // With a block size of 0 every document was sent in a block of its own: none is lost.
  const StoreReader reader = open_store(state->bytes);
  for (std::uint32_t i = 0; i < docs.size(); ++i) {
    ASSERT_EQ(to_bytes(*reader.get_document_bytes(i)), docs[i]) << i;
  }
}

TEST(CompressorThread, AWriteFailureOnDiskSurfacesNoLaterThanClose) {
  vorbix::util::TempDir dir;
  auto fs = std::make_shared<vorbix::util::FaultFileSystem>();
  auto directory = MmapDirectory::open(dir.path(), fs);
  ASSERT_TRUE(directory);
  auto file = directory->open_write("seg.store");
  ASSERT_TRUE(file);
  auto writer = StoreWriter::create(std::move(*file), Compressor::kLz4, 2000, true);
  ASSERT_TRUE(writer);
  fs->add_fault(vorbix::util::FaultRule::once(vorbix::util::FsOp::kWrite, EIO));
  std::optional<io::Error> failure;
  for (const Bytes& doc : random_docs(500, 2000, 22)) {
    auto stored = writer->store_bytes(doc);
    if (!stored) {
      failure = stored.error();
      break;
    }
  }
  auto closed = std::move(*writer).close();
  if (!failure) {
    ASSERT_FALSE(closed);
    failure = closed.error();
  } else {
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "Thread already joined.");
  }
  EXPECT_EQ(failure->os_errno(), EIO) << failure->debug();
}

TEST(CompressorThread, AThreadEndedByAnExceptionReportsThatItPanicked) {
  auto state = std::make_shared<MemoryFileState>();
  state->fail_write = 1;
  state->throw_instead = true;
  StoreWriter writer = new_writer(state, {.block_size = 0, .dedicated = true});
  io::Result<void> first_failure;
  for (int i = 0; i < 10 && first_failure; ++i) first_failure = writer.store_bytes(Bytes(10, 1));
  auto closed = std::move(writer).close();
  const io::Error& error = first_failure ? closed.error() : first_failure.error();
  EXPECT_EQ(error.kind(), io::ErrorKind::kOther);
  EXPECT_EQ(error.message(), "Compressing thread panicked.");
  EXPECT_EQ(compressor_threads_running(), 0u);
}

TEST(CompressorThread, ASecondHarvestFindsTheThreadAlreadyJoined) {
  auto state = std::make_shared<MemoryFileState>();
  state->fail_write = 1;
  auto dedicated =
      DedicatedThreadBlockCompressorImpl::create(BlockCompressorImpl(Compressor::kNone, std::make_unique<MemoryFile>(state)));
  ASSERT_TRUE(dedicated);
  // The first block fails in the thread; a later send finds it gone and harvests its error.
  io::Result<void> sent;
  for (int i = 0; i < 10 && sent; ++i) sent = dedicated->compress_block_and_write(Bytes(12, 0), 1);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().os_errno(), EIO);
  auto closed = dedicated->close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), io::ErrorKind::kOther);
  EXPECT_EQ(closed.error().message(), "Thread already joined.");
  std::optional<CompressorThread> none;
  EXPECT_EQ(harvest_thread_result(none).error().message(), "Thread already joined.");
}

}  // namespace
}  // namespace quarnel
