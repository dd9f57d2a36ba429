// Range bounds: Bound<T> (included value, excluded value or unbounded), the pair
// BoundsRange<T>, and the functions that map or replace a bound's value while keeping its
// kind. Header-only templates over plain values; thread-safe as their values are.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>


namespace quarnel {

enum class BoundKind { kIncluded, kExcluded, kUnbounded };

template <typename T>
class Bound {
 public:
  static Bound included(T value) { return Bound(BoundKind::kIncluded, std::move(value)); }
  static Bound excluded(T value) { return Bound(BoundKind::kExcluded, std::move(value)); }
  static Bound unbounded() { return Bound(BoundKind::kUnbounded, std::nullopt); }
  // A bound of the given kind; the value is ignored for kUnbounded.
  static Bound of_kind(BoundKind kind, T value) {
    return kind == BoundKind::kUnbounded ? unbounded() : Bound(kind, std::move(value));
  }

  BoundKind kind() const { return kind_; }
  bool is_unbounded() const { return kind_ == BoundKind::kUnbounded; }
  // The value, or nullptr when unbounded.
  const T* value() const { return value_ ? &*value_ : nullptr; }

  // "Included(<v>)", "Excluded(<v>)" or "Unbounded", the value shown by `format`.
  template <typename F>
  std::string debug(F&& format) const {
    switch (kind_) {
      case BoundKind::kIncluded: return "Included(" + std::string(format(*value_)) + ")";
      case BoundKind::kExcluded: return "Excluded(" + std::string(format(*value_)) + ")";
      case BoundKind::kUnbounded: break;
    }
    return "Unbounded";
  }

  friend bool operator==(const Bound&, const Bound&) = default;

 private:
  Bound(BoundKind kind, std::optional<T> value) : kind_(kind), value_(std::move(value)) {}

  BoundKind kind_;
  std::optional<T> value_;
};

// The value of one bound, nullptr when unbounded.
template <typename T>
const T* inner_bound(const Bound<T>& bound) {
  return bound.value();
}

// included(f(v)) for included(v), excluded(f(v)) for excluded(v); unbounded without calling f.
template <typename T, typename F, typename U = std::invoke_result_t<F, const T&>>
Bound<U> map_bound(const Bound<T>& bound, F&& f) {
  if (bound.is_unbounded()) return Bound<U>::unbounded();
  return Bound<U>::of_kind(bound.kind(), f(*bound.value()));
}

// The same with an f that returns std::expected; its failure is returned instead.
template <typename T, typename F, typename R = std::invoke_result_t<F, const T&>>
std::expected<Bound<typename R::value_type>, typename R::error_type> map_bound_res(
    const Bound<T>& bound, F&& f) {
  using U = typename R::value_type;
  if (bound.is_unbounded()) return Bound<U>::unbounded();
  R mapped = f(*bound.value());
  if (!mapped) return std::unexpected(std::move(mapped).error());
  return Bound<U>::of_kind(bound.kind(), std::move(*mapped));
}

// What a transform does with a bound: replace it whole, or keep its kind with a new value.
template <typename T>
class TransformBound {
 public:
  static TransformBound new_bound(Bound<T> bound) { return TransformBound(std::move(bound)); }
  static TransformBound existing(T value) { return TransformBound(std::move(value)); }

  const std::variant<Bound<T>, T>& value() const { return value_; }
  std::variant<Bound<T>, T>&& take() && { return std::move(value_); }

 private:
  explicit TransformBound(Bound<T> bound) : value_(std::in_place_index<0>, std::move(bound)) {}
  explicit TransformBound(T value) : value_(std::in_place_index<1>, std::move(value)) {}

  std::variant<Bound<T>, T> value_;
};

namespace detail {

template <typename U>
Bound<U> apply_transform(BoundKind kind, TransformBound<U> transform) {
  auto taken = std::move(transform).take();
  if (taken.index() == 0) return std::get<0>(std::move(taken));
  return Bound<U>::of_kind(kind, std::get<1>(std::move(taken)));
}

template <typename R>
struct TransformOf;
template <typename U>
struct TransformOf<TransformBound<U>> {
  using Value = U;
};

}  // namespace detail

// Unbounded stays unbounded (f is not called); otherwise f(v) decides.
template <typename T, typename F,
          typename U = typename detail::TransformOf<std::invoke_result_t<F, const T&>>::Value>
Bound<U> transform_bound_inner(const Bound<T>& bound, F&& f) {
  if (bound.is_unbounded()) return Bound<U>::unbounded();
  return detail::apply_transform<U>(bound.kind(), f(*bound.value()));
}

// The same with an f that returns std::expected<TransformBound<U>, E>.
template <typename T, typename F, typename R = std::invoke_result_t<F, const T&>,
          typename U = typename detail::TransformOf<typename R::value_type>::Value>
std::expected<Bound<U>, typename R::error_type> transform_bound_inner_res(const Bound<T>& bound,
                                                                          F&& f) {
  if (bound.is_unbounded()) return Bound<U>::unbounded();
  R transformed = f(*bound.value());
  if (!transformed) return std::unexpected(std::move(transformed).error());
  return detail::apply_transform<U>(bound.kind(), std::move(*transformed));
}

template <typename T>
struct BoundsRange {
  Bound<T> lower_bound;
  Bound<T> upper_bound;

  BoundsRange(Bound<T> lower, Bound<T> upper)
      : lower_bound(std::move(lower)), upper_bound(std::move(upper)) {}

  bool is_unbounded() const { return lower_bound.is_unbounded() && upper_bound.is_unbounded(); }
  // The lower bound's value when it has one, else the upper bound's, else nullptr.
  const T* get_inner() const {
    if (const T* lower = lower_bound.value()) return lower;
    return upper_bound.value();
  }

  template <typename F, typename U = std::invoke_result_t<F, const T&>>
  BoundsRange<U> map_bound(F&& f) const {
    return BoundsRange<U>(quarnel::map_bound(lower_bound, f), quarnel::map_bound(upper_bound, f));
  }
  // The lower bound first; the first failure is returned.
  template <typename F, typename R = std::invoke_result_t<F, const T&>>
  std::expected<BoundsRange<typename R::value_type>, typename R::error_type> map_bound_res(
      F&& f) const {
    auto lower = quarnel::map_bound_res(lower_bound, f);
    if (!lower) return std::unexpected(std::move(lower).error());
    auto upper = quarnel::map_bound_res(upper_bound, f);
    if (!upper) return std::unexpected(std::move(upper).error());
    return BoundsRange<typename R::value_type>(std::move(*lower), std::move(*upper));
  }
  template <typename FL, typename FU,
            typename U = typename detail::TransformOf<std::invoke_result_t<FL, const T&>>::Value>
  BoundsRange<U> transform_inner(FL&& f_lower, FU&& f_upper) const {
    return BoundsRange<U>(transform_bound_inner(lower_bound, f_lower),
                          transform_bound_inner(upper_bound, f_upper));
  }

  // "BoundsRange { lower_bound: Included(1), upper_bound: Unbounded }".
  template <typename F>
  std::string debug(F&& format) const {
    return "BoundsRange { lower_bound: " + lower_bound.debug(format) +
           ", upper_bound: " + upper_bound.debug(format) + " }";
  }

  friend bool operator==(const BoundsRange&, const BoundsRange&) = default;
};

}  // namespace quarnel
