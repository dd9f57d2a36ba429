// The metadata filter's predicate and bitmap evaluator. Both are pure reads of
// the tree, the metadata and the index; safe to run from many threads at once.
#include "src/vector/metadata/metadata_filter.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include "src/util/error.h"
#include "src/vector/metadata/metadata_index.h"

namespace vorbix {

// Answers a filter tree in three ways: matches() decides one record from its JSON,
// evaluate_bitmap() takes the slots from the index or gives up, and index_candidates() returns
// slots with a flag telling whether the predicate must still check them. An empty optional from
// the two index paths means that the index cannot tell, which differs from an empty bitmap,
// meaning that no slot matches. Each path visits the variant in node_ and calls itself for the
// children of And and Or, while field_names() and the destructor walk the tree with explicit
// stacks. Equality and debug text follow the tree's structure, not its meaning.
const util::Json DEFAULT_METADATA = util::Json::object();

namespace {

using util::Bitmap;
using util::Json;

// Merges several lambdas into one visitor for std::visit. An overload for an exact node type beats
// a generic `auto` one, so the latter can stand as the fallback for the remaining types.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};

constexpr double kMaxFinite = std::numeric_limits<double>::max();

// The field's value, or null when the metadata is not an object or lacks it.
const Json* field_value(const Json& metadata, const std::string& field) {
  if (!metadata.is_object()) return nullptr;
  auto it = metadata.find(field);
  // The pointer aims into `metadata` itself and is good only while that object lives unchanged. A
  // field present with a JSON null gives a non-null pointer, so callers can tell it from a missing
  // one.
  return it == metadata.end() ? nullptr : &*it;
}

// Shared by the four range predicates. A missing field or a value without a numeric view makes the
// comparison false whatever its direction, so Not(Gte("age", 18)) accepts the record {} while
// Lt("age", 18) rejects it.
template <typename Compare>
bool compare_field(const Json& metadata, const std::string& field, double threshold,
                   Compare compare) {
  const Json* value = field_value(metadata, field);
  // Arrays and other non-numbers have no numeric view.
  if (value == nullptr || !value->is_number()) return false;
  std::optional<double> view = util::json_number_as_f64(*value);
  return view && compare(*view, threshold);
}

// The index's own bitmap for Eq(field, value), or null when it cannot answer:
// the value must be of the field's kind and present in it. Null, arrays and
// objects are never indexed.
const Bitmap* eq_slots(const FieldIndex& field, const Json& value) {
  if (value.is_boolean()) {
    const BooleanIndex* boolean = field.as_boolean();
    if (boolean == nullptr) return nullptr;
    // A boolean field yields a bitmap even for a value that no record holds, whereas the numeric
    // and keyword lookups below can return null for an absent value.
    return value.get<bool>() ? &boolean->true_docs() : &boolean->false_docs();
  }
  if (value.is_number()) {
    const NumericIndex* numeric = field.as_numeric();
    std::optional<double> view = util::json_number_as_f64(value);
    return numeric != nullptr && view ? numeric->find(*view) : nullptr;
  }
  if (value.is_string()) {
    const KeywordIndex* keyword = field.as_keyword();
    return keyword != nullptr ? keyword->find(value.get_ref<const std::string&>()) : nullptr;
  }
  return nullptr;
}

// Returns a copy, since And intersects into its first answer in place and must not alter the
// index. An unindexed field, a value of another kind and an absent number or keyword all end in
// nullopt here; index_candidates() treats the absent value as an empty set instead.
std::optional<Bitmap> eq_bitmap(const MetadataIndex& index, const MetadataFilter::Eq& eq) {
  const FieldIndex* field = index.field(eq.field);
  if (field == nullptr) return std::nullopt;
  if (const Bitmap* slots = eq_slots(*field, eq.value)) return *slots;
  return std::nullopt;
}

// Whether the field index holds values of this value's kind at all.
bool same_kind(const FieldIndex& field, const Json& value) {
  switch (field.kind()) {
    case FieldKind::kKeyword:
      return value.is_string();
    case FieldKind::kBoolean:
      return value.is_boolean();
    case FieldKind::kNumeric:
      return value.is_number();
  }
  // Reached only if kind() is none of the listed enumerators. The switch has no default, so the
  // compiler can warn when one is added; until then the callers treat the value as one the index
  // cannot answer.
  return false;
}

// In(field, values): the union of the values' bitmaps. A value of a kind the
// field does not index could still be held by records (unindexed), so then
// only the predicate can answer. A value of the field's kind that is absent
// is held by no record and adds nothing.
std::optional<Bitmap> in_bitmap(const MetadataIndex& index, const MetadataFilter::In& in) {
  const FieldIndex* field = index.field(in.field);
  if (field == nullptr) return std::nullopt;
  std::vector<const Bitmap*> parts;
  for (const Json& value : in.values) {
    // One value of another kind voids the whole list: for In("tag", ["a", 7]) on a keyword field,
    // the bitmap of "a" alone would miss records that hold the number 7.
    if (!same_kind(*field, value)) return std::nullopt;
    if (const Bitmap* slots = eq_slots(*field, value)) parts.push_back(slots);
  }
  // `parts` points at the index's own bitmaps, so none is copied before the union, and the index
  // must stay unchanged until the union is built.
  return Bitmap::or_many(std::span<const Bitmap* const>(parts));
}

// A numeric range from the index. A NaN threshold compares false for every
// record, so it answers the empty bitmap, as the predicate does.
template <typename Lookup>
std::optional<Bitmap> range_bitmap(const MetadataIndex& index, const std::string& name,
                                   double threshold, Lookup lookup) {
  const FieldIndex* field = index.field(name);
  if (field == nullptr) return std::nullopt;
  const NumericIndex* numeric = field->as_numeric();
  // The field is indexed as another kind, but records may still hold numbers in it that the index
  // left out, so an empty bitmap would be a wrong answer here.
  if (numeric == nullptr) return std::nullopt;
  if (std::isnan(threshold)) return Bitmap();
  return lookup(*numeric);
}

// Moves the children of an And or Or node into `out`, leaving the node empty.
void take_children(MetadataFilter::Node& node, std::vector<MetadataFilter>& out) {
  if (auto* all = std::get_if<MetadataFilter::And>(&node)) {
    for (auto& child : all->children) out.push_back(std::move(child));
    // Moving leaves the old elements in the vector; clearing destroys these shells now, so that
    // the node ends up with no children at all.
    all->children.clear();
  } else if (auto* any = std::get_if<MetadataFilter::Or>(&node)) {
    for (auto& child : any->children) out.push_back(std::move(child));
    any->children.clear();
  }
}

// Compares bit patterns, so a NaN threshold equals its own copy, which == on doubles would deny.
// In return 0.0 and -0.0 count as different, although the predicate treats them alike.
bool threshold_equal(double a, double b) {
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

// Order and repeats count: the lists [1, 2] and [2, 1] are unequal even though In accepts the same
// records for both.
bool values_equal(const std::vector<Json>& a, const std::vector<Json>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!util::json_equal(a[i], b[i])) return false;
  }
  return true;
}

std::string json_text(const Json& value) {
  // The dump can fail, and debug text has no way to report an error, so a fixed marker takes the
  // value's place and the rest of the tree still prints.
  auto text = util::json_dump(value);
  return text ? *text : std::string("<invalid JSON>");
}

// Going through a JSON string escapes quotes and control characters, so a field name that contains
// a quote or a comma cannot be mistaken for the surrounding syntax.
std::string quoted(const std::string& text) { return json_text(Json(text)); }

// Thresholds bypass json_text because JSON has no number form for NaN or infinity. fmt's default
// form is the shortest that reads back as the same double, so 0.1 prints as 0.1.
std::string threshold_text(double value) { return fmt::format("{}", value); }

}  // namespace

