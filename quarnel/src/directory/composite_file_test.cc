// Tests of composite files: the exact bytes, lookups, and damaged tables refused without
// reading outside the file.
#include "quarnel/src/directory/composite_file.h"

#include <gtest/gtest.h>

#include "quarnel/common/binary_serializable.h"
#include "quarnel/src/directory/directory_test_support.h"
#include "quarnel/src/directory/ram_directory.h"
#include "src/util/error.h"

namespace quarnel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using directory_test::bytes_of;
using directory_test::file_bytes;
using directory_test::text_of;

// With no sub-file the table is the count alone. A VInt marks its last byte with the high bit, so
// zero is the single byte 0x80, and the u32 after it gives that one-byte table length as 1, low
// byte first.
TEST(CompositeFile, EmptyCompositeIsFiveBytes) {
  RamDirectory directory = RamDirectory::create();
  ASSERT_TRUE(CompositeWrite::wrap(*directory.open_write("c")).close());
  const Bytes bytes = file_bytes(directory, "c");
  EXPECT_EQ(bytes, (Bytes{0x80, 0x01, 0x00, 0x00, 0x00}));
  auto composite = CompositeFile::open(FileSlice::from(bytes));
  ASSERT_TRUE(composite);
  EXPECT_EQ(composite->num_sub_files(), 0u);
  EXPECT_TRUE(composite->data().is_empty());
  EXPECT_EQ(CompositeFile::empty().open_read(0), std::nullopt);
}

TEST(CompositeFile, SubFilesBackToBackWithTheirTable) {
  RamDirectory directory = RamDirectory::create();
  CompositeWrite write = CompositeWrite::wrap(*directory.open_write("c"));
  ASSERT_TRUE(write.for_field(1).write_all(bytes_of("abc")));
  ASSERT_TRUE(write.for_field(2).write_all(bytes_of("defgh")));
  // Asking for the writer is what records the start, so this sub-file gets an entry at offset 8,
  // the end of the data, without a byte being written.
  write.for_field_with_idx(3, 0);  // started, left empty
  // The refused call must leave nothing behind: the bytes expected below still count three
  // entries.
  EXPECT_THROW(write.for_field(2), vorbix::util::InvariantViolation);
  ASSERT_TRUE(std::move(write).close());

  const Bytes bytes = file_bytes(directory, "c");
  // Starts are stored as differences from the previous start: 0, 3 and 8 become 0, 3 and 5. Each
  // entry takes 6 bytes here (1 for the delta, 4 for the field, 1 for the idx), so the table
  // length is 1 + 3 * 6 = 19, or 0x13.
  const Bytes expected{0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68,  // the sub-files
                       0x83,                                            // three entries
                       0x80, 0x01, 0x00, 0x00, 0x00, 0x80,              // (0, field 1, 0)
                       0x83, 0x02, 0x00, 0x00, 0x00, 0x80,              // (3, field 2, 0)
                       0x85, 0x03, 0x00, 0x00, 0x00, 0x80,              // (5, field 3, 0)
                       0x13, 0x00, 0x00, 0x00};                         // table length 19
  EXPECT_EQ(bytes, expected);

  auto composite = CompositeFile::open(FileSlice::from(bytes));
  ASSERT_TRUE(composite);
  EXPECT_EQ(text_of(*composite->open_read(1)), "abc");
  auto second = composite->open_read_with_idx(2, 0);
  ASSERT_TRUE(second);
  // The table holds no ends. Field 2 ends at 8 because the next entry starts there.
  EXPECT_EQ(second->range(), (ByteRange{3, 8}));
  EXPECT_EQ(text_of(*second), "defgh");
  auto empty = composite->open_read(3);
  ASSERT_TRUE(empty.has_value()) << "a started sub-file is present even when empty";
  EXPECT_TRUE(empty->is_empty());
  EXPECT_EQ(composite->open_read(4), std::nullopt);
  EXPECT_EQ(composite->open_read_with_idx(1, 1), std::nullopt);
}

