// The FST builder: keys in strictly increasing bytewise order, each with an output, are written
// in one streaming pass as the immutable FST of doc/fst-format.md. Nodes are frozen as soon as
// no later key can change them, and the registry shares equal recent nodes. `MapBuilder` is the
// map view every caller uses. A builder belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "quarnel/common/counting_writer.h"
#include "quarnel/common/write.h"
#include "quarnel/fst/error.h"
#include "quarnel/fst/registry.h"
#include "quarnel/fst/types.h"

namespace quarnel::fst {

class Builder {
 public:
  // Initial capacity of an in-memory builder's bytes.
  static constexpr std::size_t kMemoryCapacity = 10240;

  // Writes the 16-byte header (version 2, then `ty`; every caller passes 0) to `destination`,
  // which must outlive the builder. Addresses count from this point, so the FST can sit anywhere
  // in a larger file. Fails with the destination's error.
  [[nodiscard]] static Result<Builder> new_type(Write& destination, std::uint64_t ty);
  // A builder into its own byte buffer; take the bytes with `into_bytes`.
  static Builder memory();

  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;
  ~Builder();

  // Adds a key greater than the previous one. A key equal to it fails with DuplicateKey, a
  // smaller one with OutOfOrder; either leaves the builder unchanged, so the next valid key is
  // still accepted. Write errors come back as the Io variant; the builder is unusable after them.
  [[nodiscard]] Result<void> insert(KeyBytes key, Output output);
  // Compiles what is left, writes the trailer (key count, root address) and flushes the
  // destination. Called once; nothing may be inserted afterwards.
  [[nodiscard]] Result<void> finish();
  // For a `memory` builder: `finish`, then the FST's bytes.
  [[nodiscard]] Result<std::vector<std::uint8_t>> into_bytes() &&;

  // Keys inserted so far.
  std::uint64_t len() const { return len_; }
  // Bytes written so far, header included.
  std::uint64_t bytes_written() const { return wtr_.written_bytes(); }

 private:
  struct LastTransition {
    std::uint8_t inp = 0;
    Output out = 0;
  };
  // A node on the path of the last key; `last` is its transition to the next entry, whose
  // target is not compiled yet.
  struct UnfinishedNode {
    BuilderNode node;
    std::optional<LastTransition> last;
  };

  Builder(Write* destination, std::unique_ptr<VecWrite> owned);

  [[nodiscard]] Result<void> check_last_key(KeyBytes key) const;
  // The length of the prefix the key shares with the last key's path, moving outputs toward
  // the root on the way, and the part of `out` left for the suffix.
  std::pair<std::size_t, Output> find_common_prefix_and_set_output(KeyBytes key, Output out);
  void add_suffix(std::span<const std::uint8_t> bytes, Output out);
  // Freezes and writes every path entry deeper than `depth`, deepest first.
  [[nodiscard]] Result<void> compile_from(std::size_t depth);
  // The node's address: 0 for the empty final node, a registry hit's, or where it is written.
  [[nodiscard]] Result<CompiledAddr> compile(const BuilderNode& node);
  void encode_node(const BuilderNode& node, CompiledAddr start);
  void encode_any_trans(const BuilderNode& node, CompiledAddr start);

  std::unique_ptr<VecWrite> owned_;  // the destination of a memory builder
  CountingWriter<Write*> wtr_;
  std::vector<UnfinishedNode> unfinished_;  // entry i: the node after i bytes of the last key
  std::unique_ptr<Registry> registry_;
  std::optional<std::vector<std::uint8_t>> last_;
  CompiledAddr last_addr_ = kNoneAddress;
  std::uint64_t len_ = 0;
  std::vector<std::uint8_t> node_bytes_;  // one node's encoding, written in one call
  bool finished_ = false;
};

// The map view: keys to u64 values, type 0.
class MapBuilder {
 public:
  [[nodiscard]] static Result<MapBuilder> create(Write& destination);
  static MapBuilder memory() { return MapBuilder(Builder::memory()); }

  [[nodiscard]] Result<void> insert(KeyBytes key, std::uint64_t value) {
    return builder_.insert(key, value);
  }
  // Inserts (key, value) pairs in order and stops at the first error, which it returns.
  template <typename Pairs>
  [[nodiscard]] Result<void> extend_iter(const Pairs& pairs) {
    for (const auto& [key, value] : pairs) {
      if (auto inserted = insert(KeyBytes(key), value); !inserted) return inserted;
    }
    return {};
  }
  [[nodiscard]] Result<void> finish() { return builder_.finish(); }
  [[nodiscard]] Result<std::vector<std::uint8_t>> into_bytes() && {
    return std::move(builder_).into_bytes();
  }
  std::uint64_t len() const { return builder_.len(); }
  std::uint64_t bytes_written() const { return builder_.bytes_written(); }

 private:
  explicit MapBuilder(Builder builder) : builder_(std::move(builder)) {}
  Builder builder_;
};

}  // namespace quarnel::fst
