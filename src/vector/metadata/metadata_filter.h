// MetadataFilter: the tree form of a metadata condition over top-level fields,
// with its per-record predicate and its index-backed bitmap evaluator.
// A built tree is immutable; concurrent evaluation of one tree is safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "src/util/bitmap.h"
#include "src/util/json.h"

namespace vorbix {

class MetadataIndex;

// The shared empty object that searches match against for a record without
// metadata, so that such a record behaves as an object without fields. Defined
// in metadata_filter.cc: an inline definition here had every source that
// includes the header compile its initializer. Not for static initializers.
extern const util::Json DEFAULT_METADATA;

class MetadataFilter {
 public:
  // Field equals value (kind-strict JSON equality).
  struct Eq {
    std::string field;
    util::Json value;
  };
  // Field missing or different from value.
  struct Ne {
    std::string field;
    util::Json value;
  };
  // Numeric field at least / below / above / at most the threshold.
  struct Gte {
    std::string field;
    double threshold;
  };
  struct Lt {
    std::string field;
    double threshold;
  };
  struct Gt {
    std::string field;
    double threshold;
  };
  struct Lte {
    std::string field;
    double threshold;
  };
  // Field equals one of the values.
  struct In {
    std::string field;
    std::vector<util::Json> values;
  };
  // String field contains the substring (bytes, case-sensitive).
  struct Contains {
    std::string field;
    std::string substring;
  };
  // All children match; an empty list matches everything.
  struct And {
    std::vector<MetadataFilter> children;
  };
  // Some child matches; an empty list matches nothing.
  struct Or {
    std::vector<MetadataFilter> children;
  };
  // The child does not match. Owns its child.
  struct Not {
    explicit Not(MetadataFilter child);
    Not(const Not& other);
    Not& operator=(const Not& other);
    Not(Not&&) noexcept = default;
    Not& operator=(Not&&) noexcept = default;
    ~Not();

    const MetadataFilter& child() const { return *child_; }

   private:
    friend class MetadataFilter;
    std::unique_ptr<MetadataFilter> child_;  // never null
  };

  // Alternatives in the variant order of the filter's definition.
  using Node = std::variant<Eq, Ne, Gte, Lt, Gt, Lte, In, Contains, And, Or, Not>;

  MetadataFilter(Eq node) : node_(std::move(node)) {}
  MetadataFilter(Ne node) : node_(std::move(node)) {}
  MetadataFilter(Gte node) : node_(std::move(node)) {}
  MetadataFilter(Lt node) : node_(std::move(node)) {}
  MetadataFilter(Gt node) : node_(std::move(node)) {}
  MetadataFilter(Lte node) : node_(std::move(node)) {}
  MetadataFilter(In node) : node_(std::move(node)) {}
  MetadataFilter(Contains node) : node_(std::move(node)) {}
  MetadataFilter(And node) : node_(std::move(node)) {}
  MetadataFilter(Or node) : node_(std::move(node)) {}
  MetadataFilter(Not node) : node_(std::move(node)) {}

  MetadataFilter(const MetadataFilter&) = default;
  MetadataFilter& operator=(const MetadataFilter&) = default;
  MetadataFilter(MetadataFilter&&) noexcept = default;
  MetadataFilter& operator=(MetadataFilter&&) noexcept = default;
  // Tears the tree down without recursion, so that no depth of nesting can
  // exhaust the stack.
  ~MetadataFilter();

  static MetadataFilter eq(std::string field, util::Json value);
  static MetadataFilter ne(std::string field, util::Json value);
  static MetadataFilter gte(std::string field, double threshold);
  static MetadataFilter lt(std::string field, double threshold);
  static MetadataFilter gt(std::string field, double threshold);
  static MetadataFilter lte(std::string field, double threshold);
  static MetadataFilter in(std::string field, std::vector<util::Json> values);
  static MetadataFilter contains(std::string field, std::string substring);
  static MetadataFilter and_(std::vector<MetadataFilter> children);
  static MetadataFilter or_(std::vector<MetadataFilter> children);
  static MetadataFilter not_(MetadataFilter child);

  const Node& node() const { return node_; }

  // Does one record's metadata satisfy the filter. Exact and always answers;
  // a metadata value that is not an object has no fields. Arrays are never
  // searched: they match Eq and In only as whole values. Comparisons are IEEE
  // comparisons, so a NaN threshold matches nothing. Pure read.
  bool matches(const util::Json& metadata) const;
  // The top-level fields the filter reads, sorted, each once: matches() gives the same answer on
  // a metadata object cut down to these fields.
  std::vector<std::string> field_names() const;

  // Answers the whole filter from the index as a freshly built bitmap of slots
  // (never a view into the index), or gives no answer (nullopt) when the index
  // cannot decide some part of it; the caller then falls back to matches().
  // Reads the index only; callers keep it still (the store lock, shared).
  std::optional<util::Bitmap> evaluate_bitmap(const MetadataIndex& index) const;

  // What the index can say about the filter by matches()' own rules: slots
  // that hold every live record with metadata that matches() accepts (a
  // record without metadata matches no filter the index can narrow), and
  // whether every one of them matches (`decided`), so that no record needs
  // reading. Nothing when the index cannot narrow the filter. It narrows
  // where evaluate_bitmap gives up (an And by the children the index answers,
  // an equality with a value the field does not hold), leaves an equality
  // with a number for the predicate to confirm (the index keys 5 and 5.0
  // alike), and lets ranges reach the infinities. Assumes the index holds
  // the records' metadata, as the store keeps it. Reads the index only.
  struct IndexCandidates {
    util::Bitmap slots;
    bool decided = false;
  };
  std::optional<IndexCandidates> index_candidates(const MetadataIndex& index) const;

  // Structural equality; values by kind-strict JSON equality, thresholds by
  // their bits. For tests and callers that compare built trees.
  friend bool operator==(const MetadataFilter& a, const MetadataFilter& b);

  // A readable form such as And[Gte("year", 2020), Lt("year", 2024)].
  std::string debug_string() const;

 private:
  Node node_;
};

}  // namespace vorbix
