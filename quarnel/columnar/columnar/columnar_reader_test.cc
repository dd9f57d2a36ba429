// Opening column files: the footer's checks and the refusals of files that do not hold together.
#include "quarnel/columnar/columnar/columnar_reader.h"

#include <vector>

#include <gtest/gtest.h>

#include "quarnel/columnar/columnar/columnar_writer.h"

namespace quarnel::columnar {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes empty_file(std::uint32_t num_docs) {
  ColumnarWriter writer;
  VecWrite out;
  EXPECT_TRUE(writer.serialize(num_docs, out));
  return std::move(out).into_bytes();
}

TEST(ColumnarReaderOpen, FooterChecks) {
  struct Case {
    const char* name;
    std::size_t at;
    std::uint8_t byte;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"version 2", 44, 2, true},
      {"version 1", 44, 1, true},
      {"version 0", 44, 0, false},
      {"version 3", 44, 3, false},
      {"magic", 51, 0x43, false},
      {"dictionary longer than the file", 32, 33, false},
      {"dictionary far longer than the file", 39, 0x80, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = empty_file(9);
    bytes[c.at] = c.byte;
    auto reader = ColumnarReader::open(OwnedBytes::from_vec(bytes));
    ASSERT_EQ(reader.has_value(), c.opens);
    if (c.opens) {
      EXPECT_EQ(reader->num_docs(), 9u);
      EXPECT_EQ(static_cast<std::uint8_t>(reader->format_version()), c.byte);
    } else {
      EXPECT_EQ(reader.error().kind(), io::ErrorKind::kInvalidData);
      EXPECT_EQ(reader.error().message(), "Invalid data");
    }
  }
}

TEST(ColumnarReaderOpen, FilesShorterThanTheFooterAreRefused) {
  const Bytes whole = empty_file(1);
  for (std::size_t len = 0; len < whole.size(); ++len) {
    SCOPED_TRACE(len);
    // The last `len` bytes: the footer cut from the front, or the table cut under the footer.
    Bytes tail(whole.end() - static_cast<std::ptrdiff_t>(len), whole.end());
    EXPECT_FALSE(ColumnarReader::open(OwnedBytes::from_vec(tail)));
  }
}

}  // namespace
}  // namespace quarnel::columnar
