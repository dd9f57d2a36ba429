// Ordered walks over a term dictionary: `TermStreamerBuilder` takes bounds, `TermStreamer`
// yields each term with its ordinal and TermInfo. A walk that meets damaged bytes (an FST node
// or a term info entry) ends, and `status()` then gives the data-corruption error instead of a
// clean end, so that a merge or query fails rather than silently losing terms. Both belong to
// one thread.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "quarnel/fst/stream.h"
#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/termdict/fst_termdict/term_dictionary.h"
#include "quarnel/src/termdict/term_info.h"

namespace quarnel {

class TermStreamerBuilder {
 public:
  TermStreamerBuilder(TermDictionary dictionary, fst::StreamBuilder stream_builder)
      : fst_map_(std::move(dictionary)), stream_builder_(std::move(stream_builder)) {}

  // Lower bound inclusive / exclusive, upper bound inclusive / exclusive; a later call on the
  // same side replaces the earlier one.
  TermStreamerBuilder& ge(fst::KeyBytes key) & { stream_builder_.ge(key); return *this; }
  TermStreamerBuilder& gt(fst::KeyBytes key) & { stream_builder_.gt(key); return *this; }
  TermStreamerBuilder& le(fst::KeyBytes key) & { stream_builder_.le(key); return *this; }
  TermStreamerBuilder& lt(fst::KeyBytes key) & { stream_builder_.lt(key); return *this; }
  TermStreamerBuilder&& ge(fst::KeyBytes key) && { return std::move(ge(key)); }
  TermStreamerBuilder&& gt(fst::KeyBytes key) && { return std::move(gt(key)); }
  TermStreamerBuilder&& le(fst::KeyBytes key) && { return std::move(le(key)); }
  TermStreamerBuilder&& lt(fst::KeyBytes key) && { return std::move(lt(key)); }

  // The streamer, positioned before the first term. Never fails today; the result type leaves
  // room for dictionaries whose streams read from storage.
  [[nodiscard]] io::Result<TermStreamer> into_stream() &&;

 private:
  TermDictionary fst_map_;
  fst::StreamBuilder stream_builder_;
};

class TermStreamer {
 public:
  static constexpr std::size_t kKeyCapacity = 100;

  TermStreamer(fst::Stream stream, TermDictionary dictionary);

  // Moves to the next term; false at the end (key, ordinal and info keep the last term's).
  bool advance();
  std::span<const std::uint8_t> key() const { return current_key_; }
  std::uint64_t term_ord() const { return term_ord_; }
  const TermInfo& value() const { return current_value_; }
  const TermInfo& term_info() const { return current_value_; }
  // Success, or DataCorruption when the walk ended at damaged bytes.
  const Result<void>& status() const { return status_; }

  const TermDictionary& term_dictionary() const { return fst_map_; }
  // The underlying FST stream (key and ordinal only), for merging several dictionaries.
  fst::Stream into_fst_stream() && { return std::move(stream_); }

 private:
  // Records damaged bytes as the walk's status.
  void fail(const io::Error& error);

  fst::Stream stream_;
  std::vector<std::uint8_t> current_key_;
  TermDictionary fst_map_;
  std::uint64_t term_ord_ = 0;
  TermInfo current_value_;
  Result<void> status_;
  bool ended_ = false;
};

}  // namespace quarnel
