// Tests of the term dictionary: building and opening terms files (type word, trailer, damaged
// and short sections), lookups, bounded term streams, the empty dictionary and a large random
// round trip against a model.
#include "quarnel/src/termdict/fst_termdict/term_dictionary.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "quarnel/src/directory/composite_file.h"
#include "quarnel/src/directory/ram_directory.h"
#include "quarnel/src/termdict/fst_termdict/term_dictionary_builder.h"

namespace quarnel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Terms = std::vector<std::pair<std::string, TermInfo>>;

// Consecutive ranges, as the postings serializer writes them.
Terms with_infos(const std::vector<std::string>& keys, std::mt19937_64& rng) {
  Terms terms;
  std::size_t postings = 0, positions = 0;
  for (const std::string& key : keys) {
    // Postings take 1 to 200 bytes and positions 0 to 49, so empty positions ranges occur as well.
    // Each range starts where the previous one ended, which the store writer insists on within a
    // block.
    const std::size_t p = 1 + rng() % 200, q = rng() % 50;
    terms.emplace_back(key, TermInfo{static_cast<std::uint32_t>(1 + rng() % 1000),
                                     {postings, postings + p},
                                     {positions, positions + q}});
    postings += p;
    positions += q;
  }
  return terms;
}

// Builds a file in the order the builder demands, each key followed by its info. Without the type
// word the result suits open_fst, not open.
Bytes terms_file(const Terms& terms, bool with_type_word = true) {
  VecWrite out;
  auto builder = TermDictionaryBuilder::create(out);
  EXPECT_TRUE(builder);
  for (const auto& [key, info] : terms) {
    EXPECT_TRUE(builder->insert_key(key));
    EXPECT_TRUE(builder->insert_value(info));
  }
  EXPECT_TRUE(with_type_word ? builder->finish() : builder->finish_fst());
  return std::move(out).into_bytes();
}

TermDictionary open_dict(const Bytes& bytes) {
  auto dict = TermDictionary::open(FileSlice::from(bytes));
  EXPECT_TRUE(dict) << dict.error().message();
  return std::move(*dict);
}

// A lookup that must not fail.
std::optional<TermInfo> lookup(const TermDictionary& dict, fst::KeyBytes key) {
  auto info = dict.get(key);
  EXPECT_TRUE(info) << info.error().message();
  return info ? *info : std::nullopt;
}

// The length is passed along with the pointer, so keys that contain zero bytes are copied whole.
std::string key_of(const TermStreamer& s) {
  return std::string(reinterpret_cast<const char*>(s.key().data()), s.key().size());
}

// One step of a stream, kept as a copy so that whole streams can be compared with the expected
// list.
struct Streamed {
  std::string key;
  std::uint64_t ord;
  TermInfo info;
  friend bool operator==(const Streamed&, const Streamed&) = default;
};

// Collects what is left of the stream. The status is checked after the loop because advance()
// returns false both at the end and on damaged data.
std::vector<Streamed> drain(TermStreamer& s) {
  std::vector<Streamed> out;
  while (s.advance()) out.push_back({key_of(s), s.term_ord(), s.value()});
  EXPECT_TRUE(s.status());
  return out;
}

