// SkipIndexBuilder: the upward cascade of closed groups and the serialization of the layers.
#include "quarnel/src/store/index/skip_index_builder.h"

#include <utility>

#include "quarnel/common/vint.h"
#include "src/util/error.h"

namespace quarnel {

// Block checkpoints enter the bottom layer, level 0. Each time a layer's group fills, its bytes go
// to that layer's buffer and one checkpoint spanning the group is handed to the layer above. Once
// all blocks are in, into_bytes closes the groups still open from the bottom up and writes the
// layers in reverse, so that the top one comes first.
io::Result<std::optional<Checkpoint>> LayerBuilder::insert(const Checkpoint& checkpoint) {
  VX_RETURN_IF_ERROR(block_.push(checkpoint));
  if (block_.len() >= CheckpointBlock::kMaxCheckpoints) return flush_block();
  return std::optional<Checkpoint>();
}

std::optional<Checkpoint> LayerBuilder::flush_block() {
  if (block_.is_empty()) return std::nullopt;
  // The byte range handed upward counts from the start of this layer's own buffer.
  const std::uint64_t start = buffer_.size();
  block_.serialize(buffer_);
  const DocRange docs = block_.doc_interval();
  block_.clear();
  return Checkpoint{{start, buffer_.size()}, docs};
}

LayerBuilder& SkipIndexBuilder::get_layer(std::size_t level) {
  VX_INVARIANT(level <= layers_.size(), "skip index layers are added one at a time");
  if (level == layers_.size()) layers_.emplace_back();
  return layers_[level];
}

io::Result<void> SkipIndexBuilder::insert(const Checkpoint& checkpoint) {
  std::optional<Checkpoint> pending = checkpoint;
  // The 64th block closes the eighth group of level 0, whose checkpoint closes the first group of
  // level 1, whose checkpoint starts level 2.
  for (std::size_t level = 0; pending; ++level) {
    VX_ASSIGN_OR_RETURN(pending, get_layer(level).insert(*pending));
  }
  return {};
}

std::vector<std::uint8_t> SkipIndexBuilder::into_bytes() && {
  // Pushing a group's checkpoint into the layer above can only fail for checkpoints that do
  // not follow, and every group here follows the one before it.
  std::optional<Checkpoint> pending;
  // push, unlike insert, leaves a group that reaches 8 here to flush_block: 63 blocks leave 7
  // closed groups and an open one of 7, whose checkpoint becomes the top layer's eighth. The top
  // layer's own checkpoint is dropped.
  for (LayerBuilder& layer : layers_) {
    if (pending) {
      auto pushed = layer.push(*pending);
      VX_INVARIANT(pushed.has_value(), "a closed group follows the one before it");
    }
    pending = layer.flush_block();
  }
  std::vector<std::vector<std::uint8_t>> buffers;
  buffers.reserve(layers_.size());
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    buffers.push_back(std::move(*it).finish());
  }
  std::vector<std::uint8_t> out;
  VInt::serialize_into_vec(buffers.size(), out);
  std::uint64_t end = 0;
  for (const auto& buffer : buffers) {
    end += buffer.size();
    VInt::serialize_into_vec(end, out);
  }
  for (const auto& buffer : buffers) out.insert(out.end(), buffer.begin(), buffer.end());
  return out;
}

io::Result<void> SkipIndexBuilder::serialize_into(Write& writer) && {
  const std::vector<std::uint8_t> bytes = std::move(*this).into_bytes();
  return writer.write_all(bytes);
}

}  // namespace quarnel
