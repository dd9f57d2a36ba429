// An opened FST: its bytes (shared, never copied) and the header and trailer fields. Opening
// reads 32 bytes; nodes are decoded in place when a lookup or walk reaches them, and a node that
// does not decode makes a lookup answer "absent". Immutable; safe to share between threads.
#pragma once

#include <cstdint>
#include <optional>

#include "quarnel/common/owned_bytes.h"
#include "quarnel/fst/error.h"
#include "quarnel/fst/node.h"
#include "quarnel/fst/types.h"

namespace quarnel::fst {

struct FstMeta {
  std::uint64_t version = 0;
  CompiledAddr root_addr = kEmptyAddress;
  std::uint64_t ty = 0;  // stored, never compared
  std::uint64_t len = 0;  // number of keys
};

class Fst {
 public:
  // Fewer than 32 bytes, or a root address of 0 in more than 32 bytes: Format. A version other
  // than 1 and 2: Version (expected 2). Nothing else is checked here.
  [[nodiscard]] static Result<Fst> open(OwnedBytes data);

  const FstMeta& meta() const { return meta_; }
  std::uint64_t len() const { return meta_.len; }
  const OwnedBytes& as_bytes() const { return data_; }
  std::size_t size() const { return data_.len(); }

  // The key's output; nothing when it is absent (or the walk meets a damaged node).
  std::optional<Output> get(KeyBytes key) const;
  // The output of the empty key, when it is present.
  std::optional<Output> empty_final_output() const;

  // Node access for automata that walk an FST: the root, and the node at an address (nothing
  // when the bytes there are not a valid node). Address 0 is the final node without transitions.
  CompiledAddr root_addr() const { return meta_.root_addr; }
  std::optional<Node> root() const { return node(meta_.root_addr); }
  std::optional<Node> node(CompiledAddr addr) const {
    return Node::decode(data_.as_slice(), meta_.version, addr);
  }

 private:
  Fst(OwnedBytes data, FstMeta meta) : data_(std::move(data)), meta_(meta) {}

  OwnedBytes data_;
  FstMeta meta_;
};

}  // namespace quarnel::fst