TEST(TermDictionary, BoundedStreamsOverThreeTerms) {
  std::mt19937_64 rng(3);
  const Terms terms = with_infos({"a", "b", "c"}, rng);
  const TermDictionary dict = open_dict(terms_file(terms));
  ASSERT_EQ(dict.num_terms(), 3u);
  // Turns ordinals into the expected stream: {1, 2} stands for b and c with the infos they were
  // built with.
  auto expect = [&](std::initializer_list<int> ords) {
    std::vector<Streamed> out;
    for (int o : ords) out.push_back({terms[o].first, std::uint64_t(o), terms[o].second});
    return out;
  };
  struct Case {
    const char* name;
    std::function<TermStreamerBuilder()> builder;
    std::vector<Streamed> expected;
  };
  // The bound lies on a term that exists, so the inclusive and exclusive forms differ: ge and le
  // keep ordinal 1, gt and lt leave it out.
  const Case cases[] = {
      {"all", [&] { return dict.range(); }, expect({0, 1, 2})},
      {"ge b", [&] { return dict.range().ge("b"); }, expect({1, 2})},
      {"gt b", [&] { return dict.range().gt("b"); }, expect({2})},
      {"lt b", [&] { return dict.range().lt("b"); }, expect({0})},
      {"le b", [&] { return dict.range().le("b"); }, expect({0, 1})},
  };
  for (const Case& c : cases) {
    auto streamer = c.builder().into_stream();
    ASSERT_TRUE(streamer);
    EXPECT_EQ(drain(*streamer), c.expected) << c.name;
  }

  // Before the first advance() the key is empty, the ordinal 0 and the info a default one. An
  // ordinal of 0 therefore does not by itself mean that the first term was reached.
  auto streamer = dict.stream();
  ASSERT_TRUE(streamer);
  EXPECT_TRUE(streamer->key().empty());
  EXPECT_EQ(streamer->term_ord(), 0u);
  EXPECT_EQ(streamer->value(), TermInfo{});
  while (streamer->advance()) {
  }
  EXPECT_EQ(key_of(*streamer), "c") << "the last term stays after the end";
  EXPECT_EQ(streamer->term_ord(), 2u);
  EXPECT_EQ(streamer->term_info(), terms[2].second);
  // Calling advance() again after the end is allowed and keeps returning false.
  EXPECT_FALSE(streamer->advance());

  EXPECT_EQ(lookup(dict, "b"), std::optional(terms[1].second));
  EXPECT_EQ(lookup(dict, "d"), std::optional<TermInfo>());
  EXPECT_EQ(dict.term_ord("c"), 2u);
}

// Most cases damage one field of a valid file, found by its distance from the end: the type word
// starts 4 bytes before it, the version 8 and the store length 16.
TEST(TermDictionary, TypeWordAndTrailerChecks) {
  std::mt19937_64 rng(4);
  const Bytes valid = terms_file(with_infos({"x"}, rng));
  // Overwrites four bytes, low byte first, starting from_end bytes before the end. with_last(8, 2)
  // changes the version and leaves the type word after it at 1, so the type check still passes.
  auto with_last = [&](std::size_t from_end, std::uint32_t v) {
    Bytes b = valid;
    for (int i = 0; i < 4; ++i) {
      b[b.size() - from_end + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    io::ErrorKind kind;
    std::string message;  // empty: any message
  };
  // The 15-byte case ends in a type word of 1 and so gets past the first opener. That leaves 11
  // bytes, one short of the 12-byte trailer.
  const Case cases[] = {
      {"type word 2", with_last(4, 2), io::ErrorKind::kOther,
       "Unsupported dictionary type, compiled quarnel with Fst, but got SSTable"},
      {"type word 7", with_last(4, 7), io::ErrorKind::kOther,
       "Unsupported dictionary type, found 7"},
      {"version 2", with_last(8, 2), io::ErrorKind::kOther,
       "Unsupported fst version, expected 1, found 2"},
      {"shorter than the type word", Bytes{1, 0, 0}, io::ErrorKind::kUnexpectedEof,
       "failed to fill whole buffer"},
      {"shorter than the trailer", Bytes{1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0},
       io::ErrorKind::kUnexpectedEof, "failed to fill whole buffer"},
      {"store length beyond the bytes",
       [&] {
         Bytes b = valid;
         // Setting the two low bytes of the store length makes it at least 65535, far more than
         // this one-term file holds.
         b[b.size() - 16] = 0xFF;
         b[b.size() - 15] = 0xFF;
         return b;
       }(),
       io::ErrorKind::kInvalidData, ""},
      {"FST part under 32 bytes",
       [&] {
         // The trailer claims a store covering all but 20 bytes of the file.
         Bytes b = valid;
         // The 16 bytes are the trailer and the type word, so 20 bytes remain for the FST. It is
         // opened before the store, which is why its error is the one reported.
         const std::uint64_t s = b.size() - 16 - 20;
         for (int i = 0; i < 8; ++i) b[b.size() - 16 + i] = static_cast<std::uint8_t>(s >> (8 * i));
         return b;
       }(),
       io::ErrorKind::kInvalidData,
       "Fst data is corrupted: Error opening FST: An unknown error occurred. This usually means "
       "you're trying\nto read data that isn't actually an encoded FST."},
      {"damaged store",
       [&] {
         Bytes b = valid;
         // The store now starts one byte late, so its header fields are read shifted. Only the
         // error kind is checked, since a failure in either section is reported as invalid data.
         b[b.size() - 16] -= 1;  // one store byte moves into the FST part
         return b;
       }(),
       io::ErrorKind::kInvalidData, ""},
  };
  for (const Case& c : cases) {
    auto dict = TermDictionary::open(FileSlice::from(c.bytes));
    ASSERT_FALSE(dict) << c.name;
    EXPECT_EQ(dict.error().kind(), c.kind) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(dict.error().message(), c.message) << c.name;
    }
  }
  // The inner opener takes a file without the word and never looks for one.
  EXPECT_TRUE(TermDictionary::open_fst(FileSlice::from(Bytes(valid.begin(), valid.end() - 4))));
  // With the word left on, the trailer is read 4 bytes too late: the type word 1 passes as the
  // version, and the real version lands in the upper half of the store length. That gives
  // 4294967296, more than the file holds.
  EXPECT_FALSE(TermDictionary::open_fst(FileSlice::from(valid)));
}

TEST(TermDictionary, EmptyDictionaryAndBuilderErrors) {
  const TermDictionary empty = TermDictionary::empty();
  EXPECT_EQ(empty.num_terms(), 0u);
  EXPECT_EQ(lookup(empty, ""), std::optional<TermInfo>());
  EXPECT_EQ(lookup(empty, "a"), std::optional<TermInfo>());
  auto stream = empty.stream();
  ASSERT_TRUE(stream);
  EXPECT_FALSE(stream->advance());
  EXPECT_TRUE(stream->status());
  // The three parts are the FST without terms, a store that is only its 16-byte header, and the
  // 12-byte trailer.
  EXPECT_EQ(terms_file({}, false).size(), 35u + 16u + 12u) << "no type word";

  VecWrite out;
  auto builder = TermDictionaryBuilder::create(out);
  ASSERT_TRUE(builder);
  ASSERT_TRUE(builder->insert_key("b"));
  ASSERT_TRUE(builder->insert_value({1, {0, 4}, {0, 0}}));
  // Keys must rise strictly, so a repeat of the previous key is refused just like a smaller one.
  for (const char* bad : {"a", "b"}) {
    auto refused = builder->insert_key(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), io::ErrorKind::kOther);
  }
  auto refused = builder->insert_key("a");
  EXPECT_EQ(refused.error().message(),
            "Error inserting out-of-order key: a. (Previous key was b.) Keys must be\n"
            "inserted in lexicographic order.");
  ASSERT_TRUE(builder->insert_key("c"));
  // The postings start at 4, where those of b ended, because the refused keys left no info behind.
  ASSERT_TRUE(builder->insert_value({2, {4, 9}, {0, 0}}));
  ASSERT_TRUE(builder->finish());
  const TermDictionary dict = open_dict(out.bytes());
  EXPECT_EQ(dict.term_ord("c"), 1u) << "refused keys took no ordinal";
}

