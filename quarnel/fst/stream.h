// Ordered FST streams: `StreamBuilder` sets the automaton and the bounds, `Stream` yields every
// key within them that the automaton accepts, in increasing bytewise order, each with its
// output. A stream that meets a damaged node ends and records the failure in `status()`, so that
// callers can tell a damaged FST from a clean end. `Streamer` is what a union merges. A stream
// shares the FST's bytes and belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quarnel/common/io_error.h"
#include "quarnel/fst/automaton.h"
#include "quarnel/fst/fst.h"
#include "quarnel/fst/node.h"
#include "quarnel/fst/types.h"

namespace quarnel::fst {

// One stream item; the key is valid until the stream's next call.
struct StreamItem {
  std::span<const std::uint8_t> key;
  Output value = 0;
};

// An ordered source of (key, output) items.
class Streamer {
 public:
  virtual ~Streamer() = default;
  // The next item, or nothing at the end; after nothing, always nothing.
  virtual std::optional<StreamItem> next() = 0;
  // Success, or the invalid-data error that ended the stream early.
  virtual io::Result<void> status() const = 0;
};

class Bound {
 public:
  enum class Kind : std::uint8_t { kIncluded, kExcluded, kUnbounded };

  static Bound unbounded() { return Bound(Kind::kUnbounded, KeyBytes(std::string_view())); }
  static Bound included(KeyBytes key) { return Bound(Kind::kIncluded, key); }
  static Bound excluded(KeyBytes key) { return Bound(Kind::kExcluded, key); }

  Kind kind() const { return kind_; }
  std::span<const std::uint8_t> key() const { return key_; }
  // As an upper bound: Included(b) is exceeded by keys > b, Excluded(b) by keys >= b.
  bool exceeded_by(std::span<const std::uint8_t> key) const;
  // Unbounded, or a bound on the empty key.
  bool is_empty() const { return kind_ == Kind::kUnbounded || key_.empty(); }

 private:
  Bound(Kind kind, KeyBytes key) : kind_(kind), key_(key.data(), key.data() + key.size()) {}

  Kind kind_;
  std::vector<std::uint8_t> key_;
};

class Stream;

class StreamBuilder {
 public:
  StreamBuilder(Fst fst, std::shared_ptr<const Automaton> aut)
      : fst_(std::move(fst)), aut_(std::move(aut)) {}

  // Lower bound inclusive / exclusive, upper bound inclusive / exclusive; a later call on the
  // same side replaces the earlier bound.
  StreamBuilder& ge(KeyBytes key) & { min_ = Bound::included(key); return *this; }
  StreamBuilder& gt(KeyBytes key) & { min_ = Bound::excluded(key); return *this; }
  StreamBuilder& le(KeyBytes key) & { max_ = Bound::included(key); return *this; }
  StreamBuilder& lt(KeyBytes key) & { max_ = Bound::excluded(key); return *this; }
  StreamBuilder&& ge(KeyBytes key) && { return std::move(ge(key)); }
  StreamBuilder&& gt(KeyBytes key) && { return std::move(gt(key)); }
  StreamBuilder&& le(KeyBytes key) && { return std::move(le(key)); }
  StreamBuilder&& lt(KeyBytes key) && { return std::move(lt(key)); }

  // The stream, positioned at the lower bound.
  Stream into_stream() &&;

 private:
  Fst fst_;
  std::shared_ptr<const Automaton> aut_;
  Bound min_ = Bound::unbounded();
  Bound max_ = Bound::unbounded();
};

class Stream final : public Streamer {
 public:
  // Initial capacity of the key buffer; it doubles when full.
  static constexpr std::size_t kInitialKeyCapacity = 128;

  Stream(Fst fst, std::shared_ptr<const Automaton> aut, const Bound& min, Bound max);

  std::optional<StreamItem> next() override;
  io::Result<void> status() const override { return status_; }

 private:
  struct State {
    Node node;
    std::size_t trans = 0;  // the next transition to follow; done when >= node.len()
    Output out = 0;         // outputs on the path to the node
    Automaton::State aut_state = 0;
  };

  void seek_min(const Bound& min);
  // The node at `addr`, or nothing after ending the stream with a corruption status.
  std::optional<Node> node_or_fail(CompiledAddr addr);
  void fail(std::string message);
  // Counts a key about to be yielded; false (and ended) when a valid FST could not yield it.
  bool count_yield();
  void push_key_byte(std::uint8_t b);
  void end() {
    stack_.clear();
    ended_ = true;
  }

  Fst fst_;
  std::shared_ptr<const Automaton> aut_;
  bool always_match_ = false;  // skips the automaton's calls
  std::vector<std::uint8_t> inp_;
  std::optional<Output> empty_output_;
  std::vector<State> stack_;
  Bound end_at_;
  // Damaged bytes can join nodes into a graph with exponentially many paths. A valid FST yields
  // at most its key count, and an unfiltered walk reaches its next key within twice the depth,
  // which the byte count bounds; past either limit the bytes are damaged and the walk ends.
  std::uint64_t yielded_ = 0;
  std::uint64_t steps_since_yield_ = 0;
  std::uint64_t max_steps_between_keys_ = 0;
  bool ended_ = false;
  io::Result<void> status_;
};

}  // namespace quarnel::fst
