// Stream positioning and walking. See stream.h.
#include "quarnel/fst/stream.h"

#include <fmt/format.h>

namespace quarnel::fst {

// Walks an FST depth first and yields its keys in order between two bounds, filtered by an
// automaton. The constructor places a stack of nodes at the lower bound; next() then follows one
// transition or drops one node at a time, and tests each new key against the upper bound here.
// Each stack entry holds the next transition to try and the output summed on the way to its node,
// while inp_ holds one byte for every entry above the root.
bool Bound::exceeded_by(std::span<const std::uint8_t> key) const {
  switch (kind_) {
    case Kind::kIncluded:
      return compare_keys(key, key_) > 0;
    case Kind::kExcluded:
      return compare_keys(key, key_) >= 0;
    case Kind::kUnbounded:
      return false;
  }
  return false;
}

// The lower bound is passed by reference and not moved, since it is read only while the stream is
// constructed.
Stream StreamBuilder::into_stream() && {
  return Stream(std::move(fst_), std::move(aut_), min_, std::move(max_));
}

Stream::Stream(Fst fst, std::shared_ptr<const Automaton> aut, const Bound& min, Bound max)
    : fst_(std::move(fst)),
      aut_(std::move(aut)),
      always_match_(dynamic_cast<const AlwaysMatch*>(aut_.get()) != nullptr),
      end_at_(std::move(max)),
      max_steps_between_keys_(2 * static_cast<std::uint64_t>(fst_.size()) + 64) {
  inp_.reserve(kInitialKeyCapacity);
  seek_min(min);
}

void Stream::fail(std::string message) {
  status_ = std::unexpected(io::Error::invalid_data("Fst data is corrupted: " + message));
  end();
}

std::optional<Node> Stream::node_or_fail(CompiledAddr addr) {
  std::optional<Node> node = fst_.node(addr);
  if (!node) fail(fmt::format("no valid node at address {}", addr));
  return node;
}

bool Stream::count_yield() {
  steps_since_yield_ = 0;
  // Paths that share nodes can far outnumber the bytes of a damaged FST, so the stored key count
  // is the limit: with 3 keys, the fourth yield fails.
  if (++yielded_ > fst_.len()) {
    fail(fmt::format("the walk finds more than the {} keys it holds", fst_.len()));
    return false;
  }
  return true;
}

void Stream::push_key_byte(std::uint8_t b) {
  if (inp_.size() == inp_.capacity()) inp_.reserve(2 * inp_.capacity());
  inp_.push_back(b);
}

void Stream::seek_min(const Bound& min) {
  const Automaton::State start = always_match_ ? 0 : aut_->start();
  std::optional<Node> root = node_or_fail(fst_.root_addr());
  if (!root) return;
  // The empty key has no transition to follow, so the walk in next() would never yield it; it is
  // set aside here. An upper bound that excludes the empty key also rules it out.
  const bool min_takes_empty = min.kind() == Bound::Kind::kUnbounded ||
                               (min.kind() == Bound::Kind::kIncluded && min.key().empty());
  if (min_takes_empty && !end_at_.exceeded_by({}) && root->is_final() &&
      (always_match_ || aut_->is_match(start))) {
    empty_output_ = root->final_output();
  }
  if (min.is_empty()) {
    stack_.push_back(State{*root, 0, 0, start});
    return;
  }
  Node node = *root;
  Output out = 0;
  Automaton::State aut_state = start;
  for (const std::uint8_t b : min.key()) {
    const std::optional<std::size_t> i = node.find_input(b);
    if (!i) {
      // The key leaves the FST here: continue with the first transition above its byte.
      std::size_t next = 0;
      while (next < node.len() && node.transition_input(next) <= b) ++next;
      stack_.push_back(State{node, next, out, aut_state});
      return;
    }
    const Transition t = node.transition(*i);
    // Stored one past the followed transition, so that once everything below is done the walk
    // resumes with the next larger byte. The output is pushed before t.out is added, as it covers
    // only the path to this node.
    stack_.push_back(State{node, *i + 1, out, aut_state});
    out += t.out;
    aut_state = always_match_ ? 0 : aut_->accept(aut_state, b);
    push_key_byte(b);
    std::optional<Node> next = node_or_fail(t.addr);
    if (!next) return;
    node = *next;
  }
  if (min.kind() == Bound::Kind::kIncluded) {
    // Follow the key's last transition again, so that the key itself comes first.
    stack_.back().trans -= 1;
    // next() pushes this byte again. For an included "ab" the stack holds the root and the node
    // after "a", and inp_ is "a".
    inp_.pop_back();
  } else {
    // The key's last transition is behind us; its extensions come next, the key itself not.
    stack_.push_back(State{node, 0, out, aut_state});
  }
}

std::optional<StreamItem> Stream::next() {
  if (ended_) return std::nullopt;
  if (empty_output_) {
    const Output out = *empty_output_;
    empty_output_.reset();
    if (!count_yield()) return std::nullopt;
    return StreamItem{{}, out};
  }
  while (!stack_.empty()) {
    // Limits a walk through damaged nodes that reach no key: an FST of 100 bytes allows 2 * 100 +
    // 64 = 264 steps. With a real automaton the limit is off, since many keys in a row may rightly
    // be rejected.
    if (always_match_ && ++steps_since_yield_ > max_steps_between_keys_) {
      fail(fmt::format("no key within {} steps of the walk", max_steps_between_keys_));
      return std::nullopt;
    }
    State& top = stack_.back();
    // A state that can no longer match prunes everything below this node.
    if (top.trans >= top.node.len() || (!always_match_ && !aut_->can_match(top.aut_state))) {
      stack_.pop_back();
      // Below the root, drop the byte that led to this node.
      if (!stack_.empty()) inp_.pop_back();
      continue;
    }
    const Transition t = top.node.transition(top.trans);
    // Advanced before the push below, which may move the stack's storage and leave top dangling.
    ++top.trans;
    const Output out = top.out + t.out;
    const Automaton::State aut_state = always_match_ ? 0 : aut_->accept(top.aut_state, t.inp);
    const bool is_match = always_match_ || aut_->is_match(aut_state);
    std::optional<Node> next = node_or_fail(t.addr);
    if (!next) return std::nullopt;
    push_key_byte(t.inp);
    stack_.push_back(State{*next, 0, out, aut_state});
    // Tested on every prefix, not just on whole keys: once a prefix is past the bound, so are its
    // extensions and all that follows.
    if (end_at_.exceeded_by(inp_)) {
      // Every later key is larger still.
      end();
      return std::nullopt;
    }
    // The node is already on the stack at transition 0, so a key comes out before its own
    // extensions.
    if (next->is_final() && is_match) {
      if (!count_yield()) return std::nullopt;
      return StreamItem{inp_, out + next->final_output()};
    }
  }
  ended_ = true;
  return std::nullopt;
}

}  // namespace quarnel::fst
