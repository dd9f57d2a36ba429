// The term dictionary of one field: an FST map from term bytes to dense ordinals (in term order)
// and the term info store from ordinals to TermInfo. The terms file is
//   FST | term info store (S bytes) | u64 S | u32 version 1 | u32 dictionary type 1
// (doc/terms-file.md). A dictionary is immutable, shares the file's bytes (nothing is copied at
// open) and may be read from any number of threads; streams belong to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "quarnel/common/file_slice.h"
#include "quarnel/common/io_error.h"
#include "quarnel/fst/automaton.h"
#include "quarnel/fst/map.h"
#include "quarnel/src/termdict/fst_termdict/term_info_store.h"
#include "quarnel/src/termdict/term_info.h"

namespace quarnel {

// The last word of a terms file.
enum class DictionaryType : std::uint32_t { kFst = 1, kSSTable = 2 };

inline constexpr std::uint32_t kFstTermDictVersion = 1;

class TermStreamerBuilder;
class TermStreamer;

class TermDictionary {
 public:
  // Opens a whole terms sub-file: reads and strips its dictionary type word, then opens the rest
  // with `open_fst`. This is the opener the engine calls. Fewer than 4 bytes: unexpected end
  // "failed to fill whole buffer"; type 2 or any type but 1: kind other.
  [[nodiscard]] static io::Result<TermDictionary> open(const FileSlice& file);
  // Opens a terms file without its type word. Fewer than 12 bytes: unexpected end; a version
  // other than 1: kind other; a store length beyond the bytes before the trailer, damaged FST
  // bytes ("Fst data is corrupted: ...") or a damaged store: invalid data.
  [[nodiscard]] static io::Result<TermDictionary> open_fst(const FileSlice& file);
  // The dictionary of a field without terms, opened from bytes built once per process.
  static TermDictionary empty();

  std::size_t num_terms() const { return term_info_store_.num_terms(); }
  // The term's ordinal, or nothing when the field does not hold it.
  std::optional<std::uint64_t> term_ord(fst::KeyBytes term) const { return fst_index_.get(term); }
  // The term's info, nothing when it is absent, or the store's error for a damaged entry.
  [[nodiscard]] io::Result<std::optional<TermInfo>> get(fst::KeyBytes term) const;
  [[nodiscard]] io::Result<TermInfo> term_info_from_ord(std::uint64_t ord) const {
    return term_info_store_.get(ord);
  }

  // Every term in order, to be bounded with ge/gt/le/lt.
  TermStreamerBuilder range() const;
  // The terms the automaton accepts, in order.
  TermStreamerBuilder search(std::shared_ptr<const fst::Automaton> automaton) const;
  // range() then into_stream(): every term in order.
  [[nodiscard]] io::Result<TermStreamer> stream() const;

  const fst::Map& fst_map() const { return fst_index_; }

 private:
  TermDictionary(fst::Map fst_index, TermInfoStore term_info_store)
      : fst_index_(std::move(fst_index)), term_info_store_(std::move(term_info_store)) {}

  fst::Map fst_index_;
  TermInfoStore term_info_store_;
};

}  // namespace quarnel

// range(), search() and stream() return these.
#include "quarnel/src/termdict/fst_termdict/term_streamer.h"