// ---------------------------------------------------------------------------
// Construction and teardown

MetadataFilter::Not::Not(MetadataFilter child)
    : child_(std::make_unique<MetadataFilter>(std::move(child))) {}

// Gives the copy a child of its own, since a unique_ptr cannot be shared. A moved-from Not has a
// null child and copies to another null one.
MetadataFilter::Not::Not(const Not& other)
    : child_(other.child_ ? std::make_unique<MetadataFilter>(*other.child_) : nullptr) {}

MetadataFilter::Not& MetadataFilter::Not::operator=(const Not& other) {
  if (this != &other) {
    // The new child is complete before the assignment frees the old one. A copy that throws
    // therefore leaves this node as it was, and `other` may even lie inside the subtree being
    // replaced.
    child_ = other.child_ ? std::make_unique<MetadataFilter>(*other.child_) : nullptr;
  }
  return *this;
}

// Defined here, where MetadataFilter is complete, because unique_ptr needs the full type to delete
// the child.
MetadataFilter::Not::~Not() = default;

// Member-wise destruction would nest calls once per tree level, and a deep enough tree would
// exhaust the stack. For Not(And[a, b]), the And moves to `pending`, is popped into `last`, hands
// over a and b and dies empty; b and a follow in the same way. The destructor of `last` runs this
// same code, finds nothing to detach and stops.
MetadataFilter::~MetadataFilter() {
  // Detach every descendant into a flat list first; each one is then destroyed
  // with no children of its own, so nothing recurses.
  std::vector<MetadataFilter> pending;
  auto detach = [&pending](Node& node) {
    take_children(node, pending);
    if (auto* negation = std::get_if<Not>(&node); negation && negation->child_) {
      // Taking the pointer first leaves the Not without a child. The shell that remains after the
      // move is freed at the end of this block, with nothing below it.
      std::unique_ptr<MetadataFilter> child = std::move(negation->child_);
      pending.push_back(std::move(*child));
    }
  };
  detach(node_);
  while (!pending.empty()) {
    // Moved out before the pop, not held by reference: detach appends to `pending`, which may
    // reallocate its storage.
    MetadataFilter last = std::move(pending.back());
    pending.pop_back();
    detach(last.node_);
  }
}

