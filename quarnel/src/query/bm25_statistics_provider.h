// Bm25StatisticsProvider: the index-wide statistics a BM25 weight is compiled from (a field's
// token total, the document count, a term's document frequency). Header-only interface;
// implementations are shared read-only between the threads of a search.
#pragma once

#include <cstdint>

#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/schema/field.h"
#include "quarnel/src/schema/term.h"

namespace quarnel {

class Bm25StatisticsProvider {
 public:
  virtual ~Bm25StatisticsProvider() = default;
  [[nodiscard]] virtual Result<std::uint64_t> total_num_tokens(Field field) const = 0;
  [[nodiscard]] virtual Result<std::uint64_t> total_num_docs() const = 0;
  [[nodiscard]] virtual Result<std::uint64_t> doc_freq(const Term& term) const = 0;
};

}  // namespace quarnel
