// Tests of the metadata filter: the per-record predicate, the bitmap evaluator
// on a small index, agreement of the two on random data, and deep trees.
#include "src/vector/metadata/metadata_filter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "src/util/test_seed.h"
#include "src/vector/metadata/metadata_index.h"

namespace vorbix {
namespace {

using F = MetadataFilter;
using util::Bitmap;
using util::Json;

// No finite number reaches either infinity, so these thresholds make a range take in every number
// of a field or none of them, depending on its direction.
constexpr double kInf = std::numeric_limits<double>::infinity();
// Comparisons with NaN are false, so the four range filters reject every record with it, while
// filter equality compares threshold bits and finds this constant equal to itself.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Takes the parsed value without checking for failure, so the text must be valid JSON. How a
// number is written matters to the callers: 5 and 5.0 give values of different kinds, on which the
// strict equality cases rest.
Json parse(const char* text) { return util::json_parse(text).value(); }

TEST(MetadataFilterTest, Predicate) {
  struct Case {
    const char* name;
    F filter;
    const char* metadata;
    bool expected;
  };
  const Case cases[] = {
      // Kind-strict equality: integers never equal floats.
      {"Eq 5 on 5.0", F::eq("n", Json(5)), R"({"n": 5.0})", false},
      {"Eq 5.0 on 5", F::eq("n", Json(5.0)), R"({"n": 5})", false},
      {"Eq 5 signed on 5 unsigned", F::eq("n", Json(int64_t{5})), R"({"n": 5})", true},
      {"Eq -2 on -2", F::eq("n", Json(-2)), R"({"n": -2})", true},
      {"Eq string", F::eq("s", Json("a")), R"({"s": "a"})", true},
      {"Eq missing", F::eq("s", Json("a")), R"({})", false},
      {"Eq null on null", F::eq("s", Json(nullptr)), R"({"s": null})", true},
      {"Eq whole array", F::eq("t", parse("[1, 2]")), R"({"t": [1, 2]})", true},
      {"Eq array element", F::eq("t", Json(1)), R"({"t": [1, 2]})", false},
      {"Eq whole object", F::eq("o", parse(R"({"a": 1})")), R"({"o": {"a": 1}})", true},
      {"Eq on non-object metadata", F::eq("s", Json("a")), R"(["s", "a"])", false},
      {"Ne on empty object", F::ne("n", Json(1)), R"({})", true},
      {"Ne on the string 1", F::ne("n", Json(1)), R"({"n": "1"})", true},
      {"Ne on equal value", F::ne("n", Json(1)), R"({"n": 1})", false},
      {"Ne on non-object metadata", F::ne("n", Json(1)), "7", true},
      // Comparisons need a numeric view.
      {"Gt on a string", F::gt("n", 1.0), R"({"n": "2"})", false},
      {"Gt on a number", F::gt("n", 1.0), R"({"n": 2})", true},
      {"Gt on an array", F::gt("n", 1.0), R"({"n": [5]})", false},
      {"Gt on a boolean", F::gt("n", 0.0), R"({"n": true})", false},
      {"Gte equal", F::gte("n", 2.0), R"({"n": 2})", true},
      {"Lt equal", F::lt("n", 2.0), R"({"n": 2})", false},
      {"Lte equal", F::lte("n", 2.0), R"({"n": 2.0})", true},
      {"Gte -inf", F::gte("n", -kInf), R"({"n": -1e308})", true},
      {"Gte +inf", F::gte("n", kInf), R"({"n": 1e308})", false},
      {"Lte -inf", F::lte("n", -kInf), R"({"n": -1e308})", false},
      {"Lt +inf", F::lt("n", kInf), R"({"n": 1e308})", true},
      {"Gte NaN", F::gte("n", kNaN), R"({"n": 1})", false},
      {"Lt NaN", F::lt("n", kNaN), R"({"n": 1})", false},
      {"Gt NaN", F::gt("n", kNaN), R"({"n": 1})", false},
      {"Lte NaN", F::lte("n", kNaN), R"({"n": 1})", false},
      // In uses the same equality and stops at the first equal element.
      {"In matching number", F::in("s", {Json("a"), Json(5)}), R"({"s": 5})", true},
      {"In float for integer", F::in("s", {Json(5.0)}), R"({"s": 5})", false},
      {"In empty list", F::in("s", {}), R"({"s": "a"})", false},
      {"In missing", F::in("s", {Json(nullptr)}), R"({})", false},
      {"In whole array", F::in("t", {parse("[1]")}), R"({"t": [1]})", true},
      // Contains is a byte-exact substring test on strings only.
      {"Contains inside", F::contains("s", "bc"), R"({"s": "abcd"})", true},
      {"Contains case", F::contains("s", "BC"), R"({"s": "abcd"})", false},
      {"Contains longer needle", F::contains("s", "abcde"), R"({"s": "abcd"})", false},
      {"Contains equal length", F::contains("s", "abcd"), R"({"s": "abcd"})", true},
      {"Contains empty needle", F::contains("s", ""), R"({"s": ""})", true},
      {"Contains empty needle, missing", F::contains("s", ""), R"({})", false},
      {"Contains empty needle, number", F::contains("s", ""), R"({"s": 1})", false},
      {"Contains array element", F::contains("s", "x"), R"({"s": ["x"]})", false},
      {"Contains UTF-8 bytes", F::contains("s", "\xC3\xB8"), R"({"s": "Troms\u00f8"})", true},
      // Composites.
      {"empty And", F::and_({}), R"({})", true},
      {"empty Or", F::or_({}), R"({"a": 1})", false},
      {"And one false", F::and_({F::eq("a", Json(1)), F::eq("b", Json(2))}), R"({"a": 1})", false},
      {"Or one true", F::or_({F::eq("a", Json(2)), F::eq("a", Json(1))}), R"({"a": 1})", true},
      {"Not", F::not_(F::eq("a", Json(1))), R"({})", true},
      {"Not Not", F::not_(F::not_(F::eq("a", Json(1)))), R"({"a": 1})", true},
      {"Not Not Not", F::not_(F::not_(F::not_(F::eq("a", Json(1))))), R"({"a": 1})", false},
      {"Not inside And", F::and_({F::not_(F::eq("a", Json(2))), F::gte("a", 1)}), R"({"a": 1})",
       true},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports every failing row, with its
  // name and the filter in readable form.
  for (const Case& c : cases) {
    EXPECT_EQ(c.filter.matches(parse(c.metadata)), c.expected)
        << c.name << ": " << c.filter.debug_string();
  }
  // A record without metadata presents the shared empty object.
  EXPECT_TRUE(F::ne("n", Json(1)).matches(DEFAULT_METADATA));
  // The Ne check above would also pass for a value that is not an object, as the row with metadata
  // 7 shows, so the kind and the emptiness are checked directly.
  EXPECT_TRUE(DEFAULT_METADATA.is_object() && DEFAULT_METADATA.empty());
}

// Slots and metadata of the bitmap cases: "n" is numeric (5 and 5.0 share a
// key), "s" is keyword although slot 2 holds the number 5 there, "b" boolean.
class MetadataFilterBitmapTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the index and the record list start empty
  // here and a test cannot see what another did to them.
  void SetUp() override {
    // The position in this array is the slot number that the expected lists use. Slot 4 holds a
    // string in "n" and slot 5 has no fields, so a range over "n" can return at most slots 0 to 3.
    const char* records[] = {
        R"({"n": 5, "s": "a", "b": true, "t": [1]})",  // 0
        R"({"n": 5.0, "s": "b", "b": false})",         // 1
        R"({"n": 7, "s": 5})",                         // 2
        R"({"n": -1.5, "s": "a"})",                    // 3
        R"({"n": "text"})",                            // 4
        R"({})",                                       // 5
    };
    // The index and the list are filled in step, so that metadata_[slot] is the record the index
    // knows under that slot; matched() depends on this.
    for (uint32_t slot = 0; slot < std::size(records); ++slot) {
      metadata_.push_back(parse(records[slot]));
      index_.index_json(slot, metadata_.back());
    }
  }

  // The slots the predicate accepts, as the fallback would find them.
  std::vector<uint32_t> matched(const F& filter) const {
    // Slots are visited in ascending order, so the result can be compared directly with the
    // ascending lists that the tests write out.
    std::vector<uint32_t> out;
    for (uint32_t slot = 0; slot < metadata_.size(); ++slot) {
      if (filter.matches(metadata_[slot])) out.push_back(slot);
    }
    return out;
  }

  MetadataIndex index_;
  // The same records as in index_, by slot, kept so that the predicate can be run on them.
  std::vector<Json> metadata_;
};

using Answer = std::optional<std::vector<uint32_t>>;
// No answer differs from an answer without slots: an empty Or expects an empty list, since it
// surely matches nothing, while an empty And expects kNoAnswer.
constexpr std::nullopt_t kNoAnswer = std::nullopt;

// Pins down which filters the index answers in full and which it hands back to the predicate,
// since a wrong bitmap would be taken as the final result.
TEST_F(MetadataFilterBitmapTest, Answers) {
  struct Case {
    const char* name;
    F filter;
    Answer expected;
  };
  // In the And row, "s" equal to "a" gives {0, 3} and "n" at least 0 gives {0, 1, 2}, leaving {0}.
  // The Or row joins {0} and {3}. An absent term gives no answer in Eq, but adds nothing in an In
  // that has another term present. Eq 5 returns slots 0 and 1 although matches() accepts slot 0
  // alone, because the index does not tell 5 from 5.0.
  const Case cases[] = {
      {"Eq boolean true", F::eq("b", Json(true)), std::vector<uint32_t>{0}},
      {"Eq boolean false", F::eq("b", Json(false)), std::vector<uint32_t>{1}},
      {"Eq boolean on keyword", F::eq("s", Json(true)), kNoAnswer},
      // The index keys numbers by their float view: 5 and 5.0 are one key.
      {"Eq 5", F::eq("n", Json(5)), std::vector<uint32_t>{0, 1}},
      {"Eq 5.0", F::eq("n", Json(5.0)), std::vector<uint32_t>{0, 1}},
      {"Eq absent key", F::eq("n", Json(6)), kNoAnswer},
      {"Eq number on keyword", F::eq("s", Json(5)), kNoAnswer},
      {"Eq term", F::eq("s", Json("a")), std::vector<uint32_t>{0, 3}},
      {"Eq absent term", F::eq("s", Json("zz")), kNoAnswer},
      {"Eq string on numeric", F::eq("n", Json("text")), kNoAnswer},
      {"Eq null", F::eq("s", Json(nullptr)), kNoAnswer},
      {"Eq array", F::eq("t", parse("[1]")), kNoAnswer},
      {"Eq unknown field", F::eq("zz", Json(1)), kNoAnswer},
      {"Gte", F::gte("n", 5.0), std::vector<uint32_t>{0, 1, 2}},
      {"Gt", F::gt("n", 5.0), std::vector<uint32_t>{2}},
      {"Lte", F::lte("n", 5.0), std::vector<uint32_t>{0, 1, 3}},
      {"Lt", F::lt("n", 5.0), std::vector<uint32_t>{3}},
      {"Gte -inf", F::gte("n", -kInf), std::vector<uint32_t>{0, 1, 2, 3}},
      {"Gte +inf", F::gte("n", kInf), std::vector<uint32_t>{}},
      {"Lte -inf", F::lte("n", -kInf), std::vector<uint32_t>{}},
      {"Lte +inf", F::lte("n", kInf), std::vector<uint32_t>{0, 1, 2, 3}},
      // A NaN threshold matches nothing, in the index as in the predicate.
      {"Gte NaN", F::gte("n", kNaN), std::vector<uint32_t>{}},
      {"Gt NaN", F::gt("n", kNaN), std::vector<uint32_t>{}},
      {"Lte NaN", F::lte("n", kNaN), std::vector<uint32_t>{}},
      {"Lt NaN", F::lt("n", kNaN), std::vector<uint32_t>{}},
      {"range on keyword", F::gte("s", 0.0), kNoAnswer},
      {"range on unknown field", F::lt("zz", 0.0), kNoAnswer},
      {"In two terms, one absent", F::in("s", {Json("a"), Json("zz")}),
       std::vector<uint32_t>{0, 3}},
      {"In numbers", F::in("n", {Json(7), Json(-1.5)}), std::vector<uint32_t>{2, 3}},
      {"In both booleans", F::in("b", {Json(true), Json(false)}), std::vector<uint32_t>{0, 1}},
      {"In empty", F::in("s", {}), std::vector<uint32_t>{}},
      // Values the field index does not hold leave the answer to the predicate.
      {"In string and number on keyword", F::in("s", {Json("a"), Json(5)}), kNoAnswer},
      {"In with null", F::in("s", {Json("a"), Json(nullptr)}), kNoAnswer},
      {"In with array", F::in("s", {parse(R"(["a"])")}), kNoAnswer},
      {"In on unknown field", F::in("zz", {Json("a")}), kNoAnswer},
      {"And", F::and_({F::eq("s", Json("a")), F::gte("n", 0.0)}), std::vector<uint32_t>{0}},
      {"And empty", F::and_({}), kNoAnswer},
      {"And with Ne", F::and_({F::eq("s", Json("a")), F::ne("n", Json(1))}), kNoAnswer},
      {"Or", F::or_({F::eq("b", Json(true)), F::lt("n", 0.0)}), std::vector<uint32_t>{0, 3}},
      {"Or empty", F::or_({}), std::vector<uint32_t>{}},
      {"Or with unknown field", F::or_({F::eq("s", Json("a")), F::eq("zz", Json(1))}), kNoAnswer},
      {"Ne", F::ne("s", Json("a")), kNoAnswer},
      {"Contains", F::contains("s", "a"), kNoAnswer},
      {"Not", F::not_(F::eq("s", Json("a"))), kNoAnswer},
      {"Not deep inside", F::or_({F::and_({F::eq("b", Json(true)), F::not_(F::or_({}))})}),
       kNoAnswer},
  };
  for (const Case& c : cases) {
    std::optional<Bitmap> answer = c.filter.evaluate_bitmap(index_);
    // The bitmap becomes a plain list inside the optional, so that a missing answer and an empty
    // one stay distinct in the comparison and a failure prints the slots.
    Answer got = answer ? Answer(answer->to_vector()) : kNoAnswer;
    EXPECT_EQ(got, c.expected) << c.name << ": " << c.filter.debug_string();
  }
}

// Runs the filters on which the two index paths differ, with some on which they agree, and checks
// the slots together with the claim that no record needs reading.
TEST_F(MetadataFilterBitmapTest, IndexCandidatesWhereTheBitmapEvaluatorDiffers) {
  struct Case {
    const char* name;
    F filter;
    Answer slots;
    bool decided;
  };
  // In the row And with Ne, "s" equal to "a" gives {0, 3}; the index cannot judge the Ne, so the
  // slots stay and decided is false. An Or cannot drop such a child, because the Ne may match
  // records outside the other child's slots. An absent number gives no slots but still counts as
  // undecided, as number equality does throughout, while an absent term is decided.
  const Case cases[] = {
      // Numbers key alike: the predicate confirms which of them match.
      {"Eq 5", F::eq("n", Json(5)), std::vector<uint32_t>{0, 1}, false},
      {"In numbers", F::in("n", {Json(7), Json(-1.5)}), std::vector<uint32_t>{2, 3}, false},
      // A value of the field's kind that no record holds.
      {"Eq absent term", F::eq("s", Json("zz")), std::vector<uint32_t>{}, true},
      {"Eq absent key", F::eq("n", Json(6)), std::vector<uint32_t>{}, false},
      {"Eq term", F::eq("s", Json("a")), std::vector<uint32_t>{0, 3}, true},
      {"Eq number on keyword", F::eq("s", Json(5)), kNoAnswer, false},
      // Ranges by the predicate's comparisons, infinities included.
      {"Gte +inf", F::gte("n", kInf), std::vector<uint32_t>{}, true},
      {"Lte +inf", F::lte("n", kInf), std::vector<uint32_t>{0, 1, 2, 3}, true},
      {"Lt NaN", F::lt("n", kNaN), std::vector<uint32_t>{}, true},
      // An And narrowed by the children the index answers.
      {"And with Ne", F::and_({F::eq("s", Json("a")), F::ne("n", Json(1))}),
       std::vector<uint32_t>{0, 3}, false},
      {"And of Contains alone", F::and_({F::contains("s", "a")}), kNoAnswer, false},
      {"And decided", F::and_({F::eq("s", Json("a")), F::gte("n", 0.0)}),
       std::vector<uint32_t>{0}, true},
      {"Or with Ne", F::or_({F::eq("s", Json("a")), F::ne("n", Json(1))}), kNoAnswer, false},
      {"Or empty", F::or_({}), std::vector<uint32_t>{}, true},
      {"Not", F::not_(F::eq("s", Json("a"))), kNoAnswer, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<F::IndexCandidates> got = c.filter.index_candidates(index_);
    // ASSERT ends the test at the first wrong slot set, and the trace above names the row it came
    // from.
    ASSERT_EQ(got ? Answer(got->slots.to_vector()) : kNoAnswer, c.slots);
    // Rows that expect no answer have no decided flag to compare, so the false they carry is not
    // read.
    if (got) {
      EXPECT_EQ(got->decided, c.decided);
    }
  }
}

TEST_F(MetadataFilterBitmapTest, InWithAValueOfAnotherKindFindsItsRecordsThroughThePredicate) {
  // "s" is indexed as a keyword field, so the number 5 in slot 2 is out of reach of its terms. A
  // bitmap of the term "a" alone would be {0, 3} and lose slot 2; the evaluator must refuse
  // instead, and the predicate then finds all three.
  F filter = F::in("s", {Json("a"), Json(5)});
  EXPECT_FALSE(filter.evaluate_bitmap(index_).has_value());
  EXPECT_EQ(matched(filter), (std::vector<uint32_t>{0, 2, 3}));
}

// A batch search evaluates one tree against one index from many threads.
TEST_F(MetadataFilterBitmapTest, OneTreeIsSharedByConcurrentEvaluations) {
  // The And gives {0, 3}, as the numbers in those slots, 5 and -1.5, both exceed -10. The In adds
  // slot 1, whose "b" is false, which makes the expected {0, 1, 3}.
  const F filter =
      F::or_({F::and_({F::eq("s", Json("a")), F::gte("n", -10.0)}), F::in("b", {Json(false)})});
  const std::vector<uint32_t> expected = {0, 1, 3};
  std::vector<std::thread> threads;
  // The workers just count mismatches, and the total is checked once they have finished.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    // The lambda captures locals by reference, so the threads must be joined before this function
    // returns.
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        std::optional<Bitmap> answer = filter.evaluate_bitmap(index_);
        // A missing answer counts as wrong, and testing for it first keeps the dereference after
        // it valid. The predicate runs in the same loop, so both ways of evaluating the shared
        // tree overlap between threads.
        if (!answer || answer->to_vector() != expected || matched(filter) != expected) ++wrong;
      }
    });
  }
  // Joining before the count is read makes it final and keeps the captured locals alive for as
  // long as a worker uses them.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Changes a returned bitmap and then looks for traces of the change in the index. The filter is an
