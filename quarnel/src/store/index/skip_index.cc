// SkipIndex: the layer table, the top-down seek and the checked walk of the bottom layer.
#include "quarnel/src/store/index/skip_index.h"

#include <fmt/format.h>

#include "quarnel/common/vint.h"

namespace quarnel {

// Splits a serialized skip index into layers and finds the checkpoint of a document by descending
// through them. open cuts the bytes by the table of end offsets, top layer first. seek then takes
// the byte start of the checkpoint found in one layer as the offset of the group to decode in the
// next, with a LayerCursor decoding group by group. A group that cannot be decoded ends a walk
// just as the end of the layer does, so seek reports nothing found, while checked_checkpoints asks
// the cursor which of the two happened.
std::optional<Checkpoint> LayerCursor::next() {
  if (cursor_ == block_.len()) {
    if (remaining_.empty() || failed_) return std::nullopt;
    if (!block_.deserialize(remaining_)) {
      failed_ = true;
      return std::nullopt;
    }
    cursor_ = 0;
  }
  return block_.get(cursor_++);
}

LayerCursor Layer::cursor_at_offset(std::uint64_t offset) const {
  // An offset from a damaged upper layer may lie past this one. An empty cursor then gives no
  // result, where subspan would be undefined.
  if (offset > data_.len()) return LayerCursor({});
  return LayerCursor(data_.as_slice().subspan(static_cast<std::size_t>(offset)));
}

std::optional<Checkpoint> Layer::seek_start_at_offset(std::uint32_t doc,
                                                      std::uint64_t offset) const {
  LayerCursor cursor = cursor_at_offset(offset);
  while (auto checkpoint = cursor.next()) {
    // Ends are exclusive: with [0..3) and [3..7), document 3 passes over the first and returns the
    // second.
    if (checkpoint->doc_range.end > doc) return checkpoint;
  }
  return std::nullopt;
}

io::Result<SkipIndex> SkipIndex::open(OwnedBytes bytes) {
  std::span<const std::uint8_t> input = bytes.as_slice();
  VX_ASSIGN_OR_RETURN(const std::uint64_t num_layers, VInt::deserialize(input));
  // Every end offset takes at least one byte.
  if (num_layers > input.size()) {
    return std::unexpected(io::Error::invalid_data(
        fmt::format("skip index announces {} layers in {} bytes", num_layers, bytes.len())));
  }
  std::vector<std::uint64_t> ends;
  // The check above bounds this reservation by the input size, whatever count the bytes announce.
  ends.reserve(static_cast<std::size_t>(num_layers));
  for (std::uint64_t i = 0; i < num_layers; ++i) {
    VX_ASSIGN_OR_RETURN(const std::uint64_t end, VInt::deserialize(input));
    // Each layer starts where the one before it ends, so a smaller end would make an inverted
    // slice. Equal ends are allowed and give an empty layer.
    if (!ends.empty() && end < ends.back()) {
      return std::unexpected(io::Error::invalid_data(fmt::format(
          "skip index layer {} ends at {}, before the layer above it ({})", i, end, ends.back())));
    }
    ends.push_back(end);
  }
  // The offsets count from the end of the table, which is where the unread input begins.
  const OwnedBytes body = bytes.slice(bytes.len() - input.size(), bytes.len());
  // The ends do not decrease, so checking the last one covers them all.
  if (!ends.empty() && ends.back() > body.len()) {
    return std::unexpected(io::Error::invalid_data(fmt::format(
        "skip index layers end at {}, past the {} bytes that hold them", ends.back(), body.len())));
  }
  std::vector<Layer> layers;
  layers.reserve(ends.size());
  std::uint64_t start = 0;
  for (const std::uint64_t end : ends) {
    // Ends of 10 and 40 give the layers [0, 10) and [10, 40).
    layers.emplace_back(body.slice(static_cast<std::size_t>(start), static_cast<std::size_t>(end)));
    start = end;
  }
  return SkipIndex(std::move(layers));
}

std::optional<Checkpoint> SkipIndex::seek(std::uint32_t doc) const {
  // Its byte start of 0 makes the search of the top layer begin at that layer's first group.
  Checkpoint current{{0, 0}, {0, 1}};
  for (const Layer& layer : layers_) {
    auto found = layer.seek_start_at_offset(doc, current.byte_range.start);
    if (!found) return std::nullopt;
    current = *found;
  }
  return current;
}

LayerCursor SkipIndex::checkpoints() const {
  if (layers_.empty()) return LayerCursor({});
  return layers_.back().cursor();
}

Result<std::vector<Checkpoint>> SkipIndex::checked_checkpoints(std::uint64_t data_len) const {
  const auto corrupt = [](std::string text) -> Result<std::vector<Checkpoint>> {
    return std::unexpected(QuarnelError(
        DataCorruption::comment_only("document store skip index is damaged: " + std::move(text))));
  };
  LayerCursor cursor = checkpoints();
  std::vector<Checkpoint> checkpoints;
  const std::size_t layer_len = layers_.empty() ? 0 : layers_.back().data().len();
  while (auto checkpoint = cursor.next()) {
    // Comparing with the last collected checkpoint also covers the step from one group to the
    // next, which decoding a single group does not check.
    if (checkpoints.empty()) {
      if (checkpoint->doc_range.start != 0 || checkpoint->byte_range.start != 0) {
        return corrupt("the first block " + checkpoint->debug() +
                       " does not start at document 0 and byte 0");
      }
    } else if (!checkpoint->follows(checkpoints.back())) {
      return corrupt(fmt::format("block {} {} does not follow the block before it {}",
                                 checkpoints.size(), checkpoint->debug(),
                                 checkpoints.back().debug()));
    }
    checkpoints.push_back(*checkpoint);
  }
  // Tested before the length, since the blocks decoded before a damaged group could happen to end
  // exactly at data_len.
  if (cursor.failed()) {
    // A failed decode leaves its input in place, so the difference is the start of the bad group:
    // 50 bytes with 20 remaining gives 30.
    return corrupt(fmt::format("a group of its bottom layer cannot be decoded at byte {}",
                               layer_len - cursor.remaining_len()));
  }
  const std::uint64_t end = checkpoints.empty() ? 0 : checkpoints.back().byte_range.end;
  // Without any checkpoint, only an empty data area passes.
  if (end != data_len) {
    return corrupt(
        fmt::format("its blocks end at byte {}, but the data area holds {} bytes", end, data_len));
  }
  return checkpoints;
}

}  // namespace quarnel