TEST(TermDictionary, DamagedBytesEndStreamsWithDataCorruption) {
  std::mt19937_64 rng(5);
  const Terms terms = with_infos({"ab", "cb"}, rng);
  const Bytes valid = terms_file(terms);
  // The FST: the shared node after a and c at 16..18, then the root: the outputs of c and a at
  // 19 and 20, their target deltas at 21 and 22, inputs, pack sizes and state.
  std::uint64_t store_len = 0;
  // The store length sits 16 bytes before the end, ahead of the version and the type word.
  for (int i = 0; i < 8; ++i) store_len |= std::uint64_t{valid[valid.size() - 16 + i]} << (8 * i);
  const std::size_t fst_len = valid.size() - 16 - store_len;
  // The fixed offsets patched below hold only for an FST of this exact size, so a change in its
  // encoding stops the test here.
  ASSERT_EQ(fst_len, 43u);
  {
    // a's target delta now points into the FST header.
    Bytes b = valid;
    b[22] = 0x10;
    const TermDictionary dict = open_dict(b);
    // term_ord() has no way to return an error, so a lookup that meets the damage answers as if
    // the term were absent. The stream does report it, through its status.
    EXPECT_EQ(lookup(dict, "ab"), std::optional<TermInfo>());
    auto s = dict.stream();
    ASSERT_TRUE(s);
    while (s->advance()) {
    }
    ASSERT_FALSE(s->status());
    EXPECT_EQ(s->status().error().kind(), QuarnelError::Kind::kDataCorruption);
  }
  {
    // The first block's postings width becomes 57: the second term's info cannot be read.
    Bytes b = valid;
    // The index skips the FST and the 16-byte store header. Within the block meta, byte 37 is the
    // postings width.
    b[fst_len + 16 + 37] = 57;
    const TermDictionary dict = open_dict(b);
    auto info = dict.get("cb");
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().kind(), io::ErrorKind::kInvalidData);
    auto s = dict.stream();
    ASSERT_TRUE(s);
    // The first term of a block is read from the meta alone and needs no widths, so ab still
    // streams. The failure comes with the second term, and the stream then stays on ab.
    ASSERT_TRUE(s->advance());
    EXPECT_FALSE(s->advance());
    EXPECT_EQ(key_of(*s), "ab");
    ASSERT_FALSE(s->status());
    EXPECT_EQ(s->status().error().kind(), QuarnelError::Kind::kDataCorruption);
    EXPECT_FALSE(s->advance());
  }
}