TEST(CompositeFile, TwoSubFilesGiveTheDocumentedBody) {
  RamDirectory directory = RamDirectory::create();
  CompositeWrite write = CompositeWrite::wrap(*directory.open_write("c"));
  ASSERT_TRUE(write.for_field(1).write_all(bytes_of("abc")));
  ASSERT_TRUE(write.for_field(2).write_all(bytes_of("defgh")));
  ASSERT_TRUE(std::move(write).close());
  EXPECT_EQ(file_bytes(directory, "c"),
            (Bytes{0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x82, 0x80, 0x01, 0x00, 0x00,
                   0x00, 0x80, 0x83, 0x02, 0x00, 0x00, 0x00, 0x80, 0x0D, 0x00, 0x00, 0x00}));
}

// Appends the true length of the table, so the trailer is consistent and a case fails on the
// table's content alone.
Bytes composite_with_table(const Bytes& data, const Bytes& table) {
  VecWrite out;
  EXPECT_TRUE(out.write_all(data));
  EXPECT_TRUE(out.write_all(table));
  EXPECT_TRUE(binary_serialize(static_cast<std::uint32_t>(table.size()), out));
  return out.bytes();
}

// Each case is a damaged table; the sanitizer build checks that none is read outside the file.
TEST(CompositeFile, DamagedTablesAreRefused) {
  Bytes huge_count;
  // 2^32 needs five 7-bit groups, and the table ends right after them, which is why the message
  // reports 0 bytes left.
  VInt::serialize_into_vec(std::uint64_t{1} << 32, huge_count);
  struct Case {
    const char* name;
    Bytes file;
    io::ErrorKind kind;
    std::string message;
  };
  // In the overflow case the first delta decodes to 2^64 - 1, and adding the second delta of 2
  // would wrap to 1, inside the 2 data bytes, so entry 0 must be refused before the sum is made.
  // The cut field case pads its first idx to four bytes: 12 bytes then follow the count, as many
  // as two minimal entries need, and the damage shows only in the second field number.
  const Case cases[] = {
      {"shorter than 4 bytes", {1, 0, 0}, io::ErrorKind::kUnexpectedEof,
       "failed to fill whole buffer"},
      {"table longer than the file", {0x80, 0x09, 0x00, 0x00, 0x00}, io::ErrorKind::kUnexpectedEof,
       "failed to fill whole buffer"},
      {"count 2^32", composite_with_table({}, huge_count), io::ErrorKind::kInvalidData,
       "composite table announces 4294967296 sub-files but holds only 0 bytes"},
      {"start past the data", composite_with_table({1, 2}, {0x81, 0x83, 1, 0, 0, 0, 0x80}),
       io::ErrorKind::kInvalidData,
       "composite sub-file 0 starts past the end of the data (2 bytes)"},
      {"start sum overflows",
       composite_with_table({1, 2}, {0x82, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F,
                                     0x81, 1, 0, 0, 0, 0x80, 0x82, 1, 0, 0, 0, 0x80}),
       io::ErrorKind::kInvalidData, "composite sub-file 0 starts past the end of the data (2 bytes)"},
      {"field number cut",
       composite_with_table({}, {0x82, 0x80, 1, 0, 0, 0, 0x00, 0x00, 0x00, 0x80, 0x80, 2, 0}),
       io::ErrorKind::kUnexpectedEof, "failed to fill whole buffer"},
      {"cut VInt", composite_with_table({}, {0x81, 0x80, 1, 0, 0, 0, 0x00}),
       io::ErrorKind::kInvalidData, "Reach end of buffer while reading VInt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto composite = CompositeFile::open(FileSlice::from(c.file));
    // Stops the test here if a damaged file opens, because the checks below need an error to look
    // at.
    ASSERT_FALSE(composite);
    EXPECT_EQ(composite.error().kind(), c.kind);
    EXPECT_EQ(composite.error().message(), c.message);
  }
}

}  // namespace
}  // namespace quarnel
