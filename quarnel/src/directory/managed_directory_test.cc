// Tests of the managed directory: the footer written and checked, the managed-name record and
// garbage collection.
#include "quarnel/src/directory/managed_directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "quarnel/common/binary_serializable.h"
#include "quarnel/src/directory/directory_test_support.h"
#include "quarnel/src/directory/footer.h"
#include "quarnel/src/directory/ram_directory.h"
#include "quarnel/src/directory/mmap_directory.h"
#include "src/util/crc32.h"
#include "src/util/fault_fs.h"
#include "src/util/temp_dir.h"

namespace quarnel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using directory_test::bytes_of;
using directory_test::file_bytes;

// A file with `body` and a hand-made trailer: footer JSON, its length and the magic.
Bytes with_footer(std::string_view body, std::string_view json, std::uint32_t json_len,
                  std::uint32_t magic = 1337) {
  // The length is passed apart from the JSON, and the magic can be replaced, so that a case can
  // build a trailer that contradicts its own contents.
  VecWrite out;
  EXPECT_TRUE(out.write_all(body));
  EXPECT_TRUE(out.write_all(json));
  EXPECT_TRUE(binary_serialize(json_len, out));
  EXPECT_TRUE(binary_serialize(magic, out));
  return out.bytes();
}

std::string footer_json(std::uint32_t format, std::uint32_t crc = 0) {
  // Only the format number and the CRC vary; the library version stays 0.25.0. The default CRC of
  // 0 is enough wherever the body is not verified.
  return Footer{Version{0, 25, 0, format}, crc}.to_json();
}

class ManagedDirectoryTest : public ::testing::Test {
 protected:
  ManagedDirectory wrap() {
    // The clone works on the same files as ram_, so tests can look at, change or delete the stored
    // bytes beneath the managed directory.
    auto managed = ManagedDirectory::wrap(ram_.box_clone());
    EXPECT_TRUE(managed) << managed.error().display();
    return std::move(*managed);
  }
  void put_raw(const std::string& path, const Bytes& bytes) {
    // Bypasses the managed directory: no name is registered and no footer is added.
    ASSERT_TRUE(ram_.atomic_write(path, bytes));
  }

  // The test framework builds a new fixture for each test, so no files carry over.
  RamDirectory ram_ = RamDirectory::create();
};

TEST_F(ManagedDirectoryTest, FooterIsAppendedAndStrippedOnRead) {
  ManagedDirectory managed = wrap();
  auto writer = managed.open_write("a.idx");
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->write_all(bytes_of("abc")));
  // The footer appears only now; before terminate the file would hold body bytes at most.
  ASSERT_TRUE((*writer)->terminate());

  const Bytes file = file_bytes(ram_, "a.idx");
  // 3 body bytes, 85 of JSON, 4 for the length and 4 for the magic make 96.
  ASSERT_EQ(file.size(), 96u);
  const std::string expected_json =
      R"({"version":{"major":0,"minor":25,"patch":0,"index_format_version":7},"crc":)" +
      std::to_string(vorbix::util::crc32(std::string_view("abc"))) + "}";
  EXPECT_EQ(expected_json.size(), 85u);
  EXPECT_EQ(std::string(file.begin() + 3, file.begin() + 88), expected_json);
  // Both integers are little-endian: 85 is the JSON length, and 39 05 is 0x0539, which is 1337.
  EXPECT_EQ(Bytes(file.end() - 8, file.end()), (Bytes{85, 0, 0, 0, 0x39, 0x05, 0, 0}));

  auto body = managed.open_read("a.idx");
  ASSERT_TRUE(body);
  auto bytes = body->read_bytes();
  EXPECT_EQ(std::string(bytes->as_slice().begin(), bytes->as_slice().end()), "abc");
  // Equal addresses show that the body is a view of the stored bytes with the footer cut off, not
  // a copy of them.
  EXPECT_EQ(bytes->data(), ram_.open_read("a.idx")->read_bytes()->data()) << "no copy";
  auto handle = managed.get_file_handle("a.idx");
  ASSERT_TRUE(handle);
  EXPECT_EQ((*handle)->len(), 3u);
}

