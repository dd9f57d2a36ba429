// Tests of BlockWandEntries against a sorted vector: random inserts, erases and block updates,
// then every query of the tree compared with a walk over the vector. Scores are multiples of
// 1/8, so that double sums are exact in any order and the sum searches have one answer.
#include "quarnel/src/query/block_wand_entries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace quarnel {
namespace {

using Id = BlockWandEntries::Id;
constexpr Id kNone = BlockWandEntries::kNone;

struct Model {
  Id id;
  std::int64_t rank;
  BlockWandEntries::Values values;
};

// Ranks are unique, so no two entries compare equal and the vector has exactly one right order to
// hold the tree to.
bool model_before(const Model& a, const Model& b) {
  return a.values.doc != b.values.doc ? a.values.doc < b.values.doc : a.rank < b.rank;
}

bool regular(float x) { return std::isfinite(x) && x >= 0.0f; }

// Applies each change to the tree and to a sorted vector, then compares their answers in check().
// The caller keeps the tree's preconditions by asking in(): insert only an absent id; erase, rekey
// or set_block only a present one.
class EntriesAgainstModel {
 public:
  explicit EntriesAgainstModel(std::size_t capacity) : tree_(capacity), in_(capacity, false) {}

  void insert(Id id, const BlockWandEntries::Values& values, std::int64_t rank) {
    tree_.insert(id, values, rank);
    const Model m{id, rank, values};
    model_.insert(std::upper_bound(model_.begin(), model_.end(), m, model_before), m);
    in_[id] = true;
  }
  void erase(Id id) {
    tree_.erase(id);
    std::erase_if(model_, [&](const Model& m) { return m.id == id; });
    in_[id] = false;
  }
  void erase_front(DocId end_doc) {
    tree_.erase_front(end_doc);
    // The flags are cleared first, while the vector still holds the ids about to be removed.
    for (const Model& m : model_) {
      if (m.values.doc < end_doc) in_[m.id] = false;
    }
    std::erase_if(model_, [&](const Model& m) { return m.values.doc < end_doc; });
  }
  void rekey(Id id, const BlockWandEntries::Values& values, std::int64_t rank) {
    tree_.rekey(id, values, rank);
    // Taken out and put back, because the new document or rank may place it elsewhere; in_ stays
    // set, as the id remains in the list.
    std::erase_if(model_, [&](const Model& m) { return m.id == id; });
    const Model m{id, rank, values};
    model_.insert(std::upper_bound(model_.begin(), model_.end(), m, model_before), m);
  }
  void set_block(Id id, float block_max, DocId last_doc) {
    tree_.set_block(id, block_max, last_doc);
    for (Model& m : model_) {
      if (m.id == id) m.values.block_max_score = block_max, m.values.last_doc_in_block = last_doc;
    }
  }
  bool in(Id id) const { return in_[id]; }
  const std::vector<Model>& model() const { return model_; }
  const BlockWandEntries& tree() const { return tree_; }

  // Every query at once, against the model.
  void check(DocId probe, double threshold, double scale, double slack) const {
    ASSERT_EQ(tree_.size(), model_.size());
    std::vector<Id> forward;
    for (Id id = tree_.first(); id != kNone; id = tree_.next(id)) forward.push_back(id);
    std::vector<Id> backward;
    for (Id id = tree_.last(); id != kNone; id = tree_.prev(id)) backward.push_back(id);
    std::vector<Id> want;
    for (const Model& m : model_) want.push_back(m.id);
    ASSERT_EQ(forward, want);
    std::reverse(backward.begin(), backward.end());
    ASSERT_EQ(backward, want);

    // The model is sorted by document first, so this one position is both the answer to first_from
    // and the end of the prefix before probe.
    const auto from = std::find_if(model_.begin(), model_.end(),
                                   [&](const Model& m) { return m.values.doc >= probe; });
    EXPECT_EQ(tree_.first_from(probe), from == model_.end() ? kNone : from->id);

    // The prefix before `probe`, its largest maximum (the last on a tie), its early blocks.
    BlockWandEntries::Prefix prefix;
    Id largest = kNone;
    std::vector<Id> early;
    for (auto m = model_.begin(); m != from; ++m) {
      ++prefix.count;
      prefix.block_max_score_sum += m->values.block_max_score;
      prefix.min_last_doc_in_block =
          std::min(prefix.min_last_doc_in_block, m->values.last_doc_in_block);
      // An entry counts twice when both its scores are irregular.
      prefix.irregular +=
          (regular(m->values.max_score) ? 0 : 1) + (regular(m->values.block_max_score) ? 0 : 1);
      // With >= a later equal maximum wins: maxima 2, 3, 3 leave the third entry.
      if (largest == kNone || m->values.max_score >= tree_.values(largest).max_score) {
        largest = m->id;
      }
      if (m->values.last_doc_in_block < probe / 2) early.push_back(m->id);
    }
    const BlockWandEntries::Prefix got = tree_.prefix(probe);
    EXPECT_EQ(got.count, prefix.count);
    // A NaN sum equals nothing, itself included, so sums are compared only when every score in the
    // prefix is regular.
    if (prefix.irregular == 0) {
      EXPECT_EQ(got.block_max_score_sum, prefix.block_max_score_sum);
    }
    EXPECT_EQ(got.min_last_doc_in_block, prefix.min_last_doc_in_block);
    EXPECT_EQ(got.irregular, prefix.irregular);
    EXPECT_EQ(tree_.last_largest_max_score(probe), largest);
    std::vector<Id> got_early;
    tree_.blocks_ending_before(probe, probe / 2, got_early);
    std::sort(got_early.begin(), got_early.end());
    std::sort(early.begin(), early.end());
    EXPECT_EQ(got_early, early);

    double sum = 0.0;
    std::pair<Id, std::size_t> above = {kNone, model_.size()};
    std::size_t irregular = 0;
    for (std::size_t i = 0; i < model_.size(); ++i) {
      irregular += regular(model_[i].values.max_score) ? 0 : 1;
      sum += model_[i].values.max_score;
      // Only the first crossing is kept, and equality is not one. Maxima 1 and 2 with scale 1.25
      // and slack 0.125 give 1.375, then 3.875: threshold 3.5 yields the second entry at position
      // 1, threshold 3.875 yields none.
      if (above.first == kNone && sum * scale + slack > threshold) above = {model_[i].id, i};
    }
    EXPECT_EQ(tree_.irregular_max_scores(), irregular);
    // A negative maximum lets the running sum fall again and a NaN one spoils it from there on, so
    // the search is compared only on regular maxima.
    if (irregular == 0) {
      EXPECT_EQ(tree_.first_sum_above(threshold, scale, slack), above);
    }
  }