// And whose first child alone already gives the full result {0, 3}.
TEST_F(MetadataFilterBitmapTest, AnswersAreCopies) {
  F filter = F::and_({F::eq("s", Json("a")), F::gte("n", -10.0)});
  std::optional<Bitmap> first = filter.evaluate_bitmap(index_);
  ASSERT_TRUE(first.has_value());
  // Adding 99 and then intersecting with {99} leaves the answer as {99}, so both an added slot and
  // the removed slots 0 and 3 would show if the storage were shared.
  first->add(99);
  *first &= Bitmap{99};
  EXPECT_EQ(filter.evaluate_bitmap(index_)->to_vector(), (std::vector<uint32_t>{0, 3}));
  // Reads the posting list of the term itself, past the evaluator, to show that the index was left
  // as it was.
  EXPECT_EQ(index_.field("s")->as_keyword()->find("a")->to_vector(), (std::vector<uint32_t>{0, 3}));
}

// Random records whose numbers never mix integers and floats of one value, so
// the index and the predicate must agree wherever the index answers.
Json random_value(std::mt19937& rng) {
  // The first and the last case both make strings, so these turn up in two draws of seven, against
  // one for each other kind.
  switch (rng() % 7) {
    case 0:
      return Json("v" + std::to_string(rng() % 4));
    case 1:
      return Json(rng() % 2 == 0);
    case 2:
      // The cast to a signed type comes before the subtraction, because the generator returns
      // unsigned numbers and 0 - 3 would wrap around. The range is -3 to 3.
      return Json(static_cast<int64_t>(rng() % 7) - 3);
    case 3:
      // Gives -2.5 to 3.5 in steps of one, so the value always ends in a half and cannot equal an
      // integer from the case above. The agreement test needs this, as the index would treat 2 and
      // 2.0 as one key.
      return Json(static_cast<double>(rng() % 7) - 2.5);
    case 4:
      return Json(nullptr);
    case 5:
      // The element equals a string that other records hold directly, so a search that looked into
      // arrays would return too many records.
      return Json::array({Json("v0")});
    default:
      return Json("v" + std::to_string(rng() % 4));
  }
}