TEST_F(ManagedDirectoryTest, FooterIsCheckedButNeverItsCrcOrVersionNumbers) {
  ManagedDirectory managed = wrap();
  // Formats 4 to 7 are accepted, so 3 and 8 test the values just outside each end. The bodies are
  // "xy" and most CRCs are plainly made up, which must not matter on opening.
  struct Case {
    const char* name;
    Bytes file;
    bool opens;
  };
  // Also carries library version 3.1.9, which differs from the running one and must still open.
  std::string any_order = R"({"crc":5,"extra":[1],"version":{"index_format_version":4,"patch":9,"minor":1,"major":3}})";
  std::string arrays = R"({"version":[0,1,2,6],"crc":1})";
  const Case cases[] = {
      {"format 4, wrong crc", with_footer("xy", footer_json(4, 12345), footer_json(4, 12345).size()), true},
      {"format 5", with_footer("xy", footer_json(5), footer_json(5).size()), true},
      {"format 6", with_footer("xy", footer_json(6), footer_json(6).size()), true},
      {"any key order and unknown keys", with_footer("xy", any_order, any_order.size()), true},
      {"array form", with_footer("xy", arrays, arrays.size()), true},
      {"format 3", with_footer("xy", footer_json(3), footer_json(3).size()), false},
      {"format 8", with_footer("xy", footer_json(8), footer_json(8).size()), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the path, which lets the check after the loop reopen "format 3".
    put_raw(c.name, c.file);
    auto body = managed.open_read(c.name);
    if (c.opens) {
      ASSERT_TRUE(body) << body.error().display();
      // Only "xy" is left once the trailer is removed, whatever the length of the JSON.
      EXPECT_EQ(body->len(), 2u);
    } else {
      ASSERT_FALSE(body);
      EXPECT_TRUE(std::holds_alternative<OpenReadError::IncompatibleIndex>(body.error().value()));
    }
  }
  auto three = managed.open_read("format 3");
  EXPECT_EQ(three.error().display(),
            "Index version unsupported: Library version: 7, index version: 3. Change quarnel to a "
            "version compatible with index format 3 (e.g. 0.25.x) and rebuild your project.");

  // A changed body byte still opens: the CRC is not compared.
  auto writer = managed.open_write("b.idx");
  ASSERT_TRUE((*writer)->write_all(bytes_of("body")));
  ASSERT_TRUE((*writer)->terminate());
  Bytes file = file_bytes(ram_, "b.idx");
  // Flips every bit of the first body byte and leaves the footer alone, so the stored CRC still
  // belongs to the old body.
  file[0] ^= 0xFF;
  put_raw("b.idx", file);
  EXPECT_TRUE(managed.open_read("b.idx"));
}

// Only verify_checksum reads the body: a changed byte that the footer check lets through fails
// there, naming the file; the body written with its own CRC passes.
TEST_F(ManagedDirectoryTest, VerifyChecksumComparesTheBodyWithTheFooter) {
  // The CRC of "body" goes into all three files, so the case with "bodY" differs from its footer
  // by a single letter. In the last case the stated length is one too large, so the JSON text
  // would begin with the "y" of the body and does not parse.
  const std::string json = footer_json(4, vorbix::util::crc32(std::string_view("body")));
  struct Case {
    const char* name;
    Bytes file;
    bool verified;
  };
  const Case cases[] = {
      {"intact", with_footer("body", json, json.size()), true},
      {"a changed byte", with_footer("bodY", json, json.size()), false},
      {"a damaged footer", with_footer("body", json, json.size() + 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_raw("seg.store", c.file);
    // Read from ram_ because verify_checksum needs the whole file; the managed directory would
    // hand over the body without its footer.
    auto file = ram_.open_read("seg.store");
    ASSERT_TRUE(file);
    auto verified = verify_checksum(*file, "seg.store");
    EXPECT_EQ(verified.has_value(), c.verified);
    if (!verified) {
      // Both failures, a wrong sum and a damaged footer, must tell the user which file is
      // affected.
      EXPECT_NE(QuarnelError(verified.error()).display().find("seg.store"), std::string::npos);
    }
  }
}

TEST_F(ManagedDirectoryTest, DamagedFootersFailWithTheirTexts) {
  ManagedDirectory managed = wrap();
  const std::string good = footer_json(7);
  // Format 7 with CRC 0 is 77 characters long. Dropping 5 leaves 72, ending inside the key as "cr,
  // which is why the expected error speaks of a string at column 72.
  std::string cut = good.substr(0, good.size() - 5);
  struct Case {
    const char* name;
    Bytes file;
    io::ErrorKind kind;
    std::string message;
  };
  // The cases follow the footer from its end: magic, length, then JSON. A length of 50001 is one
  // above the limit and is refused although the file has only 8 bytes, so the limit is tested
  // before the file size. A length of 50000 passes the limit, and the message then gives the size
  // needed, 50000 + 8 = 50008, not the actual 10 bytes.
  const Case cases[] = {
      {"3 bytes", {1, 2, 3}, io::ErrorKind::kUnexpectedEof,
       "File corrupted. The file is smaller than 4 bytes (len=3)."},
      {"6 bytes", {1, 2, 3, 4, 5, 6}, io::ErrorKind::kUnexpectedEof,
       "File corrupted. The file is smaller than 8 bytes (len=6)."},
      {"no footer", with_footer("body", "", 0, 0x01020304), io::ErrorKind::kInvalidData,
       "Footer magic byte mismatch. File corrupted or index was created using old an quarnel "
       "version which is not supported anymore. Please use quarnel 0.15 or above to recreate the "
       "index."},
      {"J = 50001", with_footer("", "", 50001), io::ErrorKind::kInvalidData,
       "Footer seems invalid as it suggests a footer len of 50001. File is corrupted, or the "
       "index was created with a different & old version of quarnel."},
      {"L < J + 8", with_footer("ab", "", 50000), io::ErrorKind::kUnexpectedEof,
       "File corrupted. The file is smaller than it's footer bytes (len=50008)."},
      {"broken JSON", with_footer("ab", "{\"version\" 1}", 13), io::ErrorKind::kInvalidData,
       "expected `:` at line 1 column 12"},
      {"cut JSON", with_footer("ab", cut, static_cast<std::uint32_t>(cut.size())),
       io::ErrorKind::kUnexpectedEof, "EOF while parsing a string at line 1 column 72"},
      {"missing crc", with_footer("", R"({"version":[0,0,0,7]})", 21), io::ErrorKind::kInvalidData,
       "missing field `crc`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_raw(c.name, c.file);
    auto body = managed.open_read(c.name);
    ASSERT_FALSE(body);
    const auto* io = std::get_if<OpenReadError::IoError>(&body.error().value());
    ASSERT_NE(io, nullptr) << body.error().debug();
    // The path must come from the open_read call, since the footer itself holds no name.
    EXPECT_EQ(io->filepath, c.name);
    EXPECT_EQ(io->io_error->kind(), c.kind);
    EXPECT_EQ(io->io_error->message(), c.message);
  }
  // A writer dropped before terminate leaves a file without a footer.
  {
    auto writer = managed.open_write("dropped.idx");
    // These 15 bytes are long enough to hold both trailing integers, so the file is refused
    // because its last four bytes, "here", are not the magic, and not for being short.
    ASSERT_TRUE((*writer)->write_all(bytes_of("some bytes here")));
    // Pushes the bytes through to the file; flush does not write a footer.
    ASSERT_TRUE((*writer)->flush());
  }
  EXPECT_FALSE(managed.open_read("dropped.idx"));
}

TEST_F(ManagedDirectoryTest, NamesAreRecordedBeforeTheirFiles) {
  ManagedDirectory managed = wrap();
  // Wrapping alone must not create the record.
  EXPECT_EQ(ram_.exists(kManagedFilepath), false);
  // The writer is a temporary and is dropped at once; only the registration step matters here.
  ASSERT_TRUE(managed.open_write(".quarnel-writer.lock"));
  ASSERT_TRUE(managed.atomic_write(".hidden", bytes_of("x")));
  EXPECT_EQ(ram_.exists(kManagedFilepath), false) << "dot-names never touch .managed.json";

  ASSERT_TRUE(managed.open_write("a.idx"));
  // With one name the order of the set plays no part, so the exact bytes can be compared. After
  // the next name the test compares sets.
  EXPECT_EQ(file_bytes(ram_, kManagedFilepath), (Bytes{'[', '"', 'a', '.', 'i', 'd', 'x', '"', ']', '\n'}));
  ASSERT_TRUE(managed.atomic_write("meta.json", bytes_of("{}")));
  EXPECT_EQ(managed.managed_paths(), (std::unordered_set<std::string>{"a.idx", "meta.json"}));

  // Writing a registered name again (after it was deleted) leaves the record unchanged.
  ASSERT_TRUE(managed.delete_file("a.idx"));
  // Taken after the deletion, so it also holds "a.idx": delete_file does not remove a name from
  // the record.
  const Bytes record = file_bytes(ram_, kManagedFilepath);
  ASSERT_TRUE(managed.open_write("a.idx"));
  EXPECT_EQ(file_bytes(ram_, kManagedFilepath), record);

  // A new handle reads the record back; clones share the set.
  ManagedDirectory reopened = wrap();
  // This handle has its own set, filled from the file, so equality shows that the saved record is
  // complete.
  EXPECT_EQ(reopened.managed_paths(), managed.managed_paths());
  ManagedDirectory copy = managed;
  // Registered through the copy and looked up through the original, which works only because both
  // point to the same set.
  ASSERT_TRUE(copy.open_write("c.pos"));
  EXPECT_TRUE(managed.managed_paths().contains("c.pos"));
}

TEST_F(ManagedDirectoryTest, ManagedFileReadingTable) {
  struct Case {
    const char* content;
    bool ok;
    std::size_t paths;
  };
  // Spaces around the array are allowed and the repeated "a" counts once, giving 2 paths. An
  // object, a number as an item and an unclosed array each count as corruption, not as an empty
  // set.
  const Case cases[] = {{"[]\n", true, 0},
                        {"  [\"a\", \"b\", \"a\"]  ", true, 2},
                        {"{\"a\": 1}", false, 0},
                        {"[1]", false, 0},
                        {"[\"a\"", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // strlen leaves out the terminating zero byte, which would otherwise be part of the file.
    put_raw(kManagedFilepath, Bytes(c.content, c.content + std::strlen(c.content)));
    auto managed = ManagedDirectory::wrap(ram_.box_clone());
    ASSERT_EQ(managed.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(managed->managed_paths().size(), c.paths);
    } else {
      EXPECT_EQ(managed.error().kind(), QuarnelError::Kind::kDataCorruption);
      EXPECT_TRUE(managed.error().display().starts_with(
          "Data corrupted: 'Data corruption (in file `\".managed.json\"`): Managed file cannot be "
          "deserialized: JsonError {"))
          << managed.error().display();
      // The message ends in a full stop and a space, and the display text adds its own full stop
      // and quote after it.
      EXPECT_TRUE(managed.error().display().ends_with(". .'")) << "the trailing space is kept";
    }
  }
  // Invalid UTF-8 reads with replacement characters, so a path of it is still a path.
  put_raw(kManagedFilepath, Bytes{'[', '"', 0xFF, '"', ']'});
  auto lossy = ManagedDirectory::wrap(ram_.box_clone());
  ASSERT_TRUE(lossy);
  // The single byte FF becomes the three bytes of U+FFFD.
  EXPECT_TRUE(lossy->managed_paths().contains("\xEF\xBF\xBD"));
}

TEST_F(ManagedDirectoryTest, GarbageCollectionDeletesWhatNothingLives) {
  ManagedDirectory managed = wrap();
  for (const char* name : {"live.idx", "dead.idx", "gone.idx"}) {
    auto writer = managed.open_write(name);
    // Terminated without any write, so each file has an empty body and a valid footer.
    ASSERT_TRUE((*writer)->terminate());
  }
  // Deleted beneath the managed directory, so the name is still in the set and the collector meets
  // a file that is not there.
  ASSERT_TRUE(ram_.delete_file("gone.idx"));
  auto result = managed.garbage_collect([] { return std::unordered_set<std::string>{"live.idx"}; });
  ASSERT_TRUE(result) << result.error().display();
  // Candidates come out of an unordered set, so the result is sorted before it is compared.
  std::sort(result->deleted_files.begin(), result->deleted_files.end());
  EXPECT_EQ(result->deleted_files, (std::vector<std::string>{"dead.idx", "gone.idx"}))
      << "an absent file counts as deleted";
  EXPECT_TRUE(result->failed_to_delete_files.empty());
  // Both deleted names have left the saved record, not just the set in memory.
  EXPECT_EQ(file_bytes(ram_, kManagedFilepath), (Bytes{'[', '"', 'l', 'i', 'v', 'e', '.', 'i', 'd', 'x', '"', ']', '\n'}));
  EXPECT_EQ(ram_.exists("live.idx"), true);

}

TEST(ManagedDirectoryGarbageCollection, MetaLockFailureDeletesNothing) {
  vorbix::util::TempDir dir;
  auto fs = std::make_shared<vorbix::util::FaultFileSystem>();
  // This directory takes its file system as an argument, which lets the test make a lock call fail
  // beneath the managed directory.
  auto folder = MmapDirectory::open(dir.path(), fs);
  ASSERT_TRUE(folder);
  auto managed = ManagedDirectory::wrap(folder->box_clone());
  ASSERT_TRUE(managed);
  auto writer = managed->open_write("dead.idx");
  ASSERT_TRUE((*writer)->terminate());
  // Added only after the setup, so that creating the file cannot use up the single fault.
  fs->add_fault(vorbix::util::FaultRule::once(vorbix::util::FsOp::kLock, EIO));
  // Nothing is named as living, so "dead.idx" would be deleted if the run went on past the lock
  // failure.
  auto result = managed->garbage_collect([] { return std::unordered_set<std::string>{}; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), QuarnelError::Kind::kLockFailure);
  // The collector passes no message with the lock error, and that shows as None.
  EXPECT_TRUE(result.error().display().ends_with(". None")) << result.error().display();
  EXPECT_EQ(folder->exists("dead.idx"), true);
  // The name must survive with its file, or no later collection would find it.
  EXPECT_TRUE(managed->managed_paths().contains("dead.idx"));
}

}  // namespace
}  // namespace quarnel
