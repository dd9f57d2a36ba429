// The I/O fault matrix of the calls around texts. A store of 100 records with text, flushed, then
// a workload: a list with text, flush, a text update (the text in the metadata, as
// update(text=...) writes it), a delete, a text search (a flush, then the search), a second list
// with text (new ids and rewritten ones) and a close (a flush, then the store dropped; a failed
// close keeps the store, and the close is tried once more). Each run fails one file-system call
// (the nth write, sync, data sync, directory sync, rename, open or truncate of one workload call,
// store and text engine alike, the engine's and the graph's background work included) and
// checks: every flush, search or close that succeeded from then on left every acknowledged text
// committed; and the store reopened holds every acknowledged write with its text, and no text of
// an acknowledged delete. A call that raised may or may not have taken effect, for each id it
// touched; a fault that hit background work may leave the call's own result a success.
// VORBIX_CRASH_FULL=1 runs every call of every kind with two errors; otherwise a sample.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/text/install.h"
#include "src/text/text_search.h"
#include "src/util/hook_fs.h"
#include "src/vector/store/store_parts.h"
#include "src/vorb/store/power_loss.h"

namespace vorbix::text::fault_matrix {
namespace {

using power_loss::full_coverage;
using power_loss::kSampleFactor;

class InstallEngine : public testing::Environment {
 public:
  void SetUp() override {
    install_text_index_factories();
    power_loss::use_memory_tmpdir();
  }
};
[[maybe_unused]] testing::Environment* const kEngine =
    testing::AddGlobalTestEnvironment(new InstallEngine);

constexpr uint32_t kDims = 4;

std::vector<float> vec_for(uint64_t token) {
  std::vector<float> v(kDims);
  for (uint32_t d = 0; d < kDims; ++d) v[d] = static_cast<float>((token * 7 + d * 13) % 101) + 1;
  return v;
}
std::string text_for(uint64_t token) { return "note t" + std::to_string(token); }

enum class Kind { kList, kFlush, kUpdateText, kDelete, kSearchText, kClose };

struct Call {
  const char* name;
  Kind kind;
  // The ids the call writes (with token first + i) or deletes.
  std::vector<std::string> ids;
  uint64_t first = 0;
};

std::vector<std::string> ids(const char* prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

std::vector<Call> workload() {
  std::vector<std::string> second = ids("n", 30, 40);
  for (const std::string& id : ids("a", 20, 25)) second.push_back(id);
  return {
      {"list", Kind::kList, ids("n", 0, 30), 1000},
      {"flush", Kind::kFlush, {}, 0},
      {"update(text)", Kind::kUpdateText, {"a5"}, 2000},
      {"delete", Kind::kDelete, ids("a", 10, 15), 0},
      {"search_text", Kind::kSearchText, {}, 0},
      {"second list", Kind::kList, second, 3000},
      {"close", Kind::kClose, {}, 0},
  };
}

// What the acknowledged calls left: each id's token, or its deletion; an id that a failed call
// touched is in doubt between its state before and after that call.
struct Expected {
  std::map<std::string, uint64_t> live;
  std::set<std::string> deleted;
  std::map<std::string, std::set<std::optional<uint64_t>>> doubt;
  // Every token an id was given, for the texts that must be gone.
  std::map<std::string, std::set<uint64_t>> given;

  std::optional<uint64_t> state(const std::string& id) const {
    const auto it = live.find(id);
    return it == live.end() ? std::nullopt : std::optional<uint64_t>(it->second);
  }
  void settle(const std::string& id, std::optional<uint64_t> token) {
    doubt.erase(id);
    if (token) {
      live[id] = *token;
      deleted.erase(id);
      given[id].insert(*token);
    } else {
      live.erase(id);
      deleted.insert(id);
    }
  }
  void unsettle(const std::string& id, std::optional<uint64_t> token) {
    std::set<std::optional<uint64_t>>& allowed = doubt[id];
    if (allowed.empty()) allowed.insert(state(id));
    allowed.insert(token);
    if (token) given[id].insert(*token);
    live.erase(id);
    deleted.erase(id);
  }
};

// A text search for the token: whether it finds `id`, and every id it found.
std::set<std::string> found(const VectorStore& store, uint64_t token) {
  std::set<std::string> out;
  auto hits = store.parts().text_index->search("t" + std::to_string(token), 20);
  if (!hits) return out;
  for (const TextHit& h : *hits) out.insert(h.id);
  return out;
}

// Whether the committed texts hold every acknowledged text and none of an acknowledged delete.
bool texts_hold(const VectorStore& store, const Expected& e, std::string& why) {
  if (store.parts().text_index == nullptr) {
    why = "no text index";
    return false;
  }
  for (const auto& [id, token] : e.live) {
    if (!found(store, token).contains(id)) {
      why = "the text t" + std::to_string(token) + " of " + id + " is missing";
      return false;
    }
  }
  for (const std::string& id : e.deleted) {
    for (uint64_t token : e.given.at(id)) {
      if (found(store, token).contains(id)) {
        why = "the text t" + std::to_string(token) + " of deleted " + id + " is back";
        return false;
      }
    }
  }
  return true;
}

struct Fault {
  std::size_t call = 0;  // index into the workload
  util::FsOp op = util::FsOp::kWrite;
  uint64_t nth = 0;  // 0: no fault, count the calls instead
  int error = EIO;
};

struct Outcome {
  bool fired = false;
  bool raised = false;
  bool false_success = false;   // a later flush, search or close succeeded over missing texts
  bool lost_texts = false;      // the reopened store lacks an acknowledged text
  bool lost_records = false;    // or an acknowledged record (or has a deleted one)
  std::string why;
};

using Census = std::map<std::pair<std::size_t, util::FsOp>, uint64_t>;

// A full disk for the calls that take room, a failing device for all.
std::vector<int> errors_for(util::FsOp op) {
  switch (op) {
    case util::FsOp::kWrite:
    case util::FsOp::kTruncate:
      return {ENOSPC, EIO};
    case util::FsOp::kOpen:
      return {EMFILE, ENOSPC};
    default:
      return {EIO};
  }
}

const util::FsOp kOps[] = {util::FsOp::kWrite,   util::FsOp::kSync,   util::FsOp::kDataSync,
                           util::FsOp::kSyncDir, util::FsOp::kRename, util::FsOp::kOpen,
                           util::FsOp::kTruncate};

Outcome run(const Fault& fault, Census* census = nullptr) {
  util::TempDir dir;
  const std::string path = dir.file("db");
  auto hooked = std::make_shared<util::HookFileSystem>(util::default_file_system());
  std::mutex mu;
  std::optional<std::size_t> current;  // the workload call under way
  uint64_t matching = 0;
  bool fired = false;
  hooked->hook = [&](util::FsOp op, const std::string&) -> util::HookAction {
    std::lock_guard lock(mu);
    if (!current) return {};
    if (census != nullptr) ++(*census)[{*current, op}];
    if (fault.nth == 0 || *current != fault.call || op != fault.op) return {};
    if (++matching != fault.nth) return {};
    fired = true;
    return {fault.error};
  };
  const auto set_current = [&](std::optional<std::size_t> call) {
    std::lock_guard lock(mu);
    current = call;
  };

  Outcome out;
  Expected expected;
  std::optional<VectorStore> store;
  {
    auto opened = open_store_with_dimensions(path, kDims, PersistEnv{hooked});
    EXPECT_TRUE(opened) << opened.error().message();
    if (!opened) return out;
    store.emplace(std::move(*opened));
    EXPECT_TRUE(enable_text_search_with_config(*store, std::nullopt));
    std::vector<ListItem> items;
    for (uint64_t i = 0; i < 100; ++i) {
      items.push_back({"a" + std::to_string(i), vec_for(i), util::Json{{"op", i}}, text_for(i)});
      expected.settle("a" + std::to_string(i), i);
    }
    EXPECT_TRUE(set_list_with_text(*store, std::move(items)));
    EXPECT_TRUE(flush_store(*store));
  }

  // A flush-like call that succeeded must have left every acknowledged text committed.
  const auto check_success = [&](const char* what) {
    std::string why;
    if (!texts_hold(*store, expected, why) && !out.false_success) {
      out.false_success = true;
      out.why = std::string(what) + " succeeded, but " + why;
    }
  };
  const std::vector<Call> calls = workload();
  for (std::size_t c = 0; c < calls.size(); ++c) {
    const Call& call = calls[c];
    set_current(c);
    StoreResult<void> result;
    switch (call.kind) {
      case Kind::kList: {
        std::vector<ListItem> items;
        for (std::size_t i = 0; i < call.ids.size(); ++i) {
          const uint64_t token = call.first + i;
          items.push_back(
              {call.ids[i], vec_for(token), util::Json{{"op", token}}, text_for(token)});
        }
        result = set_list_with_text(*store, std::move(items));
        break;
      }
      case Kind::kFlush:
        result = flush_store(*store);
        break;
      case Kind::kUpdateText: {
        const std::string text = text_for(call.first);
        auto slot = set_with_text(*store, call.ids[0], vec_for(call.first), text,
                                  util::Json{{"op", call.first}, {"text", text}});
        if (!slot) result = std::unexpected(std::move(slot).error());
        break;
      }
      case Kind::kDelete: {
        auto deleted = store->delete_batch(call.ids);
        if (!deleted) result = std::unexpected(std::move(deleted).error());
        break;
      }
      case Kind::kSearchText: {
        result = flush_store(*store);
        if (result) {
          auto hits = search_text(*store, "t2000", 5);
          if (!hits) result = std::unexpected(std::move(hits).error());
        }
        break;
      }
      case Kind::kClose:
        result = flush_store(*store);
        break;
    }
    // The checks' own reads are no part of the call.
    set_current(std::nullopt);
    if (c == fault.call) {
      std::lock_guard lock(mu);
      out.fired = fired;
      out.raised = !result.has_value();
    }
    // Each id the call touched: settled when it returned, in doubt when it raised.
    for (std::size_t i = 0; i < call.ids.size(); ++i) {
      const std::optional<uint64_t> token =
          call.kind == Kind::kDelete ? std::nullopt : std::optional<uint64_t>(call.first + i);
      if (result) {
        expected.settle(call.ids[i], token);
      } else {
        expected.unsettle(call.ids[i], token);
      }
    }
    if (result && (call.kind == Kind::kFlush || call.kind == Kind::kSearchText ||
                   call.kind == Kind::kClose)) {
      check_success(call.name);
    }
    // The user's next move after a failed close: close again.
    if (call.kind == Kind::kClose && !result && flush_store(*store)) {
      check_success("the second close");
    }
  }
  set_current(std::nullopt);
  hooked->hook = nullptr;
  power_loss::drop(*store);
  store.reset();

  // Reopened, closed or not: every acknowledged write is logged or flushed.
  auto reopened = kill_loop::open_after_kill(path);
  if (!reopened) {
    out.lost_records = true;
    out.why = "reopen: " + reopened.error().message();
    return out;
  }
  VectorStore& again = *reopened;
  const auto token_of = [&](const std::string& id) -> std::optional<uint64_t> {
    const std::optional<RecordView> r = again.parts().records.get(id);
    if (!r || !r->metadata) return std::nullopt;
    return r->metadata.value()["op"].get<uint64_t>();
  };
  for (const auto& [id, token] : expected.live) {
    if (token_of(id) != token) {
      out.lost_records = true;
      out.why = "record " + id + " lost or not as acknowledged";
    } else if (!found(again, token).contains(id)) {
      out.lost_texts = true;
      out.why = "after reopen the text t" + std::to_string(token) + " of " + id + " is missing";
    }
  }
  for (const std::string& id : expected.deleted) {
    if (again.parts().records.get(id)) {
      out.lost_records = true;
      out.why = "deleted record " + id + " is back";
    }
  }
  for (const auto& [id, allowed] : expected.doubt) {
    const std::optional<uint64_t> token = token_of(id);
    if (!allowed.contains(token)) {
      out.lost_records = true;
      out.why = "record " + id + " is in neither state its failed call allows";
    } else if (token && !found(again, *token).contains(id)) {
      out.lost_texts = true;
      out.why = "after reopen the text t" + std::to_string(*token) + " of " + id + " is missing";
    }
  }
  std::string why;
  if (!out.lost_texts && !texts_hold(again, expected, why)) {
    out.lost_texts = true;
    out.why = "after reopen " + why;
  }
  power_loss::drop(again);
  return out;
}

TEST(TextFaultMatrixCrash, EveryFailedCallRaisesOrLosesNothingAndNoLaterSuccessHidesALoss) {
  Census census;
  const Outcome clean = run(Fault{}, &census);
  ASSERT_FALSE(clean.false_success || clean.lost_texts || clean.lost_records) << clean.why;
  const std::vector<Call> calls = workload();
  uint64_t runs = 0, fired = 0, raised = 0, absorbed = 0;
  uint64_t losing_texts = 0, losing_records = 0, false_successes = 0;
  for (std::size_t c = 0; c < calls.size(); ++c) {
    for (const util::FsOp op : kOps) {
      const uint64_t count = census[{c, op}];
      for (uint64_t n = 1; n <= count; ++n) {
        // The first and last call of each kind, and a stride between, in the sample.
        const uint64_t stride = 9 * kSampleFactor;
        if (!full_coverage() && n != 1 && n != count && n % stride != 0) continue;
        const std::vector<int> errors = errors_for(op);
        for (std::size_t e = 0; e < errors.size(); ++e) {
          // The sample takes one error per point, in turn.
          if (!full_coverage() && e != n % errors.size()) continue;
          const int error = errors[e];
          const std::string label = std::string(calls[c].name) + ": " + util::fs_op_name(op) +
                                    " " + std::strerror(error) + " at " + std::to_string(n);
          SCOPED_TRACE(label);
          const Outcome r = run(Fault{c, op, n, error});
          ++runs;
          fired += r.fired ? 1 : 0;
          raised += r.raised ? 1 : 0;
          absorbed += r.fired && !r.raised ? 1 : 0;
          losing_texts += r.lost_texts ? 1 : 0;
          losing_records += r.lost_records ? 1 : 0;
          false_successes += r.false_success ? 1 : 0;
          EXPECT_FALSE(r.false_success) << r.why;
          EXPECT_FALSE(r.lost_texts) << r.why;
          EXPECT_FALSE(r.lost_records) << r.why;
        }
      }
    }
  }
  std::cout << "text fault matrix: " << runs << " runs, " << fired << " whose call came ("
            << raised << " raised, " << absorbed
            << " taken by background work), runs losing texts: " << losing_texts
            << ", losing records: " << losing_records << ", false successes: " << false_successes
            << "\n";
}

}  // namespace
}  // namespace vorbix::text::fault_matrix
