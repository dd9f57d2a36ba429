// Tests of OwnedBytes and FileSlice: sharing, range checks and front reads.
#include "quarnel/common/file_slice.h"

#include <gtest/gtest.h>

#include <numeric>

#include "src/util/error.h"

namespace quarnel {
namespace {

using vorbix::util::InvariantViolation;

// Exercises the byte and slice types on buffers where each byte equals its index, so a value read
// back reveals the offset it came from. Violations are caught and compared as text, which also
// pins the order of the range checks. Pointer comparisons prove that splitting and nesting share
// storage instead of copying.
std::vector<std::uint8_t> iota_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

// Returns the text of the violation f throws, or a fixed sentence when it returns normally. Other
// exception types escape and fail the test.
template <typename F>
std::string invariant_text(F&& f) {
  try {
    f();
  } catch (const InvariantViolation& e) {
    return e.what();
  }
  return "no invariant violation";
}

TEST(OwnedBytes, SplitSliceAndFrontReadsShareStorage) {
  OwnedBytes bytes = OwnedBytes::from_vec(iota_bytes(13));
  auto [left, right] = bytes.split(4);
  EXPECT_EQ(left.len(), 4u);
  EXPECT_EQ(right[0], 4);
  EXPECT_EQ(right.data(), bytes.data() + 4) << "no copy";
  EXPECT_EQ(left.owner(), bytes.owner());
  // Splitting exactly at the length is allowed and leaves an empty right part; one byte more is a
  // violation.
  auto [all, none] = bytes.split(13);
  EXPECT_TRUE(none.is_empty());
  EXPECT_EQ(invariant_text([&] { (void)bytes.split(14); }), "mid > len");

  EXPECT_EQ(right.read_u8(), 4);
  // Front reads advance the object they are called on, so a copy is used to leave right in place
  // for the u64 read below.
  OwnedBytes peek = right;
  auto prefix = peek.read_prefix(2);
  ASSERT_TRUE(prefix);
  EXPECT_EQ((*prefix)[1], 6);
  EXPECT_EQ(peek.len(), right.len() - 2);
  // Asking for more than is left yields no value instead of throwing.
  EXPECT_FALSE(peek.read_prefix(100));
  // read_u8 took byte 4, so bytes 5 to 12 remain. Read as little-endian, the first byte, 05, is
  // the lowest, and the eight bytes empty the view.
  EXPECT_EQ(right.read_u64(), 0x0C0B0A0908070605u);
  EXPECT_TRUE(right.is_empty());
  auto short_read = right.read_u8();
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().kind(), io::ErrorKind::kUnexpectedEof);
  EXPECT_EQ(short_read.error().message(), "failed to fill whole buffer");

  EXPECT_EQ(bytes.slice(2, 5).as_slice()[0], 2);
  EXPECT_NE(invariant_text([&] { (void)bytes.slice(5, 14); }), "no invariant violation");
  EXPECT_EQ(OwnedBytes::from_vec({1, 2, 3}).debug(), "OwnedBytes([1, 2, 3], len=3)");
  // The text stops after ten bytes, while len still gives the full 13.
  EXPECT_EQ(bytes.debug(), "OwnedBytes([0, 1, 2, 3, 4, 5, 6, 7, 8, 9], len=13)");
}

TEST(FileSlice, RangeChecksInOrderWithTheirTexts) {
  FileSlice slice = FileSlice::from(iota_bytes(10));
  auto [left, right] = slice.split(10);
  EXPECT_EQ(left.len(), 10u);
  EXPECT_TRUE(right.is_empty());
  EXPECT_EQ(invariant_text([&] { (void)slice.split(11); }),
            "assertion failed: end <= orig_range.end");

  FileSlice inner = slice.slice(ByteRange{2, 8});
  // inner covers [2, 8) of the handle, so start 7 becomes 9, past 8. The end is out of range too,
  // but the start is checked first.
  EXPECT_EQ(invariant_text([&] { (void)inner.slice(ByteRange{7, 9}); }),
            "assertion failed: start <= orig_range.end");
  EXPECT_EQ(invariant_text([&] { (void)inner.slice(ByteRange{3, 2}); }),
            "assertion failed: end >= start");
  // 2 + SIZE_MAX wraps, which counts as an end before the start.
  EXPECT_EQ(invariant_text([&] { (void)inner.slice(ByteRange{0, SIZE_MAX}); }),
            "assertion failed: end >= start");
  // The start is fine here and the end becomes 2 + 7 = 9, so only the last check fails.
  EXPECT_EQ(invariant_text([&] { (void)inner.slice(ByteRange{0, 7}); }),
            "assertion failed: end <= orig_range.end");

  auto whole = slice.read_bytes_slice(ByteRange{0, 10});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->len(), 10u);
  EXPECT_EQ(invariant_text([&] { (void)slice.read_bytes_slice(ByteRange{0, 11}); }),
            "end of requested range exceeds the fileslice length (11 > 10)");
  EXPECT_EQ(invariant_text([&] { (void)inner.read_bytes_async(ByteRange{0, 7}); }),
            "`to` exceeds the fileslice length");

  // The process stays usable after the violations: the same slice still reads.
  auto bytes = inner.read_bytes();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->as_slice()[0], 2);
  // Relative [1, 3) of a view starting at 2 begins at byte 3.
  auto async = inner.read_bytes_async(ByteRange{1, 3}).get();
  ASSERT_TRUE(async);
  EXPECT_EQ(async->as_slice()[0], 3);
}

TEST(FileSlice, SubViewsAndHandles) {
  FileSlice slice = FileSlice::from(iota_bytes(10));
  auto [body, tail] = slice.split_from_end(4);
  EXPECT_EQ(body.len(), 6u);
  EXPECT_EQ(tail.read_bytes()->as_slice()[0], 6);
  EXPECT_EQ(slice.slice(std::nullopt, 3).len(), 3u);
  EXPECT_EQ(slice.slice(7, std::nullopt).read_bytes()->as_slice()[0], 7);
  EXPECT_EQ(slice.slice_to(0).len(), 0u);
  EXPECT_EQ(FileSlice::empty().len(), 0u);
  EXPECT_TRUE(FileSlice::empty().is_empty());

  // A slice as a handle of its own reads relative to itself, and shares the bytes.
  FileSlice nested(tail.as_handle());
  EXPECT_EQ(nested.len(), 4u);
  EXPECT_EQ(nested.read_bytes_slice(ByteRange{1, 2})->as_slice()[0], 7);
  // The tail starts at byte 6 of the buffer; equal addresses show that two layers of views still
  // copy nothing.
  EXPECT_EQ(nested.read_bytes()->data(), slice.read_bytes()->data() + 6);
  EXPECT_EQ(slice.slice(ByteRange{1, 3}).debug(),
            "FileSlice(OwnedBytes([0, 1, 2, 3, 4, 5, 6, 7, 8, 9], len=10), 1..3)");
}

}  // namespace
}  // namespace quarnel
