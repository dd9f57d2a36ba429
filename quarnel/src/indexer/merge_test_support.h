// Test support for merges: delete files written by hand, term deletes as the writer queues
// them, a gate that holds a merge job until the test releases it, and waiting until no merge
// runs. The gate's hook runs on a merge thread; everything else on the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "quarnel/common/bit_set.h"
#include "quarnel/src/fastfield/alive_bitset.h"
#include "quarnel/src/index/segment.h"
#include "quarnel/src/indexer/segment_updater.h"
#include "quarnel/src/query/enable_scoring.h"
#include "quarnel/src/query/term_query.h"
#include "quarnel/src/query/weight.h"
#include "quarnel/src/reader/segment_reader.h"

namespace quarnel::merge_test {

// The segment with `deleted` removed through a delete file stamped `opstamp`.
inline Segment delete_docs(const Segment& segment, const std::vector<DocId>& deleted,
                           std::uint64_t opstamp = 7) {
  BitSet alive = BitSet::with_max_value_and_full(segment.meta().max_doc());
  for (DocId doc : deleted) alive.remove(doc);
  Segment with_deletes =
      segment.with_delete_meta(static_cast<std::uint32_t>(deleted.size()), opstamp);
  auto write = with_deletes.open_write(SegmentComponent::kDelete);
  EXPECT_TRUE(write);
  EXPECT_TRUE(write_alive_bitset(alive, **write));
  EXPECT_TRUE((*write)->terminate());
  return with_deletes;
}

// A component file's body (without its footer), and writing a new body in its place.
inline std::vector<std::uint8_t> read_component(const Segment& segment,
                                                SegmentComponent component) {
  auto slice = segment.open_read(component);
  EXPECT_TRUE(slice);
  auto bytes = slice->read_bytes();
  EXPECT_TRUE(bytes);
  return std::vector<std::uint8_t>(bytes->as_slice().begin(), bytes->as_slice().end());
}
inline void rewrite_component(const Segment& segment, SegmentComponent component,
                              const std::vector<std::uint8_t>& body) {
  ASSERT_TRUE(segment.index().directory().delete_file(segment.relative_path(component)));
  auto write = segment.open_write(component);
  ASSERT_TRUE(write);
  ASSERT_TRUE((*write)->write_all(body));
  ASSERT_TRUE((*write)->terminate());
}

// The delete of the documents whose raw `field` is `id`, as the index writer queues it.
inline std::shared_ptr<const Weight> term_delete(const Schema& schema, Field field,
                                                 std::string_view id) {
  const TermQuery query(Term::from_field_text(field, id), IndexRecordOption::kBasic);
  auto weight = query.weight(EnableScoring::disabled_from_schema(schema));
  EXPECT_TRUE(weight) << weight.error().display();
  return std::shared_ptr<const Weight>(std::move(*weight));
}

// Holds every merge job in its hook until released; `entered` tells that one arrived.
class MergeGate {
 public:
  MergeGate() : state_(std::make_shared<State>()) {
    state_->released = state_->release.get_future().share();
  }
  std::function<void(const MergeOperation&)> hook() const {
    return [state = state_](const MergeOperation&) {
      {
        std::lock_guard lock(state->mu);
        if (!state->told) {
          state->told = true;
          state->entered.set_value();
        }
      }
      state->released.wait();
    };
  }
  // A test that stops early still lets the held job go: the writer's end waits for it.
  ~MergeGate() {
    if (!state_->released_once.exchange(true)) state_->release.set_value();
  }
  MergeGate(const MergeGate&) = delete;
  MergeGate& operator=(const MergeGate&) = delete;
  void wait_entered() const { state_->entered.get_future().wait(); }
  void release() const {
    if (!state_->released_once.exchange(true)) state_->release.set_value();
  }

 private:
  struct State {
    std::mutex mu;
    bool told = false;  // guarded by mu
    std::promise<void> entered;
    std::promise<void> release;
    std::atomic<bool> released_once{false};
    std::shared_future<void> released;
  };
  std::shared_ptr<State> state_;
};

// Hooks with only `in_merge_job` set.
inline MergeTestHooks in_merge_job(std::function<void(const MergeOperation&)> hook) {
  MergeTestHooks hooks;
  hooks.in_merge_job = std::move(hook);
  return hooks;
}

// Until no merge operation is alive: their handles go only after the end-merge task ran.
inline void wait_for_merges(const SegmentUpdater& updater) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!updater.merge_operations().segment_in_merge().empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "a merge never ended";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace quarnel::merge_test