F random_filter(std::mt19937& rng, int depth) {
  // Draws from "a", "b" and "c", the same names the random records use, so that filters meet
  // fields that exist.
  const std::string field = std::string(1, static_cast<char>('a' + rng() % 3));
  // One threshold in eight is NaN. The others run from -2.0 to 2.0 in steps of 0.5, so they often
  // hit a stored number exactly, which is where Gte differs from Gt and Lte from Lt.
  const double threshold = rng() % 8 == 0 ? kNaN : static_cast<double>(rng() % 9) / 2.0 - 2.0;
  // Choices 8 and above build composites that recurse. Below depth 2 they are no longer drawn, so
  // the recursion ends with leaves at depth 3 at the latest.
  const int choice = static_cast<int>(rng() % (depth > 2 ? 8 : 11));
  switch (choice) {
    case 0:
      return F::eq(field, random_value(rng));
    case 1:
      return F::ne(field, random_value(rng));
    case 2:
      return F::gte(field, threshold);
    case 3:
      return F::lt(field, threshold);
    case 4:
      return F::gt(field, threshold);
    case 5:
      return F::lte(field, threshold);
    case 6: {
      std::vector<Json> values;
      // Draws zero to two values, so empty lists occur as well.
      for (int i = static_cast<int>(rng() % 3); i > 0; --i) values.push_back(random_value(rng));
      return F::in(field, std::move(values));
    }
    case 7:
      return F::contains(field, "v" + std::to_string(rng() % 2));
    case 8:
    case 9: {
      std::vector<F> children;
      // Zero to two children, so the empty And, which matches everything, and the empty Or, which
      // matches nothing, also turn up inside larger trees.
      for (int i = static_cast<int>(rng() % 3); i > 0; --i) {
        children.push_back(random_filter(rng, depth + 1));
      }
      return choice == 8 ? F::and_(std::move(children)) : F::or_(std::move(children));
    }
    default:
      return F::not_(random_filter(rng, depth + 1));
  }
}

