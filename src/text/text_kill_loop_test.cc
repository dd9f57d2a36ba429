// The kill loop with text: the text child (kill_child/main.cc) writes records with texts,
// replaces texts, deletes, flushes and searches until it is killed; the store's loop machinery
// checks the records, then this file holds the reopened text index to what the kill allows.
// Text is durable only at a flush (or a checkpoint, which commits it too):
//   - a text acknowledged before the last durable point and untouched since is found by its
//     token for exactly its id;
//   - a later token is found for its own id or not at all, and a durable point in flight at the
//     kill shows all of the later tokens or none;
//   - a text whose delete was acknowledged is never found again, and a delete in flight leaves
//     its text findable only while its record is live;
//   - no search returns an id twice, and every text found belongs to a live record.
// Environment: VORBIX_KILL_SEED, VORBIX_KILL_ITERATIONS (default 100), VORBIX_TEXT_STRESS=1
// (2,000 iterations).
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/text/install.h"
#include "src/text/text_search.h"
#include "src/vorb/store/kill_loop.h"
#include "src/vorb/store/store_storage.h"

#ifndef VORBIX_TEXT_KILL_CHILD
#error "VORBIX_TEXT_KILL_CHILD must name the child executable"
#endif

namespace vorbix::text {
namespace {

using kill_loop::Iteration;
using kill_loop::Step;

// id -> the op number of its text's token.
using Texts = std::map<std::string, uint64_t>;

// The text effect of an operation: a new text for its id, or the id's text removed.
struct TextOp {
  std::string id;
  std::optional<uint64_t> token;
};

std::optional<TextOp> text_op(const kill_loop::Report& op) {
  switch (op.kind) {
    case 'T':
    case 'U':
      return TextOp{op.items[0].first, op.op};
    case 'D':
      return TextOp{op.items[0].first, std::nullopt};
    default:
      return std::nullopt;
  }
}

void apply(Texts& texts, const TextOp& op) {
  if (op.token) {
    texts[op.id] = *op.token;
  } else {
    texts.erase(op.id);
  }
}

class TextOracle {
 public:
  void check(const Iteration& it) {
    // Replay: texts at the last durable point, and the text operations since.
    std::vector<TextOp> pending;
    // Acknowledged deletes since the last durable point, earlier children's included: the log
    // holds them until a flush or checkpoint, and every open deletes their texts again.
    std::set<std::string> deleted_since = logged_deletes_;
    // Deletes that an earlier durable point in flight may or may not have taken out of the log.
    std::set<std::string> maybe_logged = maybe_logged_;
    std::optional<Step> in_flight;
    for (const Step& s : it.steps) {
      if (!s.acked) {
        in_flight = s;
        continue;
      }
      if (auto op = text_op(s.op)) {
        pending.push_back(*op);
        if (!op->token) deleted_since.insert(op->id);
      }
      if (s.durable) {
        for (const TextOp& op : pending) apply(committed_, op);
        pending.clear();
        deleted_since.clear();
        maybe_logged.clear();
        ++durable_points_;
      }
    }
    const std::optional<TextOp> flight_op =
        in_flight ? text_op(in_flight->op) : std::optional<TextOp>{};
    // Only a flush or a write that may checkpoint commits texts; a delete never does.
    const bool may_commit = in_flight && in_flight->op.kind != 'D';

    VectorStore& store = it.store;
    if (store.text_index == nullptr) {
      EXPECT_TRUE(committed_.empty()) << "the text index is gone";
      logged_deletes_ = std::move(deleted_since);
      maybe_logged_ = std::move(maybe_logged);
      return;
    }
    std::set<std::string> touched(deleted_since.begin(), deleted_since.end());
    touched.insert(maybe_logged.begin(), maybe_logged.end());
    for (const TextOp& op : pending) touched.insert(op.id);
    if (flight_op) touched.insert(flight_op->id);

    Texts next;
    const auto found_for = [&](const std::string& id, uint64_t token) {
      const std::vector<std::string> ids = search(store, token);
      EXPECT_LE(ids.size(), 1u) << "t" << token << " found for several ids";
      for (const std::string& hit : ids) {
        EXPECT_EQ(hit, id) << "t" << token << " found for another id";
        EXPECT_TRUE(store.contains(hit)) << "t" << token << " found for a deleted record";
      }
      const bool found = ids.size() == 1 && ids[0] == id;
      if (found) {
        EXPECT_FALSE(next.contains(id))
            << id << " has two texts: t" << next[id] << " and t" << token;
        next[id] = token;
      }
      return found;
    };

    for (const auto& [id, token] : committed_) {
      const bool found = found_for(id, token);
      if (!touched.contains(id)) {
        EXPECT_TRUE(found) << "durable text t" << token << " of " << id << " is lost";
      } else if (deleted_since.contains(id)) {
        EXPECT_FALSE(found) << "t" << token << " of " << id << " outlived its delete";
      }
    }
    // The texts since the last durable point: all of them or none.
    Texts after = committed_;
    for (const TextOp& op : pending) apply(after, op);
    if (flight_op) apply(after, *flight_op);
    uint64_t later = 0;
    uint64_t later_found = 0;
    std::string later_list;
    for (const TextOp& op : pending) {
      if (!op.token) continue;
      found_for(op.id, *op.token);
    }
    if (flight_op && flight_op->token) found_for(flight_op->id, *flight_op->token);
    for (const auto& [id, token] : after) {
      const auto c = committed_.find(id);
      if (c != committed_.end() && c->second == token) continue;
      // The open deletes the texts of ids whose delete the log still holds.
      if (deleted_since.contains(id) || maybe_logged.contains(id)) continue;
      ++later;
      const auto n = next.find(id);
      const bool hit = n != next.end() && n->second == token;
      if (hit) ++later_found;
      later_list += id + ":t" + std::to_string(token % 100000) + (hit ? "+ " : "- ");
    }
    if (may_commit) {
      EXPECT_TRUE(later_found == 0 || later_found == later)
          << later_found << " of " << later << " later texts found: " << later_list;
    } else {
      EXPECT_EQ(later_found, 0u) << "later texts found with no commit in flight";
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
    // A delete in flight reached the log when its record is gone.
    if (flight_op && !flight_op->token && !store.contains(flight_op->id)) {
      deleted_since.insert(flight_op->id);
    }
    if (may_commit) {
      maybe_logged.insert(deleted_since.begin(), deleted_since.end());
      deleted_since.clear();
    }
    logged_deletes_ = std::move(deleted_since);
    maybe_logged_ = std::move(maybe_logged);
    later_total_ += later;
    later_found_total_ += later_found;
    committed_ = std::move(next);
  }

  void print() const {
    std::printf("text kill loop: %llu durable points, %llu of %llu later texts found\n",
                static_cast<unsigned long long>(durable_points_),
                static_cast<unsigned long long>(later_found_total_),
                static_cast<unsigned long long>(later_total_));
  }

 private:
  std::vector<std::string> search(const VectorStore& store, uint64_t token) {
    auto hits = store.text_index->search("t" + std::to_string(token), 10);
    EXPECT_TRUE(hits.has_value()) << hits.error().message();
    std::vector<std::string> ids;
    std::set<std::string> seen;
    for (const TextHit& hit : hits.value_or(std::vector<TextHit>{})) {
      EXPECT_TRUE(seen.insert(hit.id).second) << hit.id << " returned twice for t" << token;
      ids.push_back(hit.id);
    }
    return ids;
  }

  Texts committed_;  // what the text index held after the last reopen
  std::set<std::string> logged_deletes_;
  std::set<std::string> maybe_logged_;
  uint64_t durable_points_ = 0;
  uint64_t later_total_ = 0;
  uint64_t later_found_total_ = 0;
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
