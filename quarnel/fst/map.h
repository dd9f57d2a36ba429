// `Map`: an FST used as an ordered map from byte keys to u64 values, the one view callers use.
// Built with `MapBuilder` (or `from_iter`), opened in place from shared bytes. Immutable and
// cheap to copy (copies share the bytes); safe to share between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "quarnel/common/owned_bytes.h"
#include "quarnel/fst/automaton.h"
#include "quarnel/fst/builder.h"
#include "quarnel/fst/error.h"
#include "quarnel/fst/fst.h"
#include "quarnel/fst/stream.h"

namespace quarnel::fst {

class Map {
 public:
  explicit Map(Fst fst) : fst_(std::move(fst)) {}

  // Opens shared bytes in place (the checks of Fst::open).
  [[nodiscard]] static Result<Map> open(OwnedBytes data);
  [[nodiscard]] static Result<Map> from_bytes(std::vector<std::uint8_t> bytes) {
    return open(OwnedBytes::from_vec(std::move(bytes)));
  }
  // Builds a map in memory from (key, value) pairs in strictly increasing key order; a key equal
  // to or below its predecessor fails with DuplicateKey or OutOfOrder.
  template <typename Pairs>
  [[nodiscard]] static Result<Map> from_iter(const Pairs& pairs) {
    MapBuilder builder = MapBuilder::memory();
    VX_RETURN_IF_ERROR(builder.extend_iter(pairs));
    VX_ASSIGN_OR_RETURN(std::vector<std::uint8_t> bytes, std::move(builder).into_bytes());
    return from_bytes(std::move(bytes));
  }

  std::optional<std::uint64_t> get(KeyBytes key) const { return fst_.get(key); }
  bool contains_key(KeyBytes key) const { return get(key).has_value(); }
  std::uint64_t len() const { return fst_.len(); }
  bool is_empty() const { return len() == 0; }

  // Every key in order (the automaton that matches everything), to be bounded with ge/gt/le/lt.
  StreamBuilder range() const { return StreamBuilder(fst_, AlwaysMatch::shared()); }
  // The keys that `aut` accepts, in order.
  StreamBuilder search(std::shared_ptr<const Automaton> aut) const {
    return StreamBuilder(fst_, std::move(aut));
  }
  Stream stream() const { return range().into_stream(); }

  const Fst& as_fst() const { return fst_; }

 private:
  Fst fst_;
};

}  // namespace quarnel::fst