TEST(MetadataFilterAgreementTest, BitmapAnswersAgreeWithThePredicate) {
  const uint32_t seed = util::test_seed();
  // Adds the seed to any failure message, so that a failing run can be repeated with the same
  // records and filters.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  int answered = 0;
  for (int run = 0; run < 30; ++run) {
    MetadataIndex index;
    std::vector<Json> records;
    for (uint32_t slot = 0; slot < 60; ++slot) {
      Json m = Json::object();
      for (const char* field : {"a", "b", "c"}) {
        // Leaves out about a quarter of the fields, so that filters also meet records in which
        // their field is missing.
        if (rng() % 4 != 0) m[field] = random_value(rng);
      }
      // Indexing must come before the move in the next line, which leaves m without a usable
      // value.
      index.index_json(slot, m);
      records.push_back(std::move(m));
    }
    for (int q = 0; q < 200; ++q) {
      F filter = random_filter(rng, 0);
      std::optional<Bitmap> answer = filter.evaluate_bitmap(index);
      // No answer is a permitted result that leaves the work to the predicate, so there is nothing
      // to compare.
      if (!answer) continue;
      ++answered;
      Bitmap expected;
      for (uint32_t slot = 0; slot < records.size(); ++slot) {
        if (filter.matches(records[slot])) expected.add(slot);
      }
      // Requires equality in both directions: a slot too many is as wrong as a slot too few,
      // because callers do not run the predicate after a bitmap answer.
      ASSERT_EQ(answer->to_vector(), expected.to_vector()) << filter.debug_string();
    }
  }
  // Guards against an empty success. Of the 6000 filters tried, more than 1000 must get an answer,
  // or the comparisons above prove little.
  EXPECT_GT(answered, 1000);
}