 private:
  BlockWandEntries tree_;
  std::vector<Model> model_;
  std::vector<bool> in_;
};

TEST(BlockWandEntries, RandomChangesAnswerAsTheSortedList) {
  constexpr unsigned kSeed = 4401;
  std::mt19937 rng(kSeed);
  constexpr std::size_t kCapacity = 300;
  EntriesAgainstModel entries(kCapacity);
  // Each new rank uses up one counter value, as k or as -k but not both, which keeps ranks unique
  // as the tree requires.
  std::int64_t next_rank = 0;
  // With most = 4 this draws 0 to 31 eighths, that is 0 to 3.875.
  const auto eighths = [&](unsigned most) { return static_cast<float>(rng() % (8 * most)) / 8; };
  const auto random_values = [&] {
    BlockWandEntries::Values v;
    // Few documents, so that many entries share one and their ranks decide the order.
    v.doc = rng() % 10 == 0 ? DOC_TERMINATED : rng() % 60;
    v.max_score = eighths(4);
    v.block_max_score = eighths(4);
    v.last_doc_in_block = rng() % 8 == 0 ? DOC_TERMINATED : v.doc + rng() % 40;
    return v;
  };
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE(::testing::Message() << "seed " << kSeed << " step " << step);
    const Id id = rng() % kCapacity;
    // An absent id is inserted whatever op is; for a present one op picks the change, and a 6
    // outside every fiftieth step falls through to set_block.
    const unsigned op = rng() % 10;
    if (!entries.in(id)) {
      // New ranks come from both ends, as the loop's first and later ranks do.
      entries.insert(id, random_values(), op < 5 ? next_rank++ : -(next_rank++));
    } else if (op < 4) {
      entries.erase(id);
    } else if (op < 6) {
      // Moved forward, as a scorer moves: in place when it stays between its neighbours.
      BlockWandEntries::Values values = entries.tree().values(id);
      // The document stays or grows by up to 4. The new rank is lower than all earlier ones, so an
      // entry that keeps its document moves ahead of the others there.
      values.doc += rng() % 3 == 0 ? 0 : rng() % 5;
      entries.rekey(id, values, -(next_rank++));
    } else if (op == 6 && step % 50 == 0) {
      entries.erase_front(rng() % 20);
    } else {
      entries.set_block(id, eighths(4), rng() % 100);
    }
    if (step % 10 == 0) {
      const double threshold = static_cast<double>(rng() % 200) / 4;
      entries.check(rng() % 70, threshold, 1.0, 0.0);
      // 1.25 and 0.125 are exact in binary, so scaling adds no rounding and both sides must agree
      // on the crossing.
      entries.check(rng() % 70, threshold, 1.25, 0.125);
    }
  }
  // Emptied again, everything is gone.
  for (Id id = 0; id < kCapacity; ++id) {
    if (entries.in(id)) entries.erase(id);
  }
  EXPECT_TRUE(entries.tree().empty());
  EXPECT_EQ(entries.tree().first(), kNone);
  // Even an empty sum of 0 exceeds -1, so kNone here can only come from the list having no entry.
  EXPECT_EQ(entries.tree().first_sum_above(-1.0, 1.0, 0.0).first, kNone);
}

TEST(BlockWandEntries, IrregularScoresAreCounted) {
  EntriesAgainstModel entries(4);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  entries.insert(0, {1, 1.0f, 1.0f, 5}, 0);
  entries.insert(1, {2, -1.0f, 1.0f, 5}, 1);
  entries.insert(2, {3, 1.0f, nan, 5}, 2);
  entries.insert(3, {4, std::numeric_limits<float>::infinity(), 0.0f, 5}, 3);
  // Probe 3 covers documents 1 and 2 and so one irregular score, the -1; probe 10 covers all four
  // entries and three irregular scores.
  entries.check(3, 1.0, 1.0, 0.0);
  entries.check(10, 1.0, 1.0, 0.0);
  EXPECT_EQ(entries.tree().irregular_max_scores(), 2u);
  entries.erase(1);
  entries.set_block(2, 0.5f, 5);
  // With the negative maximum erased and the NaN block maximum replaced, only the infinite maximum
  // of entry 3 is left to count.
  EXPECT_EQ(entries.tree().prefix(10).irregular, 1u);
  EXPECT_EQ(entries.tree().irregular_max_scores(), 1u);
}

}  // namespace
}  // namespace quarnel
