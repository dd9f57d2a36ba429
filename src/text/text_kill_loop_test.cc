// The kill loop with text: the text child (kill_child/main.cc) writes records with texts,
// replaces texts, deletes, flushes and searches until it is killed; the store's loop machinery
// checks the records, then this file holds the reopened text index to them. A set with text is
// logged with its text, and the open indexes the logged texts again, so the texts follow the
// records exactly (a list with text is a run of sets with text, of which a kill may keep the
// first part):
//   - every acknowledged text not replaced or deleted since is found by its token for exactly
//     its id, flushed or not;
//   - the operation in flight changed the text exactly when it changed the record (a set with
//     text shows its op in the record's metadata; a delete removed the record);
//   - a replaced or deleted text is never found again, and no search returns an id twice.
// Environment: VORBIX_SEED, VORBIX_KILL_ITERATIONS (default 100), VORBIX_TEXT_STRESS=1
// (2,000 iterations).
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/text/install.h"
#include "src/text/text_search.h"
#include "src/vector/store/store_parts.h"
#include "src/vorb/store/kill_child_support.h"
#include "src/vorb/store/kill_loop.h"
#include "src/vorb/store/store_storage.h"

#ifndef VORBIX_TEXT_KILL_CHILD
#error "VORBIX_TEXT_KILL_CHILD must name the child executable"
#endif

namespace vorbix::text {
namespace {

using kill_loop::Iteration;
using kill_loop::Step;

// id -> its text's token ("<op>" or "<op>l<j>").
using Texts = std::map<std::string, std::string>;

// The text effect of an operation on one id: a new text for it, or its text removed.
struct TextOp {
  std::string id;
  std::optional<std::string> token;
};

// An operation's text effects, in order: one for a set or update with text and for a delete,
// one for each item with text of a list.
std::vector<TextOp> text_ops(const kill_loop::Report& op) {
  switch (op.kind) {
    case 'T':
    case 'U':
      return {TextOp{op.items[0].first, std::to_string(op.op)}};
    case 'D':
      return {TextOp{op.items[0].first, std::nullopt}};
    case 'L': {
      std::vector<TextOp> out;
      for (std::size_t j = 0; j < op.items.size(); ++j) {
        if (!kill_child::list_item_has_text(op.op, j)) continue;
        out.push_back(TextOp{op.items[j].first, std::to_string(op.op) + "l" + std::to_string(j)});
      }
      return out;
    }
    default:
      return {};
  }
}

// Whether the reopened store shows the operation's record change for the effect's id.
bool took_effect(const VectorStore& store, const kill_loop::Report& op, const TextOp& text) {
  const std::optional<RecordView> record = store.parts().records.get(text.id);
  if (!text.token) return !record;
  if (!record || !record->metadata) return false;
  const util::Json metadata = record->metadata.value();
  return metadata.contains("op") && metadata["op"].get<uint64_t>() == op.op;
}

class TextOracle {
 public:
  void check(const Iteration& it) {
    Texts want = texts_;
    std::set<std::string> gone;  // tokens replaced or deleted in this run
    const auto apply = [&](const TextOp& op) {
      if (auto old = want.find(op.id); old != want.end()) gone.insert(old->second);
      if (op.token) {
        want[op.id] = *op.token;
      } else {
        want.erase(op.id);
      }
    };
    for (const Step& s : it.steps) {
      // The ids of a list are distinct: each item of one in flight shows on its own whether it
      // was kept.
      for (const TextOp& op : text_ops(s.op)) {
        if (s.acked) {
          apply(op);
        } else if (took_effect(it.store, s.op, op)) {
          ++in_flight_applied_;
          apply(op);
        } else if (op.token) {
          gone.insert(*op.token);
        }
      }
    }

    VectorStore& store = it.store;
    if (store.parts().text_index == nullptr) {
      EXPECT_TRUE(want.empty()) << "the text index is gone";
      texts_ = std::move(want);
      return;
    }
    for (const auto& [id, token] : want) {
      const std::vector<std::string> ids = search(store, token);
      EXPECT_EQ(ids, std::vector<std::string>{id}) << "acknowledged text t" << token << " of " << id;
      EXPECT_TRUE(store.contains(id)) << id << " has a text but no record";
      ++found_;
    }
    for (const std::string& token : gone) {
      EXPECT_TRUE(search(store, token).empty()) << "t" << token << " outlived its replacement";
    }
    if (::testing::Test::HasFailure()) {
      std::string trail;
      for (const Step& st : it.steps) {
        trail += std::string(1, st.op.kind) + std::to_string(st.op.op % 100000) +
                 (st.op.items.empty() ? "" : ":" + st.op.items[0].first) +
                 (st.acked ? "/" + std::to_string(st.wal) : "?") + (st.durable ? "!" : "") + " ";
      }
      ADD_FAILURE() << "operations (/log entries after it, ! durable, ? in flight): " << trail;
    }
    texts_ = std::move(want);
  }