MetadataFilter MetadataFilter::eq(std::string field, Json value) {
  return Eq{std::move(field), std::move(value)};
}
MetadataFilter MetadataFilter::ne(std::string field, Json value) {
  return Ne{std::move(field), std::move(value)};
}
MetadataFilter MetadataFilter::gte(std::string field, double threshold) {
  return Gte{std::move(field), threshold};
}
MetadataFilter MetadataFilter::lt(std::string field, double threshold) {
  return Lt{std::move(field), threshold};
}
MetadataFilter MetadataFilter::gt(std::string field, double threshold) {
  return Gt{std::move(field), threshold};
}
MetadataFilter MetadataFilter::lte(std::string field, double threshold) {
  return Lte{std::move(field), threshold};
}
MetadataFilter MetadataFilter::in(std::string field, std::vector<Json> values) {
  return In{std::move(field), std::move(values)};
}
MetadataFilter MetadataFilter::contains(std::string field, std::string substring) {
  return Contains{std::move(field), std::move(substring)};
}
// `and`, `or` and `not` are operator tokens in C++, hence the trailing underscore on these three
// names.
MetadataFilter MetadataFilter::and_(std::vector<MetadataFilter> children) {
  return And{std::move(children)};
}
MetadataFilter MetadataFilter::or_(std::vector<MetadataFilter> children) {
  return Or{std::move(children)};
}
MetadataFilter MetadataFilter::not_(MetadataFilter child) { return Not(std::move(child)); }

// ---------------------------------------------------------------------------
// Predicate

