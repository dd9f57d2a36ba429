// The ordered union of several streams: every key of every stream comes out once, with one
// (stream number, output) entry per stream that holds it. Within a key the entries come in
// increasing output order (equal outputs in no defined order); callers that need stream order
// re-sort them. A union owns its streams and belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quarnel/common/io_error.h"
#include "quarnel/fst/stream.h"

namespace quarnel::fst {

struct IndexedValue {
  std::size_t index = 0;  // the stream's number, in the order pushed
  std::uint64_t value = 0;

  friend bool operator==(const IndexedValue&, const IndexedValue&) = default;
};

// One union item; key and entries are valid until the next call.
struct UnionItem {
  std::span<const std::uint8_t> key;
  std::span<const IndexedValue> values;
};

class Union {
 public:
  explicit Union(std::vector<std::unique_ptr<Streamer>> streams);

  std::optional<UnionItem> next();
  // Success, or the first recorded failure of a stream, in stream order.
  io::Result<void> status() const;

 private:
  struct Slot {
    std::vector<std::uint8_t> input;
    Output output = 0;
    std::size_t idx = 0;
  };

  // Asks slot `s`'s stream for its next item; the slot goes into the heap when there is one.
  void refill(std::size_t s);
  // The heap orders slots by (key, output); the stream number plays no part.
  bool slot_greater(std::size_t a, std::size_t b) const;
  void heap_push(std::size_t s);
  std::size_t heap_pop();

  std::vector<std::unique_ptr<Streamer>> streams_;
  std::vector<Slot> slots_;  // slot i belongs to stream i
  std::vector<std::size_t> heap_;
  std::vector<IndexedValue> outs_;
  std::optional<std::size_t> cur_slot_;
};

class OpBuilder {
 public:
  OpBuilder& push(std::unique_ptr<Streamer> stream) {
    streams_.push_back(std::move(stream));
    return *this;
  }
  OpBuilder& push(Stream stream) { return push(std::make_unique<Stream>(std::move(stream))); }

  Union into_union() && { return Union(std::move(streams_)); }

 private:
  std::vector<std::unique_ptr<Streamer>> streams_;
};

}  // namespace quarnel::fst