  void print() const {
    std::printf("text kill loop: %llu texts found, %llu operations in flight took effect\n",
                static_cast<unsigned long long>(found_),
                static_cast<unsigned long long>(in_flight_applied_));
  }

 private:
  std::vector<std::string> search(const VectorStore& store, const std::string& token) {
    auto hits = store.parts().text_index->search("t" + token, 10);
    EXPECT_TRUE(hits.has_value()) << hits.error().message();
    std::vector<std::string> ids;
    std::set<std::string> seen;
    for (const TextHit& hit : hits.value_or(std::vector<TextHit>{})) {
      EXPECT_TRUE(seen.insert(hit.id).second) << hit.id << " returned twice for t" << token;
      ids.push_back(hit.id);
    }
    return ids;
  }

  Texts texts_;  // what the text index held after the last reopen
  uint64_t found_ = 0;
  uint64_t in_flight_applied_ = 0;
};

TEST(TextKillLoop, AcknowledgedTextsAndDeletesSurviveAKill) {
  install_text_index_factories();
  TextOracle oracle;
  kill_loop::LoopOptions options;
  options.child = VORBIX_TEXT_KILL_CHILD;
  options.name = "text kill loop";
  options.stress_iterations = 2000;
  options.check = [&](const Iteration& it) { oracle.check(it); };
  kill_loop::run_kill_loop(options);
  oracle.print();
}

// The log-only checkpoint empties the log, whose deletes the open deletes from the text index
// again: a store dropped after it, without a flush, must not find a deleted record's text.
TEST(TextKillLoop, ADeleteBeforeALogCheckpointStaysDeletedInTheText) {
  install_text_index_factories();
  util::TempDir tmp;
  const std::string path = tmp.file("db");
  {
    VectorStore store = open_store(path).value();
    ASSERT_TRUE(enable_text_search_with_config(store, std::nullopt));
    const std::vector<float> v = kill_loop::vector_for(1);
    ASSERT_TRUE(set_with_text(store, "gone", v, "ghost", util::Json::object()));
    ASSERT_TRUE(
        set_with_text(store, "kept", kill_loop::vector_for(2), "ghost", util::Json::object()));
    ASSERT_TRUE(flush_store(store));
    vorb_storage(store)->set_checkpoint_trigger_for_testing(4);
    const std::string ids[] = {"gone"};
    ASSERT_TRUE(store.delete_batch(ids));
    for (uint32_t i = 0; store.info().wal_entries != 0; ++i) {
      ASSERT_LT(i, 10u) << "no checkpoint";
      ASSERT_TRUE(store.set("s" + std::to_string(i), kill_loop::vector_for(10 + i), {}));
    }
    // Dropped without a flush, as a killed process leaves it.
  }
  VectorStore reopened = open_store(path).value();
  EXPECT_FALSE(reopened.contains("gone"));
  auto hits = search_text(reopened, "ghost", 10);
  ASSERT_TRUE(hits.has_value()) << hits.error().message();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].id, "kept");
}

}  // namespace
}  // namespace vorbix::text