TEST(MetadataFilterAgreementTest, IndexCandidatesHoldEveryMatchAndDecideOnlyWhereExact) {
  // Records that mix integers with floats of the same value (the index keys
  // them alike) and metadata that is not an object; the candidates must hold
  // every record that matches, and be exactly those when they say decided.
  const uint32_t seed = util::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  int answered = 0, decided = 0;
  for (int run = 0; run < 30; ++run) {
    MetadataIndex index;
    std::vector<Json> records;
    for (uint32_t slot = 0; slot < 60; ++slot) {
      Json m = Json::object();
      // About one record in ten is a bare number or an array. Such a record has no fields, yet Ne
      // and Not accept it, so a candidate set that left it out for those filters would fail below.
      if (rng() % 10 == 0) {
        m = rng() % 2 == 0 ? Json(7) : Json::array({Json("a")});
      } else {
        for (const char* field : {"a", "b", "c"}) {
          if (rng() % 4 == 0) continue;
          // Every fifth value or so is a whole float from -3.0 to 3.0, the same range as the
          // random integers, so 2 and 2.0 can both occur in one field. Candidates for such a
          // number may then include records that the predicate rejects.
          m[field] = rng() % 5 == 0 ? Json(static_cast<double>(rng() % 7) - 3.0)
                                    : random_value(rng);
        }
      }
      index.index_json(slot, m);
      records.push_back(std::move(m));
    }
    for (int q = 0; q < 200; ++q) {
      F filter = random_filter(rng, 0);
      std::optional<F::IndexCandidates> candidates = filter.index_candidates(index);
      if (!candidates) continue;
      ++answered;
      Bitmap matching;
      for (uint32_t slot = 0; slot < records.size(); ++slot) {
        if (filter.matches(records[slot])) matching.add(slot);
      }
      // The difference holds records that match but are not candidates, and one of them is enough
      // to fail. Extra candidates are allowed here, since the predicate would remove them.
      ASSERT_EQ((matching - candidates->slots).to_vector(), std::vector<uint32_t>{})
          << filter.debug_string();
      // A decided set is used without reading the records, so here extra slots are an error too.
      if (candidates->decided) {
        ++decided;
        ASSERT_EQ(candidates->slots.to_vector(), matching.to_vector()) << filter.debug_string();
      }
    }
  }
  EXPECT_GT(decided, 500);
  // Requires more than 100 answers that were not decided, so that the looser promise is exercised
  // as well as the exact one.
  EXPECT_GT(answered, decided + 100);
}

