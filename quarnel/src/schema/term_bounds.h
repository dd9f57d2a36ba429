// The bound mappings the range queries and dictionary lookups use on terms: a term bound to
// its dictionary key or value view, and a typed value view to its number (a date to the
// unsigned image that the column store compares). Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <vector>

#include "quarnel/common/bounds.h"
#include "quarnel/src/schema/term.h"

namespace quarnel {

// The term's serialized_value_bytes, kind kept.
Bound<std::vector<std::uint8_t>> term_bound_to_key(const Bound<Term>& bound);
// The term's value view, kind kept; it borrows the term held by `bound`.
Bound<ValueBytes> term_bound_to_value_bytes(const Bound<Term>& bound);

// The decoded value of a view of exactly that type with an 8-byte payload. The range query
// picks the mapping from the bound's type, so anything else throws InvariantViolation ("The
// term has an invalid type code" for a byte that is no type code).
Bound<std::uint64_t> value_bytes_bound_to_u64(const Bound<ValueBytes>& bound);
Bound<std::int64_t> value_bytes_bound_to_i64(const Bound<ValueBytes>& bound);
Bound<double> value_bytes_bound_to_f64(const Bound<ValueBytes>& bound);
// A Date view read as its order-preserving u64 image: the epoch is 2^63.
Bound<std::uint64_t> date_bound_to_u64(const Bound<ValueBytes>& bound);

}  // namespace quarnel
