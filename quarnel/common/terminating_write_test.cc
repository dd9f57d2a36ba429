// Tests of the writers: the buffered writer's terminate order, the counting writer's counts
// and the terminate token.
#include "quarnel/common/terminating_write.h"

#include <gtest/gtest.h>

#include <string>

#include "quarnel/common/counting_writer.h"
#include "src/util/error.h"

namespace quarnel {
namespace {

// Records every call; accepts at most `max_per_write` bytes per write; can fail chosen steps.
class RecordingWrite final : public TerminatingWrite {
 public:
  explicit RecordingWrite(std::string* log, std::size_t max_per_write = SIZE_MAX)
      : log_(log), max_per_write_(max_per_write) {}

  bool fail_write = false;
  bool fail_flush = false;

  io::Result<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    if (fail_write) return std::unexpected(io::Error::other("write refused"));
    // Accepting fewer bytes than offered is a legal short write, which callers have to loop over.
    const std::size_t n = std::min(bytes.size(), max_per_write_);
    *log_ += "write(" + std::string(bytes.begin(), bytes.begin() + n) + ")";
    return n;
  }
  io::Result<void> flush() override {
    if (fail_flush) return std::unexpected(io::Error::other("flush refused"));
    *log_ += "flush";
    return {};
  }
  io::Result<void> terminate_ref(AntiCallToken) override {
    *log_ += "terminate";
    return {};
  }

 private:
  std::string* log_;
  std::size_t max_per_write_;
};

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(BufferedWriter, TerminateWritesOutFlushesThenTerminates) {
  std::string log;
  BufferedWriter writer(std::make_unique<RecordingWrite>(&log));
  ASSERT_TRUE(writer.write_all(bytes_of("abc")));
  EXPECT_EQ(log, "") << "small writes stay in the buffer";
  ASSERT_TRUE(writer.terminate());
  EXPECT_EQ(log, "write(abc)flushterminate");
  // Terminating released the inner writer, so write() fails the invariant in inner() before it
  // buffers anything.
  EXPECT_THROW((void)writer.write(bytes_of("x")), vorbix::util::InvariantViolation);
}

TEST(BufferedWriter, FirstFailureStopsTheSequence) {
  std::string log;
  auto inner = std::make_unique<RecordingWrite>(&log);
  // Set before the move, while the test still holds the concrete type. The refused flush logs
  // nothing, so the log shows just the steps that succeeded.
  inner->fail_flush = true;
  BufferedWriter writer(std::move(inner));
  ASSERT_TRUE(writer.write_all(bytes_of("abc")));
  auto result = writer.terminate();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "flush refused");
  EXPECT_EQ(log, "write(abc)") << "terminate_ref must not run after a failed flush";
}

TEST(BufferedWriter, LargeWritesBypassTheBufferAndPartialInnerWritesLoop) {
  std::string log;
  // A limit of 2 makes flush_buffer loop: the five buffered bytes go out as 2, 2 and 1 before the
  // single flush.
  BufferedWriter writer(std::make_unique<RecordingWrite>(&log, 2));
  ASSERT_TRUE(writer.write_all(bytes_of("hello")));
  ASSERT_TRUE(writer.flush());
  EXPECT_EQ(log, "write(he)write(ll)write(o)flush");

  std::string big_log;
  BufferedWriter big(std::make_unique<RecordingWrite>(&big_log));
  // Exactly kCapacity is the smallest size that bypasses the buffer. As the buffer is empty, 0 +
  // 8192 does not exceed the capacity, so nothing is written out first.
  const std::string large(BufferedWriter::kCapacity, 'z');
  auto written = big.write(bytes_of(large));
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, large.size());
  EXPECT_EQ(big.buffered(), 0u);
  // The 7 extra characters are the "write(" and ")" that the recorder puts around the bytes; a
  // second inner write would add 7 more.
  EXPECT_EQ(big_log.size(), large.size() + 7);
}

TEST(CountingWriter, CountsOnlyAcceptedBytes) {
  std::string log;
  CountingWriter<std::unique_ptr<RecordingWrite>> counting(
      std::make_unique<RecordingWrite>(&log, 3));
  EXPECT_EQ(counting.written_bytes(), 0u);
  // Six bytes are offered and the inner writer takes three, so the count has to follow the
  // returned length and not the size of the request.
  auto partial = counting.write(bytes_of("abcdef"));
  ASSERT_TRUE(partial);
  EXPECT_EQ(*partial, 3u);
  EXPECT_EQ(counting.written_bytes(), 3u);
  // Two bytes fit under the limit of 3, so they go out whole and the count moves from 3 to 5.
  ASSERT_TRUE(counting.write_all(bytes_of("gh")));
  EXPECT_EQ(counting.written_bytes(), 5u);

  // Vectored writes take the first non-empty buffer only.
  const std::span<const std::uint8_t> buffers[] = {{}, bytes_of("ij"), bytes_of("kl")};
  EXPECT_EQ(counting.write_vectored(buffers), 2u);
  EXPECT_EQ(counting.written_bytes(), 7u);

  // The flag is set through the wrapper because the counting writer now owns the recorder.
  counting.get_mut()->fail_write = true;
  EXPECT_FALSE(counting.write(bytes_of("x")));
  EXPECT_FALSE(counting.write_all(bytes_of("x")));
  EXPECT_EQ(counting.written_bytes(), 7u) << "a failed write adds nothing";

  // Nested counters each count every byte that passes both, from 0 when they wrap.
  CountingWriter<VecWrite> inner(VecWrite({9, 9}));
  // Wrapping a pointer leaves `inner` in the test's hands, so its own count can still be read.
  // `outer` must not write once finish() has consumed `inner`.
  CountingWriter<CountingWriter<VecWrite>*> outer(&inner);
  ASSERT_TRUE(outer.write_all(bytes_of("xyz")));
  EXPECT_EQ(outer.written_bytes(), 3u);
  EXPECT_EQ(inner.written_bytes(), 3u);
  VecWrite finished = std::move(inner).finish();
  // The 2 bytes present before wrapping plus the 3 written; the counters saw only the latter.
  EXPECT_EQ(finished.bytes().size(), 5u);
}

}  // namespace
}  // namespace quarnel
