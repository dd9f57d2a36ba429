// The segment serializer's file orders, seen through the file seam of a folder index: which
// component file is created first and which is finished (synced) first, with the document
// store last, on its compressor thread or inline.
#include "quarnel/src/indexer/segment_serializer.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "quarnel/src/directory/mmap_directory.h"
#include "quarnel/src/indexer/segment_test_support.h"
#include "quarnel/src/indexer/segment_writer.h"
#include "src/util/hook_fs.h"
#include "src/util/temp_dir.h"

namespace quarnel {
namespace {

using segment_test::store_doc;
using segment_test::store_schema;

// The component endings of the files of `segment_id` as the seam sees them, for one kind of
// call, first occurrence of each, in order. The hook runs on the compressor thread too.
class SeamLog {
 public:
  vorbix::util::Hook hook() {
    return [this](vorbix::util::FsOp op, const std::string& path) {
      std::lock_guard lock(mutex_);
      calls_.emplace_back(op, path);
      return vorbix::util::HookAction{};
    };
  }
  std::vector<std::string> first_of(std::initializer_list<vorbix::util::FsOp> ops,
                                    const std::string& segment_id) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> endings;
    for (const auto& [op, path] : calls_) {
      if (std::find(ops.begin(), ops.end(), op) == ops.end()) continue;
      const std::size_t at = path.find(segment_id);
      if (at == std::string::npos) continue;
      const std::string ending = path.substr(at + segment_id.size());
      if (std::find(endings.begin(), endings.end(), ending) == endings.end())
        endings.push_back(ending);
    }
    return endings;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<vorbix::util::FsOp, std::string>> calls_;
};

class SegmentSerializerOrderTest : public ::testing::TestWithParam<bool> {};

TEST_P(SegmentSerializerOrderTest, FilesOpenAndFinishInTheirOrder) {
  const bool dedicated_thread = GetParam();
  vorbix::util::TempDir dir;
  auto hooked = std::make_shared<vorbix::util::HookFileSystem>(vorbix::util::default_file_system());
  SeamLog log;
  auto folder = MmapDirectory::open(dir.path(), hooked);
  ASSERT_TRUE(folder);
  const auto s = store_schema();
  IndexSettings settings;
  settings.docstore_compress_dedicated_thread = dedicated_thread;
  auto index = IndexBuilder().schema(s.schema).settings(settings).create(folder->box_clone());
  ASSERT_TRUE(index) << index.error().display();

  hooked->hook = log.hook();
  Segment segment = index->new_segment();
  auto writer = SegmentWriter::for_segment(segment_test::kSmallBudget, segment);
  ASSERT_TRUE(writer) << writer.error().display();
  ASSERT_TRUE(writer->add_document(0, store_doc(s, "doc-0", "some words")));
  ASSERT_TRUE(std::move(*writer).finalize());
  hooked->hook = nullptr;

  const std::string id = segment.id().uuid_string();
  using vorbix::util::FsOp;
  EXPECT_EQ(log.first_of({FsOp::kOpen}, id),
            (std::vector<std::string>{".store", ".fast", ".fieldnorm", ".term", ".idx", ".pos"}));
  // ".fieldnorm" is finished first because the postings read it back.
  EXPECT_EQ(log.first_of({FsOp::kSync, FsOp::kDataSync}, id),
            (std::vector<std::string>{".fieldnorm", ".fast", ".term", ".idx", ".pos", ".store"}));
}

INSTANTIATE_TEST_SUITE_P(CompressorThread, SegmentSerializerOrderTest, ::testing::Bool());

TEST(SegmentSerializerTest, CloseFinishesAFieldNormWriterStillHeld) {
  const auto s = store_schema();
  auto index =
      IndexBuilder().schema(s.schema).settings(segment_test::inline_compression()).create_in_ram();
  ASSERT_TRUE(index);
  Segment segment = index->new_segment();
  auto serializer = SegmentSerializer::for_segment(segment);
  ASSERT_TRUE(serializer) << serializer.error().display();
  ASSERT_TRUE(std::move(*serializer).close());
  for (SegmentComponent component :
       {SegmentComponent::kFieldNorms, SegmentComponent::kFastFields, SegmentComponent::kTerms,
        SegmentComponent::kPostings, SegmentComponent::kPositions, SegmentComponent::kStore}) {
    auto body = segment.open_read(component);
    EXPECT_TRUE(body) << segment.relative_path(component);
  }

  Segment taken = index->new_segment();
  auto second = SegmentSerializer::for_segment(taken);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->extract_fieldnorms_serializer().has_value());
  EXPECT_FALSE(second->extract_fieldnorms_serializer().has_value());
}

}  // namespace
}  // namespace quarnel
