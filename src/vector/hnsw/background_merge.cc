// Merge threads, their registry, and the merge body. The registry's mutex
// guards the thread list; each merge's state is shared between its thread
// and its handle through atomics and a completion flag.
#include "src/vector/hnsw/background_merge.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "src/util/fault_fs.h"
#include "src/util/json.h"
#include "src/util/pool.h"
#include "src/vector/hnsw/merged_graph.h"

namespace vorbix::hnsw {

struct MergeHandle::State {
  MergeSnapshot snapshot;
  std::atomic<bool> done{false};
  std::optional<MergeOutcome> outcome;  // written by the thread before `done`
  std::string dir;                      // normalised, or empty
  pid_t pid = 0;                        // the process that started the thread
};

namespace {

std::mutex& hooks_mutex() {
  static std::mutex mu;
  return mu;
}
MergeTestHooks& hooks_storage() {
  static MergeTestHooks hooks;
  return hooks;
}
MergeTestHooks current_hooks() {
  std::lock_guard lock(hooks_mutex());
  return hooks_storage();
}

// Owns every merge thread of the process. Destroyed at process exit: it asks
// the merges to stop at their next safe point (no further file is written,
// which equals a crash mid-merge that the next load handles) and joins them,
// so no thread outlives the statics it uses.
// Threads do not cross fork: in a forked child the entries copied from the
// parent name threads that are gone, whose stale handles may by then name
// threads of the child's own. Such an entry is never joined nor detached.
// The handles of inherited merge threads, kept to the end and never destroyed: a std::thread
// that went away joinable would end the process. Reachable through a static pointer, so leak
// checkers do not report them.
void keep_inherited(std::thread thread) {
  static std::mutex kept_mutex;
  static auto* kept = new std::vector<std::thread>();
  std::lock_guard lock(kept_mutex);
  kept->push_back(std::move(thread));
}

class MergeRegistry {
 public:
  struct Entry {
    std::shared_ptr<MergeHandle::State> state;
    std::thread thread;
    bool orphaned = false;

    bool inherited() const { return state->pid != ::getpid(); }
    // Joins the thread of this process; keeps the handle of an inherited one, whose
    // std::thread would end the process if it went away joinable.
    void finish() {
      if (!thread.joinable()) return;
      if (inherited()) {
        keep_inherited(std::move(thread));
      } else {
        thread.join();
      }
    }
  };

  MergeRegistry() {
    // Bring up what merge threads use first, so that it is torn down after
    // this registry has joined them.
    (void)util::pool_concurrency();
    (void)hooks_storage();
  }
  ~MergeRegistry() {
    stopping_.store(true);
    std::list<Entry> entries;
    {
      std::lock_guard lock(mu_);
      entries.swap(entries_);
    }
    for (Entry& e : entries) e.finish();
  }

  static MergeRegistry& instance() {
    static MergeRegistry registry;
    return registry;
  }

  bool stopping() const { return stopping_.load(std::memory_order_relaxed); }

  // Takes ownership of a started thread.
  void add(std::shared_ptr<MergeHandle::State> state, std::thread thread) {
    std::lock_guard lock(mu_);
    reap_locked();
    entries_.push_back({std::move(state), std::move(thread), false});
  }

  void join(const MergeHandle::State* state) {
    std::list<Entry> taken;
    {
      std::lock_guard lock(mu_);
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->state.get() == state) {
          taken.splice(taken.end(), entries_, it);
          break;
        }
      }
    }
    for (Entry& e : taken) e.finish();
  }

  void orphan(const MergeHandle::State* state) {
    std::lock_guard lock(mu_);
    for (Entry& e : entries_) {
      if (e.state.get() == state) e.orphaned = true;
    }
    reap_locked();
  }

  void wait_for_orphans() {
    std::list<Entry> orphans;
    {
      std::lock_guard lock(mu_);
      for (auto it = entries_.begin(); it != entries_.end();) {
        // An inherited orphan never finishes here.
        if (it->orphaned && !it->inherited()) {
          orphans.splice(orphans.end(), entries_, it++);
        } else {
          ++it;
        }
      }
    }
    for (Entry& e : orphans) e.finish();
  }

  size_t orphan_count() {
    std::lock_guard lock(mu_);
    reap_locked();
    size_t n = 0;
    for (const Entry& e : entries_) n += e.orphaned ? 1 : 0;
    return n;
  }

  // Joins every merge thread of this process writing into `dir`, orphaned or not. A joined
  // merge that still has a handle keeps its outcome for the handle's join.
  void wait_for_dir(const std::string& dir) {
    std::list<Entry> writing;
    {
      std::lock_guard lock(mu_);
      for (auto it = entries_.begin(); it != entries_.end();) {
        // An entry copied into a child has no thread to wait for.
        if (!dir.empty() && it->state->dir == dir && !it->inherited()) {
          writing.splice(writing.end(), entries_, it++);
        } else {
          ++it;
        }
      }
    }
    for (Entry& e : writing) e.finish();
  }

  std::vector<uint64_t> ids_writing_into(const std::string& dir) {
    std::lock_guard lock(mu_);
    std::vector<uint64_t> ids;
    for (const Entry& e : entries_) {
      if (!e.state->dir.empty() && e.state->dir == dir) ids.push_back(e.state->snapshot.segment_id);
    }
    return ids;
  }

