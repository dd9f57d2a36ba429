// Tests of the term merger: each term once with its segments in order and their term infos,
// and a damaged source reported by status().
#include "quarnel/src/termdict/term_merger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarnel/common/write.h"
#include "quarnel/src/termdict/fst_termdict/term_dictionary_builder.h"

namespace quarnel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A terms file whose term i has doc_freq `tag` * 100 + i and postings range [i, i + 1).
Bytes merger_terms_file(const std::vector<std::string>& keys, std::uint32_t tag) {
  VecWrite out;
  auto builder = TermDictionaryBuilder::create(out);
  EXPECT_TRUE(builder);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_TRUE(builder->insert_key(keys[i]));
    EXPECT_TRUE(builder->insert_value(
        TermInfo{static_cast<std::uint32_t>(tag * 100 + i), {i, i + 1}, {0, 0}}));
  }
  EXPECT_TRUE(builder->finish());
  return std::move(out).into_bytes();
}

TermStreamer stream_of(const Bytes& file) {
  auto dict = TermDictionary::open(FileSlice::from(file));
  EXPECT_TRUE(dict);
  auto stream = dict->stream();
  EXPECT_TRUE(stream);
  return std::move(*stream);
}

struct Merged {
  std::string key;
  std::vector<std::pair<std::size_t, std::uint64_t>> ords;
  std::vector<std::pair<std::size_t, TermInfo>> infos;
};

TEST(TermMerger, EachTermOnceWithItsSegmentsInOrder) {
  // Segment 2 holds "b" as its first term (ordinal 0) and segment 0 as its second (ordinal 1):
  // ordered by output the union would list segment 2 first.
  std::vector<TermStreamer> streams;
  streams.push_back(stream_of(merger_terms_file({"a", "b", "d"}, 1)));
  streams.push_back(stream_of(merger_terms_file({"c", "d"}, 2)));
  streams.push_back(stream_of(merger_terms_file({"b", "d", "e"}, 3)));
  TermMerger merger(std::move(streams));
  std::vector<Merged> merged;
  while (merger.advance()) {
    auto infos = merger.current_segment_ords_and_term_infos();
    ASSERT_TRUE(infos);
    merged.push_back({std::string(merger.key().begin(), merger.key().end()),
                      {merger.matching_segments().begin(), merger.matching_segments().end()},
                      *infos});
  }
  ASSERT_TRUE(merger.status());
  ASSERT_EQ(merged.size(), 5u);
  const std::vector<std::string> keys = {"a", "b", "c", "d", "e"};
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(merged[i].key, keys[i]);
  using Ords = std::vector<std::pair<std::size_t, std::uint64_t>>;
  EXPECT_EQ(merged[1].ords, (Ords{{0, 1}, {2, 0}}));
  EXPECT_EQ(merged[3].ords, (Ords{{0, 2}, {1, 1}, {2, 1}}));
  ASSERT_EQ(merged[3].infos.size(), 3u);
  EXPECT_EQ(merged[3].infos[0].second.doc_freq, 102u);
  EXPECT_EQ(merged[3].infos[1].second.doc_freq, 201u);
  EXPECT_EQ(merged[3].infos[2].second, (TermInfo{301, {1, 2}, {0, 0}}));
  EXPECT_FALSE(merger.advance()) << "ended stays ended";
}

TEST(TermMerger, ADamagedSourceIsReportedInsteadOfACleanEnd) {
  // In the FST of {"ab", "cb"}, byte 22 is the target delta of a; 0x10 points it into the
  // header, so a walk of that dictionary ends early.
  Bytes damaged = merger_terms_file({"ab", "cb"}, 1);
  damaged[22] = 0x10;
  std::vector<TermStreamer> streams;
  streams.push_back(stream_of(merger_terms_file({"ab", "x"}, 2)));
  streams.push_back(stream_of(damaged));
  TermMerger merger(std::move(streams));
  std::size_t terms = 0;
  while (merger.advance()) ++terms;
  EXPECT_GE(terms, 2u) << "the sound dictionary's terms still come out";
  const auto status = merger.status();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind(), io::ErrorKind::kInvalidData);
}

}  // namespace
}  // namespace quarnel
