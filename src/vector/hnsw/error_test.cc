// HNSWError: display texts, debug forms, sources and conversions.
#include "src/vector/hnsw/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vorbix::hnsw {
namespace {

using E = HNSWError;

// Runs one table row per variant through every text form, so a changed wording, a reordered
// variant or a wrong kind shows up here.
TEST(HNSWErrorTest, DisplayAndDebugForms) {
  const util::IoError io(ENOENT, "open", "/x/segment_3.bin");
  const util::CodingError coding("Data too short: need 4 bytes at position 2, have 5");
  struct Case {
    HNSWError error;
    E::Kind kind;
    const char* display;
    // An owned string, because the rows for wrapped errors join their expected text at run time
    // from the inner error's own debug form.
    std::string debug;
  };
  // Rows must follow the variant's declaration order: the loop compares each row's position with
  // the index of the variant it holds.
  const Case cases[] = {
      {E::DimensionMismatch{128, 3}, E::Kind::kDimensionMismatch,
       "Dimension mismatch: expected 128, got 3", "DimensionMismatch { expected: 128, actual: 3 }"},
      {E::VectorNotFound{7}, E::Kind::kVectorNotFound, "Vector not found: id 7",
       "VectorNotFound(7)"},
      {E::NodeNotFound{4294967295u}, E::Kind::kNodeNotFound, "Node not found: id 4294967295",
       "NodeNotFound(4294967295)"},
      {E::InvalidLevel{9, 8}, E::Kind::kInvalidLevel, "Invalid level: 9 exceeds max_levels 8",
       "InvalidLevel { level: 9, max_levels: 8 }"},
      {E::EmptyIndex{}, E::Kind::kEmptyIndex, "Index is empty (no entry point)", "EmptyIndex"},
      {E::InvalidSearchParams{0, 100}, E::Kind::kInvalidSearchParams,
       "Invalid search parameters: k=0, ef=100. Requirements: k > 0, ef >= k",
       "InvalidSearchParams { k: 0, ef: 100 }"},
      {E::InvalidVector{}, E::Kind::kInvalidVector,
       "Vector contains invalid values (NaN or Infinity)", "InvalidVector"},
      {E::InvalidBatchSize{0}, E::Kind::kInvalidBatchSize,
       "Invalid batch size: 0. Must be > 0 and < max_elements", "InvalidBatchSize(0)"},
      {E::storage("Vector dimension mismatch"), E::Kind::kStorage,
       "Storage error: Vector dimension mismatch", "Storage(\"Vector dimension mismatch\")"},
      {coding, E::Kind::kSerialization,
       "Serialization error: Data too short: need 4 bytes at position 2, have 5",
       "Serialization(" + coding.debug() + ")"},
      {io, E::Kind::kIo, "IO error: open /x/segment_3.bin: No such file or directory",
       "Io(" + io.debug() + ")"},
      {ParamsError{"M must be greater than 0"}, E::Kind::kInvalidParams,
       "Invalid parameters: M must be greater than 0",
       "InvalidParams(\"M must be greater than 0\")"},
      {E::internal("Entry point should exist after first insert"), E::Kind::kInternal,
       "Internal error: Entry point should exist after first insert. This is a bug, please "
       "report it.",
       "Internal(\"Entry point should exist after first insert\")"},
  };
  // A new variant without a row stops the test here, before the loop.
  ASSERT_EQ(std::size(cases), std::variant_size_v<E::Variant>);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // kind() is a plain cast of this index, so checking both against the row keeps the Kind
    // enumerators lined up with the variant list.
    EXPECT_EQ(c.error.variant().index(), i) << "declaration order";
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.to_string(), c.display);
    // Goes through the fmt::formatter specialization, which must give the same text as
    // to_string().
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    // Only the wrapping variants have a source.
    const bool wraps = c.kind == E::Kind::kIo || c.kind == E::Kind::kSerialization;
    EXPECT_EQ(c.error.source().has_value(), wraps) << c.display;
  }
}

TEST(HNSWErrorTest, DebugQuotesAndEscapesTexts) {
  // The input holds two quotes, one backslash and one line break. Each comes out as a
  // two-character escape; the raw string shows them as printed, with the line break as a backslash
  // and an n.
  EXPECT_EQ(E::storage("say \"hi\"\\\n").debug(), R"(Storage("say \"hi\"\\\n"))");
}

TEST(HNSWErrorTest, SourcesAreTheWrappedErrors) {
  // Copy-initialization works only while the constructor from IoError stays implicit; the
  // early-return helpers below need the same of their conversions.
  const HNSWError io = util::IoError(EIO, "write", "/d/f");
  ASSERT_TRUE(io.source().has_value());
  // A fatal check, since the next lines dereference this pointer.
  ASSERT_NE(io.source()->io(), nullptr);
  EXPECT_EQ(io.source()->io()->errno_value(), EIO);
  EXPECT_EQ(io.source()->io()->path(), "/d/f");
  // message() is the system's text for the errno alone; the operation and path given above are not
  // part of it.
  EXPECT_EQ(io.source()->message(), util::os_error_text(EIO));

  const HNSWError ser = util::CodingError("bad varint");
  ASSERT_TRUE(ser.source().has_value());
  EXPECT_EQ(ser.source()->coding()->message(), "bad varint");
  // The pointer for the other kind of error stays null, which is how a caller tells the two apart.
  EXPECT_EQ(ser.source()->io(), nullptr);
}

// File and validation code passes its errors on with the early-return macros.
std::expected<int, HNSWError> read_header(std::expected<int, util::CodingError> field) {
  // On failure the macro returns from read_header with the CodingError, which becomes an HNSWError
  // on the way into the return type; on success value holds the integer.
  VX_ASSIGN_OR_RETURN(int value, field);
  return value;
}
std::expected<void, HNSWError> build(std::expected<void, ParamsError> validation) {
  // The same path for a result without a value: a ParamsError leaves as HNSWError::InvalidParams,
  // and success falls through to the empty return.
  VX_RETURN_IF_ERROR(validation);
  return {};
}

TEST(HNSWErrorTest, ConversionsThroughEarlyReturn) {
  const auto header = read_header(std::unexpected(util::CodingError("truncated")));
  ASSERT_FALSE(header.has_value());
  // The constructor chosen for the conversion decides the variant: a CodingError must arrive as
  // Serialization.
  EXPECT_TRUE(header.error().is<E::Serialization>());
  EXPECT_EQ(header.error().to_string(), "Serialization error: truncated");

  const auto built = build(std::unexpected(ParamsError{"ef_construction must be >= M"}));
  ASSERT_FALSE(built.has_value());
  // get_if gives null when another variant is held, so this must pass before the message is read.
  ASSERT_NE(built.error().get_if<E::InvalidParams>(), nullptr);
  EXPECT_EQ(built.error().get_if<E::InvalidParams>()->message, "ef_construction must be >= M");
}

}  // namespace
}  // namespace vorbix::hnsw