TEST(MetadataFilterTest, DeepTreesNeedNoDeepStack) {
  // Far deeper than a thread's stack could recurse through.
  constexpr int kDepth = 1000000;
  F chain = F::eq("a", Json(1));
  // Each step moves the chain into a new Not. Copying it instead would duplicate the whole tree
  // built so far at every step.
  for (int i = 0; i < kDepth; ++i) chain = F::not_(std::move(chain));
  EXPECT_TRUE(chain.matches(parse(R"({"a": 1})")));  // an even number of negations
  // Whatever the index holds, a Not gets no bitmap answer, so an empty one will do; the point is
  // that refusing must not recurse down the chain either.
  EXPECT_FALSE(chain.evaluate_bitmap(MetadataIndex()).has_value());

  F nested = F::eq("a", Json(1));
  for (int i = 0; i < kDepth; ++i) {
    // The child is moved into a vector because a braced list would copy it, and with it the whole
    // tree below.
    std::vector<F> children;
    children.push_back(std::move(nested));
    // Alternates And and Or with a single child, so that teardown also has to work through trees
    // nested by way of child vectors, not just through the pointer in Not.
    nested = (i % 2 == 0) ? F::and_(std::move(children)) : F::or_(std::move(children));
  }
  // Destroying both trees must not recurse.
}

TEST(MetadataFilterTest, EqualityAndCopies) {
  // Includes a Not on purpose: it owns its child through a unique_ptr, so copying the tree has to
  // build a second child, and equality has to compare the children rather than the pointers.
  F a = F::and_({F::gte("year", 2020.0), F::lt("year", 2024.0), F::not_(F::eq("x", Json(5)))});
  F copy = a;
  EXPECT_EQ(copy, a);
  EXPECT_EQ(copy.debug_string(), R"(And[Gte("year", 2020), Lt("year", 2024), Not(Eq("x", 5))])");
  EXPECT_NE(F::eq("x", Json(5)), F::eq("x", Json(5.0)));
  // Zero and negative zero compare equal as numbers but differ in their sign bit, and thresholds
  // are compared by bits.
  EXPECT_NE(F::gte("x", 0.0), F::gte("x", -0.0));
  // The reverse case: NaN is unequal to itself as a number, but the same bits make the two filters
  // equal.
  EXPECT_EQ(F::gte("x", kNaN), F::gte("x", kNaN));
  // Both have an empty child list, so just the kind of node tells them apart.
  EXPECT_NE(F::and_({}), F::or_({}));
}

}  // namespace
}  // namespace vorbix
