// Ordered walks over a sorted-string table: StreamerBuilder sets the key bounds (and a limit),
// Streamer yields the keys within them with their values and ordinals. A streamer reads its span
// of blocks at once and decodes it sequentially; a damaged block ends the stream and `status()`
// carries the error. A streamer belongs to one thread; it shares the table's bytes.
// Byte layout: doc/quarnel-sstable.md.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quarnel/common/bounds.h"
#include "quarnel/common/io_error.h"
#include "quarnel/sstable/delta_reader.h"
#include "quarnel/sstable/value.h"

namespace quarnel::sstable {

class Dictionary;

using KeyBound = Bound<std::vector<std::uint8_t>>;

class Streamer {
 public:
  // A streamer that yields nothing.
  static Streamer empty();

  // Moves to the next key within the bounds; false at the end of the range, at the end of the
  // table, or on a damaged block (then `status()` holds the error).
  bool advance();
  // The current key; valid after a successful advance, until the next one.
  std::span<const std::uint8_t> key() const { return key_; }
  // The current key's byte range in a range table.
  RangeValue value() const { return delta_reader_ ? delta_reader_->value() : RangeValue{}; }
  // The current key's ordinal; 0 before the first key.
  std::uint64_t term_ord() const { return term_ord_.value_or(0); }
  // Success, or the error that ended the stream.
  const io::Result<void>& status() const { return status_; }

 private:
  friend class StreamerBuilder;
  Streamer(std::optional<DeltaReader> reader, std::optional<std::uint64_t> term_ord, KeyBound lower,
           KeyBound upper)
      : delta_reader_(std::move(reader)),
        term_ord_(term_ord),
        lower_bound_(std::move(lower)),
        upper_bound_(std::move(upper)) {}

  std::optional<DeltaReader> delta_reader_;
  std::vector<std::uint8_t> key_;
  std::optional<std::uint64_t> term_ord_;
  KeyBound lower_bound_;
  KeyBound upper_bound_;
  io::Result<void> status_;
  bool ended_ = false;
};

class StreamerBuilder {
 public:
  explicit StreamerBuilder(const Dictionary& dictionary);

  // A later call on the same side replaces the earlier bound.
  StreamerBuilder& ge(std::span<const std::uint8_t> key);
  StreamerBuilder& gt(std::span<const std::uint8_t> key);
  StreamerBuilder& le(std::span<const std::uint8_t> key);
  StreamerBuilder& lt(std::span<const std::uint8_t> key);
  StreamerBuilder& lower(KeyBound bound);
  StreamerBuilder& upper(KeyBound bound);
  // Caps the span read to about `limit` keys past the first block.
  StreamerBuilder& limit(std::uint64_t limit);

  // Reads the span of blocks the bounds need. Read errors and a damaged index are returned.
  [[nodiscard]] io::Result<Streamer> into_stream() const;

 private:
  const Dictionary* dictionary_;
  KeyBound lower_ = KeyBound::unbounded();
  KeyBound upper_ = KeyBound::unbounded();
  std::optional<std::uint64_t> limit_;
};

}  // namespace quarnel::sstable