TEST(TermDictionary, RandomTermsRoundTripThroughAWholeSubFile) {
  std::mt19937_64 rng(100000);
  std::map<std::string, int> unique;
  // Repeated keys do not grow the map, so the loop runs until there are 100000 distinct ones. The
  // map also sorts them by unsigned byte value, the order the builder needs.
  while (unique.size() < 100000) {
    std::string key;
    const std::size_t len = 1 + rng() % 12;
    for (std::size_t i = 0; i < len; ++i) {
      // About one byte in three is drawn from the full range 0 to 255, which brings in zero bytes
      // and bytes above 127.
      key += static_cast<char>(rng() % 3 == 0 ? rng() % 256 : 'a' + rng() % 26);
    }
    unique.emplace(key, 0);
  }
  std::vector<std::string> keys;
  for (auto& [key, unused] : unique) keys.push_back(key);
  const Terms terms = with_infos(keys, rng);
  const Bytes file = terms_file(terms);

  // The terms file as the sub-file of field 2 in a terms composite file, after field 0's.
  RamDirectory directory = RamDirectory::create();
  CompositeWrite composite = CompositeWrite::wrap(*directory.open_write("seg.term"));
  // Field 0 is written first so that field 2 lies further into the file, and its dictionary has to
  // work from offsets within its own slice.
  ASSERT_TRUE(composite.for_field(0).write_all(terms_file(with_infos({"x", "y"}, rng))));
  ASSERT_TRUE(composite.for_field(2).write_all(file));
  ASSERT_TRUE(std::move(composite).close());
  auto opened = CompositeFile::open(*directory.open_read("seg.term"));
  ASSERT_TRUE(opened);
  const std::optional<FileSlice> sub = opened->open_read(2);
  ASSERT_TRUE(sub);
  ASSERT_EQ(sub->len(), file.size());
  auto dict = TermDictionary::open(*sub);
  ASSERT_TRUE(dict) << dict.error().message();
  ASSERT_EQ(dict->num_terms(), terms.size());
  // Checking each ordinal covers both ways the store reads an entry: from the block meta for a
  // block's first term and from packed bits for the others.
  for (std::size_t ord = 0; ord < terms.size(); ++ord) {
    const auto& [key, info] = terms[ord];
    ASSERT_EQ(dict->term_ord(key), ord);
    ASSERT_EQ(lookup(*dict, key), std::optional(info));
    ASSERT_EQ(dict->term_info_from_ord(ord), info);
  }
  // The smallest key with a zero byte added is the very next possible key, so the lookup must tell
  // a term from its shortest extension.
  EXPECT_EQ(lookup(*dict, keys[0] + '\0'), std::optional<TermInfo>());
  auto stream = dict->stream();
  ASSERT_TRUE(stream);
  std::size_t ord = 0;
  while (stream->advance()) {
    ASSERT_LT(ord, terms.size());
    ASSERT_EQ(key_of(*stream), terms[ord].first);
    ASSERT_EQ(stream->term_ord(), ord);
    ASSERT_EQ(stream->value(), terms[ord].second);
    ++ord;
  }
  // The check inside the loop catches extra terms, and this one catches a stream that stops early.
  EXPECT_EQ(ord, terms.size());
  EXPECT_TRUE(stream->status());
}

}  // namespace
}  // namespace quarnel
