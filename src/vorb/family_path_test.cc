// Tests of the family choice between the two spellings of a store's path: the spellings, the
// choice for every mix of files on disk, and a handle that opens, creates or refuses by it.
// Single-threaded.
#include "src/vorb/family_path.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/util/fs.h"
#include "src/util/temp_dir.h"
#include "src/vorb/vorb_file.h"

namespace vorbix::vorb {
namespace {

TEST(FamilyPathTest, SpellingsAndTheSharedFolder) {
  const struct {
    const char* path;
    std::optional<std::string> other;
    const char* directory;
  } cases[] = {
      {"data/db", "data/db.vorb", "data/db"},
      {"data/db.vorb", "data/db", "data/db"},
      {"db.VORB", "db.VORB.vorb", "db.VORB"},
      {"x/.vorb", "x/.vorb.vorb", "x/.vorb"},
      {"x/.vorb.vorb", "x/.vorb", "x/.vorb"},
      // db.vorb is a storage file of its own, so db.vorb.vorb has no other spelling.
      {"db.vorb.vorb", std::nullopt, "db.vorb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(other_spelling(c.path), c.other) << c.path;
    EXPECT_EQ(store_directory(c.path), c.directory) << c.path;
  }
}

class FamilyChoiceTest : public ::testing::Test {
 protected:
  // Each case works in a fresh folder of its own.
  void next_case() {
    folder_ = dir_.file("case" + std::to_string(++cases_));
    ASSERT_TRUE(fs_.create_dirs(folder_));
  }
  std::string at(const std::string& name) const { return folder_ + "/" + name; }
  // Every entry of the case's folder with its bytes (directories as "<dir>").
  std::map<std::string, std::string> contents() {
    std::map<std::string, std::string> out;
    const std::vector<std::string> names = fs_.list_dir(folder_).value();
    for (const std::string& name : names) {
      const std::string path = at(name);
      if (fs_.stat(path).value().is_directory) {
        out[name] = "<dir>";
      } else {
        const auto bytes = fs_.read_file(path).value();
        out[name] = std::string(bytes.begin(), bytes.end());
      }
    }
    return out;
  }
  void touch(const std::string& name) {
    if (name.ends_with(".segments")) {
      ASSERT_TRUE(fs_.create_dirs(at(name)));
    } else {
      ASSERT_TRUE(util::atomic_write(fs_, at(name), std::vector<std::uint8_t>{1, 2, 3}));
    }
  }

  void SetUp() override { next_case(); }

  util::TempDir dir_;
  util::PosixFileSystem fs_;
  std::string folder_;
  int cases_ = 0;
};

TEST_F(FamilyChoiceTest, EachMixOfFilesGivesOneFamilyOrARefusal) {
  const char* kBoth = "both";
  const struct {
    std::vector<std::string> present;
    const char* given;
    const char* chosen;  // kBoth: refused
  } cases[] = {
      {{}, "db", "db"},
      {{}, "db.vorb", "db.vorb"},
      {{"db.vorb"}, "db", "db"},
      {{"db.vorb", "db.wal", "db.wal.meta"}, "db", "db"},
      {{"db.vorb", "db.wal", "db.wal.meta"}, "db.vorb", "db"},
      {{"db.vorb", "db.vorb.wal", "db.vorb.wal.meta"}, "db", "db.vorb"},
      // Each part alone identifies its family.
      {{"db.vorb", "db.vorb.wal.meta"}, "db", "db.vorb"},
      {{"db.vorb", "db.vorb.vecs"}, "db", "db.vorb"},
      {{"db.vorb", "db.vorb.records"}, "db", "db.vorb"},
      {{"db.vorb", "db.vorb.switch"}, "db", "db.vorb"},
      {{"db.vorb", "db.vorb.segments"}, "db", "db.vorb"},
      {{"db.vorb", "db.segments"}, "db.vorb", "db"},
      // Temporaries of interrupted writes are not parts; the shared ones belong to both.
      {{"db.vorb", "db.vorb.vecs.tmp", "db.vorb.records.tmp"}, "db", "db"},
      {{"db.vorb", "db.vorb.tmp", "db.wal"}, "db.vorb", "db"},
      // Leftovers without a storage file decide the same way.
      {{"db.vorb.wal"}, "db", "db.vorb"},
      {{"db.vorb", "db.wal", "db.vorb.vecs"}, "db", kBoth},
      {{"db.vorb", "db.segments", "db.vorb.wal"}, "db.vorb", kBoth},
      {{"db.wal", "db.vorb.wal"}, "db", kBoth},
  };
  for (const auto& c : cases) {
    next_case();
    for (const std::string& name : c.present) touch(name);
    const auto before = contents();
    auto chosen = resolve_family_path(fs_, at(c.given));
    const std::string label = c.given + std::string(" with ") + std::to_string(c.present.size());
    if (c.chosen == kBoth) {
      ASSERT_FALSE(chosen) << label;
      EXPECT_NE(chosen.error().message().find(at("db.vorb")), std::string::npos);
    } else {
      ASSERT_TRUE(chosen) << label << ": " << chosen.error().message();
      EXPECT_EQ(*chosen, at(c.chosen)) << label;
    }
    EXPECT_EQ(contents(), before) << label;
  }
}

TEST_F(FamilyChoiceTest, TheRefusalNamesBothSetsOfFiles) {
  for (const char* name : {"db.vorb", "db.wal", "db.wal.meta", "db.vorb.vecs", "db.segments"}) {
    touch(name);
  }
  auto refused = resolve_family_path(fs_, at("db.vorb"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "The storage file " + at("db.vorb") + " has the files of two stores beside it: " +
                at("db.vorb.vecs") + " (of the path " + at("db.vorb") + ") and " + at("db.wal") +
                ", " + at("db.wal.meta") + ", " + at("db.segments") + " (of the path " +
                at("db") + "). Move one set away and open again");
}

// Paths that name no store of their own: each is refused with its reason, and nothing is made.
TEST_F(FamilyChoiceTest, APathThatNamesNoStoreIsRefused) {
  ASSERT_TRUE(fs_.create_dirs(at("books")));
  const std::string slash = ": it ends with '/'; name the store without the trailing slash";
  const std::string dot = ": its last name '.' names a folder; name the store inside it";
  const std::string dots = ": its last name '..' names a folder; name the store inside it";
  const std::pair<std::string, std::string> cases[] = {
      {at("books/"), slash},   {at("books.vorb/"), slash}, {"/", slash},
      {"", ": it is empty; name the store"},
      {".", dot},              {"..", dots},               {at("books/."), dot},
      {at("books/.."), dots},  {"books/..", dots},
  };
  for (const auto& [path, why] : cases) {
    auto checked = check_store_path(path);
    ASSERT_FALSE(checked) << path;
    EXPECT_EQ(checked.error().message(), "Invalid store path " + path + why);
    EXPECT_FALSE(resolve_family_path(fs_, path)) << path;
  }
  // Names that only begin or end with dots are names like any other.
  for (const std::string& path : {at("books/.db"), at("books/db."), at("books/..db"), at("...")}) {
    EXPECT_TRUE(check_store_path(path)) << path;
  }
  const auto before = contents();
  for (const std::string& path : {at("books/"), at("books/."), at("books/..")}) {
    EXPECT_FALSE(VorbFile::create(fs_, path, 2)) << path;
    EXPECT_FALSE(VorbFile::open(fs_, path)) << path;
  }
  EXPECT_EQ(contents(), before);
  EXPECT_TRUE(fs_.list_dir(at("books")).value().empty());
}

// A handle opened under the other spelling takes that spelling's log, creates nothing of its
// own, and shares the storage file's lock.
TEST_F(FamilyChoiceTest, AHandleUsesTheFamilyOnDisk) {
  const std::vector<float> vector = {1.0f, 2.0f};
  for (const auto& [created, reopened] :
       {std::pair<std::string, std::string>{"db.vorb", "db"}, {"db", "db.vorb"}}) {
    next_case();
    {
      auto first = VorbFile::create(fs_, at(created), 2).value();
      ASSERT_TRUE(first->wal_append_insert("a", vector, ""));
      ASSERT_TRUE(first->wal_sync());
      // One lock for both spellings: this process already holds it.
      auto second = VorbFile::open(fs_, at(reopened));
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().message(),
                "Database is already open in this process: close it first");
    }
    const auto before = contents();
    auto handle = VorbFile::open(fs_, at(reopened)).value();
    EXPECT_EQ(handle->family_path(), at(created));
    EXPECT_EQ(handle->wal_path(), at(created + ".wal"));
    EXPECT_EQ(handle->vec_path(), at(created + ".vecs"));
    EXPECT_EQ(handle->pending_wal_entries().value().size(), 1u);
    EXPECT_EQ(contents(), before) << created;
  }
}

TEST_F(FamilyChoiceTest, CreationRefusedByTwoFamiliesWritesNothing) {
  touch("db.wal");
  touch("db.vorb.wal");
  const auto before = contents();
  for (const char* given : {"db", "db.vorb"}) {
    auto created = VorbFile::create(fs_, at(given), 2);
    ASSERT_FALSE(created) << given;
    EXPECT_TRUE(created.error().message().starts_with("The storage file ")) << given;
  }
  EXPECT_EQ(contents(), before);
}

}  // namespace
}  // namespace vorbix::vorb
