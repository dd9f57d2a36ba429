// The stream union. See op_builder.h.
#include "quarnel/fst/op_builder.h"

#include <algorithm>

namespace quarnel::fst {

namespace {

// Merges sorted streams through a min-heap of slot numbers, where each slot holds a copy of its
// stream's current item. The constructor loads one item per stream; next() then pops the smallest
// key, gathers the slots that share it and refills them, so a stream has at most one slot in the
// heap.
constexpr std::size_t kSlotKeyCapacity = 64;

}  // namespace

Union::Union(std::vector<std::unique_ptr<Streamer>> streams) : streams_(std::move(streams)) {
  slots_.resize(streams_.size());
  heap_.reserve(streams_.size());
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    slots_[i].idx = i;
    slots_[i].input.reserve(kSlotKeyCapacity);
    refill(i);
  }
}

bool Union::slot_greater(std::size_t a, std::size_t b) const {
  const int order = compare_keys(slots_[a].input, slots_[b].input);
  if (order != 0) return order > 0;
  return slots_[a].output > slots_[b].output;
}

void Union::heap_push(std::size_t s) {
  heap_.push_back(s);
  // The standard heap functions keep the largest element in front, so comparing with "greater"
  // brings the smallest slot there.
  std::push_heap(heap_.begin(), heap_.end(),
                 [this](std::size_t a, std::size_t b) { return slot_greater(a, b); });
}

std::size_t Union::heap_pop() {
  std::pop_heap(heap_.begin(), heap_.end(),
                [this](std::size_t a, std::size_t b) { return slot_greater(a, b); });
  const std::size_t s = heap_.back();
  heap_.pop_back();
  return s;
}

void Union::refill(std::size_t s) {
  std::optional<StreamItem> item = streams_[s]->next();
  // A stream that gives nothing stays out of the heap for good; status() tells a failure from a
  // plain end.
  if (!item) return;
  Slot& slot = slots_[s];
  slot.input.assign(item->key.begin(), item->key.end());
  slot.output = item->value;
  heap_push(s);
}

std::optional<UnionItem> Union::next() {
  // The slot behind the last returned key is refilled only now, since that key points into its
  // buffer.
  if (cur_slot_) {
    const std::size_t s = *cur_slot_;
    cur_slot_.reset();
    refill(s);
  }
  if (heap_.empty()) return std::nullopt;
  const std::size_t s = heap_pop();
  cur_slot_ = s;
  outs_.clear();
  outs_.push_back(IndexedValue{slots_[s].idx, slots_[s].output});
  while (!heap_.empty() && compare_keys(slots_[heap_.front()].input, slots_[s].input) == 0) {
    const std::size_t same = heap_pop();
    outs_.push_back(IndexedValue{slots_[same].idx, slots_[same].output});
    // This slot can be refilled at once: its output is already copied and the returned key belongs
    // to slot s.
    refill(same);
  }
  return UnionItem{slots_[s].input, outs_};
}

io::Result<void> Union::status() const {
  for (const auto& stream : streams_) {
    if (auto status = stream->status(); !status) return status;
  }
  return {};
}

}  // namespace quarnel::fst
