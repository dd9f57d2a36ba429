// SkipIndexBuilder: collects one checkpoint per stored block and writes the layered skip index
// (fan-out 8) that ends a document store: VInt L, the L cumulative layer ends, then the layers,
// top first. LayerBuilder is one layer of it. Owned by one thread (the store writer's
// compressor); not shared.
// Byte layout: doc/quarnel-store-skip-index.md.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "quarnel/common/io_error.h"
#include "quarnel/common/write.h"
#include "quarnel/src/store/index/checkpoint_block.h"

namespace quarnel {

class LayerBuilder {
 public:
  LayerBuilder() = default;

  // Pushes the checkpoint and, once the open group holds 8, closes it: the result is then the
  // checkpoint of the closed group for the layer above. A checkpoint that does not follow is
  // refused (invalid data).
  [[nodiscard]] io::Result<std::optional<Checkpoint>> insert(const Checkpoint& checkpoint);
  // Pushes without closing the group.
  [[nodiscard]] io::Result<void> push(const Checkpoint& checkpoint) { return block_.push(checkpoint); }
  // Serializes the open group; none when it is empty.
  std::optional<Checkpoint> flush_block();
  // The layer's bytes.
  std::vector<std::uint8_t> finish() && { return std::move(buffer_); }
  std::size_t buffered_len() const { return buffer_.size(); }

 private:
  std::vector<std::uint8_t> buffer_;
  CheckpointBlock block_;
};

class SkipIndexBuilder {
 public:
  SkipIndexBuilder() = default;

  // Registers the checkpoint of the next block; it must follow the previous one, else nothing
  // is registered and the error (invalid data) is returned.
  [[nodiscard]] io::Result<void> insert(const Checkpoint& checkpoint);
  // Writes the skip index; the builder must not be used afterwards. The writer's errors pass
  // through.
  [[nodiscard]] io::Result<void> serialize_into(Write& writer) &&;
  // The skip index's bytes, for callers without a writer.
  [[nodiscard]] std::vector<std::uint8_t> into_bytes() &&;

  // The layer at `level`, appended when `level` equals the layer count.
  LayerBuilder& get_layer(std::size_t level);
  std::size_t num_layers() const { return layers_.size(); }

 private:
  std::vector<LayerBuilder> layers_;
};

}  // namespace quarnel