 private:
  // Joins orphans that have finished; a finished thread only has to return.
  void reap_locked() {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->orphaned && it->state->done.load(std::memory_order_acquire)) {
        it->finish();
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::list<Entry> entries_;  // guarded by mu_
};

void write_pending_meta(util::FileSystem& fs, const std::string& dir, const MergeSnapshot& s) {
  const std::string path = util::join_path(dir, kPendingMergeMeta);
  const std::string json = pending_merge_meta_json(s.segment_id, s.source_ids, s.total_vectors);
  util::AtomicWriteOptions options = util::AtomicWriteOptions::with_dir_sync(util::DirSync::kSkip);
  options.temp_path = path + ".tmp";
  // Every failure here is ignored: without the meta the next load simply
  // keeps the manifest's segments.
  if (!util::atomic_write(fs, path, json, options)) (void)fs.unlink(options.temp_path);
}

MergeOutcome run_background_merge(MergeSnapshot& s) {
  const MergeTestHooks hooks = current_hooks();
  if (hooks.before_build) hooks.before_build(s.segment_id);
  MergeRegistry& registry = MergeRegistry::instance();
  if (registry.stopping()) return {std::unexpected(HNSWError::internal("Merge stopped")), {}};

  if (s.total_vectors == 0) {
    return {std::unexpected(HNSWError::internal("No vectors to merge")), {}};
  }
  if (hooks.fail_build) {
    if (std::optional<HNSWError> e = hooks.fail_build()) return {std::unexpected(*e), {}};
  }
  auto built = build_merged_graph(s.config, s.segments, std::exchange(s.nodes, std::nullopt));
  if (!built) return {std::unexpected(built.error()), {}};
  auto segment = std::make_shared<FrozenSegment>(std::move(built->index), s.segment_id);
  const std::chrono::nanoseconds build_time = built->build_time;

  if (s.segments_dir && !registry.stopping()) {
    const std::string& dir = *s.segments_dir;
    if (segment->save(util::join_path(dir, segment_file_name(s.segment_id)), *s.fs)) {
      segment->set_persisted_dir(util::normalize_path(dir));
      if (!registry.stopping()) write_pending_meta(*s.fs, dir, s);
    }
  }
  return {SharedFrozenSegment(std::move(segment)), build_time};
}

}  // namespace

std::string pending_merge_meta_json(uint64_t merged_segment_id,
                                    const std::vector<uint64_t>& source_ids,
                                    uint64_t total_vectors) {
  util::Json meta = util::Json::object();
  meta["merged_segment_id"] = merged_segment_id;
  meta["source_ids"] = util::Json::array();
  for (uint64_t id : source_ids) meta["source_ids"].push_back(id);
  meta["total_vectors"] = total_vectors;
  // Integers and ASCII keys only: the writer cannot fail here.
  return util::json_dump(meta, 2).value_or("{}");
}

std::expected<std::unique_ptr<MergeHandle>, HNSWError> MergeHandle::start(MergeSnapshot snapshot) {
  MergeRegistry& registry = MergeRegistry::instance();
  auto state = std::make_shared<State>();
  if (snapshot.segments_dir) state->dir = util::normalize_path(*snapshot.segments_dir);
  state->pid = ::getpid();
  const uint64_t id = snapshot.segment_id;
  state->snapshot = std::move(snapshot);
  std::thread thread;
  try {
    if (current_hooks().refuse_thread_start) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    thread = std::thread([state] {
      try {
        state->outcome = run_background_merge(state->snapshot);
      } catch (...) {
        // Ended abnormally: no outcome; the join drops the merge.
      }
      // Release the sources now: the manager may have moved on long ago.
      state->snapshot.segments.clear();
      state->done.store(true, std::memory_order_release);
      state->done.notify_all();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(
        HNSWError::internal(fmt::format("Failed to start merge thread: {}", e.what())));
  }
  std::string dir = state->dir;
  registry.add(state, std::move(thread));
  return std::unique_ptr<MergeHandle>(new MergeHandle(std::move(state), id, std::move(dir)));
}

MergeHandle::~MergeHandle() {
  if (!joined_) MergeRegistry::instance().orphan(state_.get());
}

bool MergeHandle::finished() const { return state_->done.load(std::memory_order_acquire); }

std::optional<MergeOutcome> MergeHandle::join() {
  MergeRegistry::instance().join(state_.get());
  // Another thread may have taken the thread to join it (wait_for_merges_writing_into): the
  // outcome is ready once `done` is.
  state_->done.wait(false, std::memory_order_acquire);
  joined_ = true;
  return std::move(state_->outcome);
}

std::vector<uint64_t> merge_ids_writing_into(const std::string& normalized_dir) {
  return MergeRegistry::instance().ids_writing_into(normalized_dir);
}

void wait_for_merges_writing_into(const std::string& normalized_dir) {
  MergeRegistry::instance().wait_for_dir(normalized_dir);
}

void set_merge_test_hooks(MergeTestHooks hooks) {
  std::lock_guard lock(hooks_mutex());
  hooks_storage() = std::move(hooks);
}

void clear_merge_test_hooks() { set_merge_test_hooks({}); }

void wait_for_orphaned_merges() { MergeRegistry::instance().wait_for_orphans(); }

size_t orphaned_merge_count() { return MergeRegistry::instance().orphan_count(); }

}  // namespace vorbix::hnsw
