// Term bound mappings. Pure; thread-safe.
#include "quarnel/src/schema/term_bounds.h"

#include <fmt/format.h>

#include "src/util/error.h"

namespace quarnel {

namespace {

template <FastValue T>
T typed_value(const ValueBytes& value) {
  // Called for its check alone: it separates a byte that is no type code from a valid type that is
  // merely the wrong one, which the invariant below reports.
  const Type type = value.typ();  // throws for a byte that is no type code
  const std::optional<T> decoded = value.get_fast_type<T>();
  // Also fails when the type matches but the payload is not exactly eight bytes.
  VX_INVARIANT(decoded.has_value(),
               fmt::format("a bound of type {} was mapped as {}", type_name(type),
                           type_name(FastValueImage<T>::kType)));
  return *decoded;
}

}  // namespace

Bound<std::vector<std::uint8_t>> term_bound_to_key(const Bound<Term>& bound) {
  return map_bound(bound, [](const Term& term) {
    const auto key = term.serialized_value_bytes();
    // The key is copied, so it may outlive the term. Field and type are not part of it.
    return std::vector<std::uint8_t>(key.begin(), key.end());
  });
}

Bound<ValueBytes> term_bound_to_value_bytes(const Bound<Term>& bound) {
  return map_bound(bound, [](const Term& term) { return term.value(); });
}

Bound<std::uint64_t> value_bytes_bound_to_u64(const Bound<ValueBytes>& bound) {
  return map_bound(bound, [](const ValueBytes& v) { return typed_value<std::uint64_t>(v); });
}

Bound<std::int64_t> value_bytes_bound_to_i64(const Bound<ValueBytes>& bound) {
  return map_bound(bound, [](const ValueBytes& v) { return typed_value<std::int64_t>(v); });
}

Bound<double> value_bytes_bound_to_f64(const Bound<ValueBytes>& bound) {
  return map_bound(bound, [](const ValueBytes& v) { return typed_value<double>(v); });
}

Bound<std::uint64_t> date_bound_to_u64(const Bound<ValueBytes>& bound) {
  return map_bound(bound, [](const ValueBytes& v) {
    // Decoding and encoding again gives back the same image, but makes typed_value refuse anything
    // that is not a Date, such as a U64 with eight payload bytes.
    return FastValueImage<DateTime>::to_u64(typed_value<DateTime>(v));
  });
}

}  // namespace quarnel
