// SkipIndex: the read side of a document store's skip index. `open` checks the layer table and
// slices the layers out of the shared bytes; `seek` walks from the top layer down, decoding one
// group per layer, to the block checkpoint of a document. LayerCursor walks one layer group by
// group. Immutable after open and safe to share between threads; each lookup and each cursor
// has its own state.
// Byte layout: doc/quarnel-store-skip-index.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "quarnel/common/io_error.h"
#include "quarnel/common/owned_bytes.h"
#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/store/index/checkpoint_block.h"

namespace quarnel {

class LayerCursor {
 public:
  explicit LayerCursor(std::span<const std::uint8_t> remaining) : remaining_(remaining) {}

  // The next checkpoint of the layer; none at its end. A group that cannot be decoded ends the
  // layer too, and `failed` then tells the two apart.
  std::optional<Checkpoint> next();
  bool failed() const { return failed_; }
  // Bytes of the layer not yet decoded.
  std::size_t remaining_len() const { return remaining_.size(); }

 private:
  std::span<const std::uint8_t> remaining_;
  CheckpointBlock block_;
  std::size_t cursor_ = 0;
  bool failed_ = false;
};

class Layer {
 public:
  explicit Layer(OwnedBytes data) : data_(std::move(data)) {}

  LayerCursor cursor() const { return cursor_at_offset(0); }
  // From byte `offset` on; an offset past the end gives a cursor that yields nothing.
  LayerCursor cursor_at_offset(std::uint64_t offset) const;
  // The first checkpoint, reading from `offset`, whose document range ends after `doc`.
  std::optional<Checkpoint> seek_start_at_offset(std::uint32_t doc, std::uint64_t offset) const;
  const OwnedBytes& data() const { return data_; }

 private:
  OwnedBytes data_;
};

class SkipIndex {
 public:
  // A skip index without layers (an empty store).
  SkipIndex() = default;

  // Reads the layer table; a VInt cut short fails with "Reach end of buffer while reading
  // VInt", a layer count or end offsets that do not fit the bytes, or ends that fall, with
  // other invalid-data errors.
  [[nodiscard]] static io::Result<SkipIndex> open(OwnedBytes bytes);

  // The bottom-layer checkpoint whose document range holds `doc`, or none (past the end, or a
  // damaged layer on the way). Without layers: the starting checkpoint, documents [0, 1) and
  // bytes [0, 0).
  std::optional<Checkpoint> seek(std::uint32_t doc) const;
  // A cursor over every block checkpoint in order; it yields nothing without layers.
  LayerCursor checkpoints() const;
  // Every block checkpoint, checked: DataCorruption when a bottom-layer group cannot be
  // decoded, when the first block does not start at document 0 and byte 0, when a block does
  // not follow the one before it, or when the blocks do not end at `data_len`.
  [[nodiscard]] Result<std::vector<Checkpoint>> checked_checkpoints(std::uint64_t data_len) const;

  // Stored order: top layer first, bottom layer last.
  const std::vector<Layer>& layers() const { return layers_; }

 private:
  explicit SkipIndex(std::vector<Layer> layers) : layers_(std::move(layers)) {}

  std::vector<Layer> layers_;
};

}  // namespace quarnel
