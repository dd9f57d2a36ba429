// Tests of the engine error texts: every display template, the debug forms that messages embed,
// the directory error texts and the causes.
#include "quarnel/src/core/quarnel_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace quarnel {
namespace {

// Compares the engine's error texts with literal strings, so a changed letter, quote or space in a
// template fails a test. Most checks are tables of an error or a ready text beside the expected
// one, walked by a loop of EXPECT_EQ that goes on after a mismatch. The mismatch value and its
// text are shared by the engine error table and the directory error table, and so have to change
// together.
const Incompatibility kMismatch(Incompatibility::IndexMismatch{kEngineVersion, Version{0, 21, 1, 3}});
// The 7 comes from kEngineVersion, while 3 and 0.21.x come from the index's Version{0, 21, 1, 3},
// whose patch number is not shown. A new engine index format changes this text as well.
const char* kMismatchText =
    "Library version: 7, index version: 3. Change quarnel to a version compatible with index "
    "format 3 (e.g. 0.21.x) and rebuild your project.";

// Has at least one row for each of the 18 payloads, with extra rows where a payload's text depends
// on what it holds.
TEST(QuarnelError, EveryDisplayTemplate) {
  // The system's wording for ENOENT can differ between platforms, so the expected text below asks
  // strerror() for it too.
  const io::Error enoent = io::Error::from_errno(ENOENT);
  struct Case {
    // Being a QuarnelError, this member lets a row give a bare payload, which converts through the
    // implicit constructor.
    QuarnelError error;
    std::string text;
  };
  // Aggregation errors print with no prefix of the engine's. Sizes step by 1000, not 1024: 1500
  // reads 1.50 KB and 2'000'000 reads 2.00 MB. The meta.json row ends in two full stops, one from
  // the comment and one added by DataCorruption::debug().
  const Case cases[] = {
      {AggregationError(AggregationError::InternalError{"a\"b"}), "InternalError: \"a\\\"b\""},
      {AggregationError(AggregationError::InvalidRequest{"x"}), "InvalidRequest: \"x\""},
      {AggregationError(DateHistogramParseError(DateHistogramParseError::Kind::kUnitMissing, "1")),
       "Date histogram parse error: UnitMissing(\"1\")"},
      {AggregationError(AggregationError::MemoryExceeded{{1500}, {2'000'000}}),
       "Aborting aggregation because memory limit was exceeded. Limit: 1.50 KB, Current: 2.00 MB"},
      {AggregationError(AggregationError::BucketLimitExceeded{10, 11}),
       "Aborting aggregation because bucket limit was exceeded. Limit: 10, Current: 11"},
      {OpenDirectoryError(OpenDirectoryError::DoesNotExist{"/no/such"}),
       "Failed to open the directory: 'DoesNotExist(\"/no/such\")'"},
      {OpenReadError(OpenReadError::FileDoesNotExist{"meta.json"}),
       "Failed to open file for read: 'FileDoesNotExist(\"meta.json\")'"},
      {OpenWriteError(OpenWriteError::FileAlreadyExists{"a.idx"}),
       "Failed to open file for write: 'FileAlreadyExists(\"a.idx\")'"},
      {QuarnelError::IndexAlreadyExists{}, "Index already exists"},
      {QuarnelError::lock_failure(LockError::busy(), std::nullopt),
       "Failed to acquire Lockfile: LockBusy. None"},
      {QuarnelError::lock_failure(LockError::busy(), "held"),
       "Failed to acquire Lockfile: LockBusy. Some(\"held\")"},
      {QuarnelError::from(enoent), std::string("An IO error occurred: '") + std::strerror(ENOENT) + "'"},
      {QuarnelError::data_corruption("meta.json", "Meta file does not contain valid utf8 file."),
       "Data corrupted: 'Data corruption (in file `\"meta.json\"`): Meta file does not contain "
       "valid utf8 file..'"},
      {DataCorruption::comment_only("bad"), "Data corrupted: 'Data corruption: bad.'"},
      {QuarnelError::Poisoned{}, "A thread holding the locked panicked and poisoned the lock"},
      {QuarnelError::FieldNotFound{"ti\"tle"}, "The field does not exist: 'ti\"tle'"},
      {QuarnelError::invalid_argument("x"), "An invalid argument was passed: 'x'"},
      {QuarnelError::error_in_thread("x"), "An error occurred in a thread: 'x'"},
      {QuarnelError::IndexBuilderMissingArgument{"schema"},
       "Missing required index builder argument when open/create index: 'schema'"},
      {QuarnelError::schema_error("x"), "Schema error: 'x'"},
      {QuarnelError::system_error("X"), "System error.'X'"},
      {QuarnelError::IncompatibleIndex{kMismatch}, kMismatchText},
      {QuarnelError::internal_error("x"), "Internal error: 'x'"},
      {DeserializeError::from(io::Error::invalid_data(io::kVIntEndOfBuffer)),
       "Deserialize error: The value could not be read: Reach end of buffer while reading VInt"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.text);
  // Fails when a payload is added or removed, as a reminder that the table above needs a matching
  // row.
  EXPECT_EQ(std::variant_size_v<QuarnelError::Value>, 18u);
  // kind() casts the variant's index, so Kind and Value must list the payloads in the same order.
  // System error sits at index 14, behind most of the list.
  EXPECT_EQ(QuarnelError::system_error("X").kind(), QuarnelError::Kind::kSystemError);
  // The last payload, at index 17: an enumerator added or dropped anywhere before it, without the
  // same change in Value, shifts this result.
  EXPECT_EQ(QuarnelError(DeserializeError(DeserializeError::Custom{"c"})).kind(),
            QuarnelError::Kind::kDeserializeError);
}

// The debug checks cover each shape: a bare name, an optional, an escaped string and nested
// errors. The source() checks cover payloads with and without a cause.
TEST(QuarnelError, DebugFormsAndCauses) {
  EXPECT_EQ(QuarnelError::lock_failure(LockError::busy(), std::nullopt).debug(),
            "LockFailure(LockBusy, None)");
  EXPECT_EQ(QuarnelError(QuarnelError::IndexAlreadyExists{}).debug(), "IndexAlreadyExists");
  // The line break comes out as a backslash and an n, so the debug form stays on one line.
  EXPECT_EQ(QuarnelError::invalid_argument("a\nb").debug(), "InvalidArgument(\"a\\nb\")");
  // The nested error keeps its own braces form and gets no quotes, because it is already debug
  // text.
  EXPECT_EQ(QuarnelError(AggregationError(AggregationError::BucketLimitExceeded{1, 2})).debug(),
            "AggregationError(BucketLimitExceeded { limit: 1, current: 2 })");
  // The kind is derived from the errno. The literal 2 is ENOENT's number on Linux; only the
  // message is looked up at run time.
  EXPECT_EQ(QuarnelError::from(io::Error::from_errno(ENOENT)).debug(),
            std::string("IoError(Error { kind: NotFound, errno: Some(2), message: \"") +
                std::strerror(ENOENT) + "\" })");

  const QuarnelError open_read = OpenReadError(OpenReadError::FileDoesNotExist{"m"});
  // This is the open error's display text, unlike the debug form that QuarnelError::display()
  // would embed.
  EXPECT_EQ(open_read.source(), "Files does not exist: \"m\"");
  // An I/O error reports no cause, since its message is already part of the display text.
  EXPECT_EQ(QuarnelError::from(io::Error::other("x")).source(), std::nullopt);
  // The same outer payload as in the next check, but without a date histogram parse error inside,
  // so there is nothing to return.
  EXPECT_EQ(QuarnelError(AggregationError(AggregationError::InvalidRequest{"x"})).source(),
            std::nullopt);
  EXPECT_EQ(QuarnelError(AggregationError(DateHistogramParseError(
                             DateHistogramParseError::Kind::kOutOfBounds, "9")))
                .source(),
            "OutOfBounds(\"9\")");
}

// Directory errors are tested without the QuarnelError around them, because source() hands out
// their display text and the outer templates embed their debug text.
TEST(DirectoryErrors, DisplayTexts) {
  // One shared error serves several rows, so each template is seen to embed the same I/O debug
  // text.
  const SharedIoError io = share(io::Error::other("boom"));
  const char* io_debug = "Error { kind: Other, errno: None, message: \"boom\" }";
  // Holds finished strings instead of errors: the rows mix several unrelated types, and some call
  // display(), others debug() or text().
  struct Case {
    std::string actual;
    std::string expected;
  };
  // Quoting differs by case and is part of what is checked: a missing directory prints '/a b',
  // while an I/O error on a directory prints '"/d"' with the debug quotes inside.
  const Case cases[] = {
      {OpenDirectoryError(OpenDirectoryError::DoesNotExist{"/a b"}).display(),
       "Directory does not exist: '/a b'."},
      {OpenDirectoryError(OpenDirectoryError::NotADirectory{"/f"}).display(),
       "Path exists but is not a directory: '/f'."},
      {OpenDirectoryError(OpenDirectoryError::IoError{io, "/d"}).display(),
       std::string("IoError '") + io_debug + "' while create directory in: '\"/d\"'."},
      {OpenReadError(OpenReadError::FileDoesNotExist{"x.idx"}).display(),
       "Files does not exist: \"x.idx\""},
      {OpenReadError(OpenReadError::IoError{io, "x.idx"}).display(),
       std::string("IoError: '") + io_debug +
           "' happened while opening the following file for Read: x.idx."},
      {OpenReadError(OpenReadError::IncompatibleIndex{kMismatch}).display(),
       std::string("Index version unsupported: ") + kMismatchText},
      {OpenReadError(OpenReadError::IncompatibleIndex{kMismatch}).debug(),
       std::string("IncompatibleIndex(") + kMismatchText + ")"},
      {OpenWriteError(OpenWriteError::FileAlreadyExists{"x"}).display(), "File already exists: 'x'"},
      {OpenWriteError(OpenWriteError::IoError{io, "x"}).display(),
       std::string("IoError '") + io_debug + "' while opening file for write: 'x'."},
      {OpenWriteError(OpenWriteError::IoError{io, "x"}).debug(),
       std::string("IoError { io_error: ") + io_debug + ", filepath: \"x\" }"},
      {DeleteError(DeleteError::FileDoesNotExist{"x"}).debug(), "FileDoesNotExist(\"x\")"},
      {LockError::io(io::Error::other("boom")).debug(), std::string("IoError(") + io_debug + ")"},
      {Incompatibility(Incompatibility::CompressionMismatch{"lz4", "zstd"}).text(),
       "Library was compiled with \"lz4\" compression, index was compressed with \"zstd\". "
       "Change the feature flag to \"zstd\" and rebuild the library"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
}

// Covers four message templates and the type names that the first two of them insert.
TEST(DeserializeError, Messages) {
  using de::ValueType;
  EXPECT_EQ(DeserializeError(DeserializeError::UnsupportedType{ValueType::kJSONObject}).display(),
            "Unsupported Type: JSONObject cannot be deserialized from the given visitor");
  EXPECT_EQ(DeserializeError(DeserializeError::TypeMismatch{ValueType::kU64, ValueType::kString})
                .display(),
            "Type Mismatch: Expected U64 but found String");
  // Custom text passes through with no prefix, so the caller has to supply the whole sentence.
  EXPECT_EQ(DeserializeError(DeserializeError::Custom{"own text"}).display(), "own text");
  // The first number is the version met, the second the highest one supported.
  EXPECT_EQ(DeserializeError(DeserializeError::UnsupportedVersion{3, 2}).display(),
            "Version 3, Max version supported: 2");
  // The position in this list is the enum's numeric value, so a ValueType put in the middle has to
  // be put at the same place here.
  const char* names[] = {"Null",   "String", "U64",  "I64",       "F64",   "DateTime", "Facet",
                         "Bytes",  "IpAddr", "Bool", "PreTokStr", "Array", "Object",   "JSONObject"};
  // The bound repeats the length of the list and must grow with it, or new names go untested.
  for (int i = 0; i < 14; ++i) {
    EXPECT_STREQ(de::value_type_name(static_cast<ValueType>(i)), names[i]);
  }
}

}  // namespace
}  // namespace quarnel
