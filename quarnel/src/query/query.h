// Query: a node of a query tree, never changed once built; `weight` compiles it for one search
// (or for a delete). A kind tag identifies the concrete query for code that specialises on it.
// Header-only interface, with the defaults of explain and count; queries are shared read-only
// between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "quarnel/common/function_ref.h"
#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/docset/doc_address.h"
#include "quarnel/src/query/enable_scoring.h"
#include "quarnel/src/query/explanation.h"
#include "quarnel/src/query/weight.h"
#include "quarnel/src/reader/searcher.h"
#include "quarnel/src/schema/term.h"
#include "src/util/error.h"

namespace quarnel {

enum class QueryKind : std::uint8_t {
  kOther,
  kTerm,
  kBoost,
  kAll,
  kEmpty,
  kPhrase,
  kPhrasePrefix,
};

// Receives each term a query looks up, and whether the term needs positions.
using QueryTermVisitor = FunctionRef<void(const Term&, bool)>;

class Query {
 public:
  virtual ~Query() = default;

  virtual std::unique_ptr<Query> box_clone() const = 0;
  virtual QueryKind kind() const { return QueryKind::kOther; }
  // The diagnostic text, e.g. TermQuery(Term(field=0, type=Str, "a")).
  virtual std::string debug() const = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<Weight>> weight(
      const EnableScoring& enable_scoring) const = 0;

  // The score of one document of the searcher, explained (compiled with scores). A segment
  // ordinal past the searcher's segments is InvalidArgument.
  [[nodiscard]] virtual Result<Explanation> explain(const Searcher& searcher,
                                                    DocAddress address) const {
    if (address.segment_ord >= searcher.segment_readers().size()) {
      return std::unexpected(QuarnelError::invalid_argument(
          fmt::format("Segment ordinal {} is beyond the searcher's {} segments",
                      address.segment_ord, searcher.segment_readers().size())));
    }
    VX_ASSIGN_OR_RETURN(std::unique_ptr<Weight> compiled,
                        weight(EnableScoring::enabled_from_searcher(searcher)));
    return compiled->explain(searcher.segment_reader(address.segment_ord), address.doc_id);
  }

  // The live matching documents of the searcher's view (compiled without scores).
  [[nodiscard]] virtual Result<std::uint64_t> count(const Searcher& searcher) const {
    VX_ASSIGN_OR_RETURN(std::unique_ptr<Weight> compiled,
                        weight(EnableScoring::disabled_from_searcher(searcher)));
    std::uint64_t total = 0;
    for (const SegmentReader& reader : searcher.segment_readers()) {
      VX_ASSIGN_OR_RETURN(const std::uint32_t in_segment, compiled->count(reader));
      total += in_segment;
    }
    return total;
  }

  // Visits the terms the query looks up; none by default.
  virtual void query_terms(const QueryTermVisitor& visitor) const { (void)visitor; }
};

}  // namespace quarnel