std::vector<std::string> MetadataFilter::field_names() const {
  std::vector<std::string> names;
  // An explicit stack: nesting has no depth limit.
  std::vector<const MetadataFilter*> pending{this};
  while (!pending.empty()) {
    const MetadataFilter* filter = pending.back();
    pending.pop_back();
    std::visit(Overloaded{
                   [&](const And& f) {
                     for (const MetadataFilter& child : f.children) pending.push_back(&child);
                   },
                   [&](const Or& f) {
                     for (const MetadataFilter& child : f.children) pending.push_back(&child);
                   },
                   [&](const Not& f) {
                     // A moved-from Not has no child and simply contributes no names, whereas
                     // matches() treats it as a broken invariant.
                     if (f.child_) pending.push_back(f.child_.get());
                   },
                   [&](const auto& leaf) { names.push_back(leaf.field); },
               },
               filter->node_);
  }
  // std::unique drops only adjacent repeats, so the names must be sorted first. The order also no
  // longer depends on how the stack walked the tree: Or[Eq b, Gt a, Lt b] gives a, b.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// A record without the field makes each leaf false except Ne, which it satisfies, so Ne accepts
// what Eq rejects. Negation is applied last, to the finished result: Not(Eq("a", 1)) on {} first
// gives false and then true.
bool MetadataFilter::matches(const Json& metadata) const {
  // A chain of Not nodes toggles one flag instead of recursing.
  const MetadataFilter* filter = this;
  bool negate = false;
  while (const Not* negation = std::get_if<Not>(&filter->node_)) {
    // Pairs of Not cancel out: Not(Not(x)) arrives at x with the flag back at false.
    negate = !negate;
    filter = negation->child_.get();
    VX_INVARIANT(filter != nullptr, "a moved-from filter was evaluated");
  }
  const bool result = std::visit(
      Overloaded{
          [&](const Eq& f) {
            const Json* value = field_value(metadata, f.field);
            return value != nullptr && util::json_equal(*value, f.value);
          },
          [&](const Ne& f) {
            const Json* value = field_value(metadata, f.field);
            return value == nullptr || !util::json_equal(*value, f.value);
          },
          [&](const Gte& f) {
            return compare_field(metadata, f.field, f.threshold,
                                 [](double v, double t) { return v >= t; });
          },
          [&](const Lt& f) {
            return compare_field(metadata, f.field, f.threshold,
                                 [](double v, double t) { return v < t; });
          },
          [&](const Gt& f) {
            return compare_field(metadata, f.field, f.threshold,
                                 [](double v, double t) { return v > t; });
          },
          [&](const Lte& f) {
            return compare_field(metadata, f.field, f.threshold,
                                 [](double v, double t) { return v <= t; });
          },
          [&](const In& f) {
            const Json* value = field_value(metadata, f.field);
            if (value == nullptr) return false;
            for (const Json& candidate : f.values) {
              if (util::json_equal(*value, candidate)) return true;
            }
            return false;
          },
          [&](const Contains& f) {
            const Json* value = field_value(metadata, f.field);
            if (value == nullptr || !value->is_string()) return false;
            // A plain byte search that respects case. An empty substring is found at position 0,
            // so it matches each record whose field holds a string, even an empty one.
            return std::string_view(value->get_ref<const std::string&>()).find(f.substring) !=
                   std::string_view::npos;
          },
          [&](const And& f) {
            for (const MetadataFilter& child : f.children) {
              if (!child.matches(metadata)) return false;
            }
            // Also the result of an And without children, which therefore accepts each record; an
            // Or without children ends at false and accepts none.
            return true;
          },
          [&](const Or& f) {
            for (const MetadataFilter& child : f.children) {
              if (child.matches(metadata)) return true;
            }
            return false;
          },
          [&](const Not&) { return false; },  // unreachable: the loop above consumed it
      },
      filter->node_);
  return negate ? !result : result;
}

// ---------------------------------------------------------------------------
// Bitmap evaluator

std::optional<Bitmap> MetadataFilter::evaluate_bitmap(const MetadataIndex& index) const {
  // Gives either the full set of matching slots or nothing. A single child without an answer makes
  // the whole And or Or unanswerable, while index_candidates() can still narrow an And by its
  // other children.
  return std::visit(
      Overloaded{
          [&](const Eq& f) { return eq_bitmap(index, f); },
          [&](const Gte& f) {
            return range_bitmap(index, f.field, f.threshold, [&](const NumericIndex& numeric) {
              return numeric.get_range(f.threshold, kMaxFinite);
            });
          },
          [&](const Lte& f) {
            return range_bitmap(index, f.field, f.threshold, [&](const NumericIndex& numeric) {
              return numeric.get_range(-kMaxFinite, f.threshold);
            });
          },
          [&](const Gt& f) {
            return range_bitmap(index, f.field, f.threshold, [&](const NumericIndex& numeric) {
              return numeric.get_above(f.threshold);
            });
          },
          [&](const Lt& f) {
            return range_bitmap(index, f.field, f.threshold, [&](const NumericIndex& numeric) {
              return numeric.get_below(f.threshold);
            });
          },
          [&](const In& f) { return in_bitmap(index, f); },
          [&](const And& f) -> std::optional<Bitmap> {
            // An And without children accepts each record, and no lookup used here yields the set
            // of all slots, so the question goes back to the predicate.
            if (f.children.empty()) return std::nullopt;
            std::optional<Bitmap> result;
            for (const MetadataFilter& child : f.children) {
              std::optional<Bitmap> answer = child.evaluate_bitmap(index);
              if (!answer) return std::nullopt;
              if (result) {
                *result &= *answer;
              } else {
                // The first answer seeds the result, because intersecting into an empty bitmap
                // would stay empty. Answers {1, 2, 3} and {2, 3, 5} leave {2, 3}.
                result = std::move(answer);
              }
            }
            return result;
          },
          [&](const Or& f) -> std::optional<Bitmap> {
            std::vector<Bitmap> answers;
            answers.reserve(f.children.size());
            for (const MetadataFilter& child : f.children) {
              std::optional<Bitmap> answer = child.evaluate_bitmap(index);
              // Uniting the other children alone would lose the slots that only this child
              // matches.
              if (!answer) return std::nullopt;
              answers.push_back(std::move(*answer));
            }
            return Bitmap::or_many(std::span<const Bitmap>(answers));
          },
          [](const auto&) -> std::optional<Bitmap> { return std::nullopt; },  // Ne, Contains, Not
      },
      node_);
}

// ---------------------------------------------------------------------------
// Index candidates

std::optional<MetadataFilter::IndexCandidates> MetadataFilter::index_candidates(
    const MetadataIndex& index) const {
  using Answer = std::optional<IndexCandidates>;
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  // Every value of the field's kind is indexed, so a value of that kind the
  // field does not hold is held by no record; a value of another kind may be
  // held unindexed, and then only the predicate can tell.
  const auto equal_to_any = [&](const std::string& name, std::span<const Json> values) -> Answer {
    const FieldIndex* field = index.field(name);
    if (field == nullptr) return std::nullopt;
    std::vector<const Bitmap*> parts;
    for (const Json& value : values) {
      if (!same_kind(*field, value)) return std::nullopt;
      if (const Bitmap* slots = eq_slots(*field, value)) parts.push_back(slots);
    }
    // Numbers are looked up as doubles, which cannot tell 2^53 from 2^53 + 1, so slots found for
    // numeric values stay undecided and json_equal in the predicate settles them. Keyword and
    // boolean slots are decided at once. An empty value list matches no record, so there is
    // nothing left to settle even on a numeric field.
    return IndexCandidates{Bitmap::or_many(std::span<const Bitmap* const>(parts)),
                           field->kind() != FieldKind::kNumeric || values.empty()};
  };
  // Ranges are decided, unlike numeric equality: the predicate also compares the value's double
  // view with a double threshold, so it has no finer test to add.
  const auto range = [&](const std::string& name, double threshold, auto lookup) -> Answer {
    const FieldIndex* field = index.field(name);
    // A field without an index and one indexed as another kind both end as a null pointer here,
    // and so in nullopt.
    const NumericIndex* numeric = field != nullptr ? field->as_numeric() : nullptr;
    if (numeric == nullptr) return std::nullopt;
    if (std::isnan(threshold)) return IndexCandidates{Bitmap(), true};
    return IndexCandidates{lookup(*numeric), true};
  };
  // `slots` holds at least each matching slot, and `decided` says that it holds no others. Ne,
  // Contains and Not get no answer. Ne and a negated Eq also accept records that lack the field,
  // and taking the complement of slots that are merely a superset would drop true matches.
  return std::visit(
      Overloaded{
          [&](const Eq& f) { return equal_to_any(f.field, std::span(&f.value, 1)); },
          [&](const In& f) { return equal_to_any(f.field, f.values); },
          [&](const Gte& f) {
            return range(f.field, f.threshold, [&](const NumericIndex& numeric) {
              return numeric.get_range(f.threshold, kInfinity);
            });
          },
          [&](const Lte& f) {
            return range(f.field, f.threshold, [&](const NumericIndex& numeric) {
              return numeric.get_range(-kInfinity, f.threshold);
            });
          },
          [&](const Gt& f) {
            return range(f.field, f.threshold, [&](const NumericIndex& numeric) {
              return numeric.get_above(f.threshold);
            });
          },
          [&](const Lt& f) {
            return range(f.field, f.threshold, [&](const NumericIndex& numeric) {
              return numeric.get_below(f.threshold);
            });
          },
          [&](const And& f) -> Answer {
            // The children the index narrows bound the And; the others are
            // left to the predicate.
            Answer result;
            bool decided = true;
            for (const MetadataFilter& child : f.children) {
              Answer answer = child.index_candidates(index);
              if (!answer) {
                // Skipping a child can only leave too many slots, never too few. For And[Eq("tag",
                // "a"), Contains("name", "x")] the slots of "a" come back undecided, and the
                // predicate then tests the name.
                decided = false;
                continue;
              }
              decided = decided && answer->decided;
              if (result) {
                result->slots &= answer->slots;
              } else {
                result = std::move(answer);
              }
            }
            // Set last, because `result` took over the flag of the first child that answered, and
            // later children or skipped ones may have cleared `decided` since. If no child
            // answered, or there are none, the result stays empty and the And is left to the
            // predicate entirely.
            if (result) result->decided = decided;
            return result;
          },
          [&](const Or& f) -> Answer {
            std::vector<Bitmap> answers;
            answers.reserve(f.children.size());
            bool decided = true;
            for (const MetadataFilter& child : f.children) {
              Answer answer = child.index_candidates(index);
              // Here a child cannot be skipped as in And: its matches may lie outside the other
              // children's slots, and records would be lost.
              if (!answer) return std::nullopt;
              // A union with one inexact part is itself inexact, so one undecided child sends the
              // whole Or through the predicate.
              decided = decided && answer->decided;
              answers.push_back(std::move(answer->slots));
            }
            return IndexCandidates{Bitmap::or_many(std::span<const Bitmap>(answers)), decided};
          },
          [](const auto&) -> Answer { return std::nullopt; },  // Ne, Contains, Not
      },
      node_);
}

// ---------------------------------------------------------------------------
// Comparison and display

bool operator==(const MetadataFilter& a, const MetadataFilter& b) {
  // Filters of different node types are unequal even if they accept the same records, as Eq("a",
  // 1) and In("a", [1]) do. The check also guarantees that each std::get on `b` below finds its
  // type instead of throwing. Children are compared in order, so And[x, y] differs from And[y, x].
  if (a.node_.index() != b.node_.index()) return false;
  using F = MetadataFilter;
  return std::visit(
      Overloaded{
          [&](const F::Eq& x) {
            const auto& y = std::get<F::Eq>(b.node_);
            return x.field == y.field && util::json_equal(x.value, y.value);
          },
          [&](const F::Ne& x) {
            const auto& y = std::get<F::Ne>(b.node_);
            return x.field == y.field && util::json_equal(x.value, y.value);
          },
          [&](const F::Gte& x) {
            const auto& y = std::get<F::Gte>(b.node_);
            return x.field == y.field && threshold_equal(x.threshold, y.threshold);
          },
          [&](const F::Lt& x) {
            const auto& y = std::get<F::Lt>(b.node_);
            return x.field == y.field && threshold_equal(x.threshold, y.threshold);
          },
          [&](const F::Gt& x) {
            const auto& y = std::get<F::Gt>(b.node_);
            return x.field == y.field && threshold_equal(x.threshold, y.threshold);
          },
          [&](const F::Lte& x) {
            const auto& y = std::get<F::Lte>(b.node_);
            return x.field == y.field && threshold_equal(x.threshold, y.threshold);
          },
          [&](const F::In& x) {
            const auto& y = std::get<F::In>(b.node_);
            return x.field == y.field && values_equal(x.values, y.values);
          },
          [&](const F::Contains& x) {
            const auto& y = std::get<F::Contains>(b.node_);
            return x.field == y.field && x.substring == y.substring;
          },
          [&](const F::And& x) { return x.children == std::get<F::And>(b.node_).children; },
          [&](const F::Or& x) { return x.children == std::get<F::Or>(b.node_).children; },
          [&](const F::Not& x) { return x.child() == std::get<F::Not>(b.node_).child(); },
      },
      a.node_);
}

// Prints the tree as nested text, recursing into children: an And of an Eq and a Gt gives
// And[Eq("tag", "a"), Gt("n", 2.5)], and an And without children gives And[].
std::string MetadataFilter::debug_string() const {
  auto children_text = [](const std::vector<MetadataFilter>& children) {
    std::string text;
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (i > 0) text += ", ";
      text += children[i].debug_string();
    }
    return text;
  };
  // There is no `auto` fallback here, in operator== or in matches(), so a new node type fails to
  // compile until each has a case for it. The two index evaluators would accept it silently as
  // unanswerable.
  return std::visit(
      Overloaded{
          [](const Eq& f) {
            return fmt::format("Eq({}, {})", quoted(f.field), json_text(f.value));
          },
          [](const Ne& f) {
            return fmt::format("Ne({}, {})", quoted(f.field), json_text(f.value));
          },
          [](const Gte& f) {
            return fmt::format("Gte({}, {})", quoted(f.field), threshold_text(f.threshold));
          },
          [](const Lt& f) {
            return fmt::format("Lt({}, {})", quoted(f.field), threshold_text(f.threshold));
          },
          [](const Gt& f) {
            return fmt::format("Gt({}, {})", quoted(f.field), threshold_text(f.threshold));
          },
          [](const Lte& f) {
            return fmt::format("Lte({}, {})", quoted(f.field), threshold_text(f.threshold));
          },
          [](const In& f) {
            std::string values;
            for (std::size_t i = 0; i < f.values.size(); ++i) {
              if (i > 0) values += ", ";
              values += json_text(f.values[i]);
            }
            // The inner brackets keep the value list apart from the field name, so an empty list
            // still shows, as In("tag", []).
            return fmt::format("In({}, [{}])", quoted(f.field), values);
          },
          [](const Contains& f) {
            return fmt::format("Contains({}, {})", quoted(f.field), quoted(f.substring));
          },
          [&](const And& f) { return fmt::format("And[{}]", children_text(f.children)); },
          [&](const Or& f) { return fmt::format("Or[{}]", children_text(f.children)); },
          [](const Not& f) { return fmt::format("Not({})", f.child().debug_string()); },
      },
      node_);
}

}  // namespace vorbix
