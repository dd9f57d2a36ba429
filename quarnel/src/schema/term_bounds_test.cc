// Tests of the term bound mappings.
#include "quarnel/src/schema/term_bounds.h"

#include <gtest/gtest.h>

#include "src/util/error.h"

namespace quarnel {
namespace {

TEST(TermBounds, KeysAndValuesKeepTheBoundKind) {
  const Term term = Term::from_field_text(Field(1), "ab");
  // The key is what follows the five header bytes, so only the two letters remain.
  EXPECT_EQ(term_bound_to_key(Bound<Term>::excluded(term)),
            (Bound<std::vector<std::uint8_t>>::excluded({'a', 'b'})));
  EXPECT_EQ(term_bound_to_key(Bound<Term>::unbounded()), Bound<std::vector<std::uint8_t>>::unbounded());
  // Held in a variable because the view below points into it; a temporary bound would be gone
  // after the statement.
  const Bound<Term> bound = Bound<Term>::included(term);
  const auto view = term_bound_to_value_bytes(bound);  // borrows the term inside `bound`
  ASSERT_EQ(view.kind(), BoundKind::kIncluded);
  EXPECT_EQ(view.value()->as_str(), "ab");

  const Term low = Term::from_field_i64(Field(0), -5);
  const Term high = Term::from_field_u64(Field(0), 9);
  EXPECT_EQ(value_bytes_bound_to_i64(Bound<ValueBytes>::included(low.value())),
            Bound<std::int64_t>::included(-5));
  EXPECT_EQ(value_bytes_bound_to_u64(Bound<ValueBytes>::excluded(high.value())),
            Bound<std::uint64_t>::excluded(9));
  // A temporary term is enough here: it lives to the end of the full expression, and the mapping
  // returns a plain double.
  EXPECT_EQ(value_bytes_bound_to_f64(
                Bound<ValueBytes>::included(Term::from_field_f64(Field(0), -2.5).value())),
            Bound<double>::included(-2.5));
}

TEST(TermBounds, DateImageAndWrongTypes) {
  const Term epoch = Term::from_field_date(Field(0), DateTime::from_timestamp_nanos(0));
  // Zero nanoseconds with the sign bit flipped is 2^63.
  EXPECT_EQ(date_bound_to_u64(Bound<ValueBytes>::included(epoch.value())),
            Bound<std::uint64_t>::included(9'223'372'036'854'775'808u));
  // The payload has the right eight bytes; only the type code differs, and that must be enough to
  // throw.
  EXPECT_THROW(value_bytes_bound_to_u64(Bound<ValueBytes>::included(epoch.value())),
               vorbix::util::InvariantViolation);
  // Eight payload bytes follow the code, so the length is valid and the code is the only possible
  // cause.
  const std::vector<std::uint8_t> no_type = {'x', 0, 0, 0, 0, 0, 0, 0, 0};
  try {
    value_bytes_bound_to_i64(Bound<ValueBytes>::included(ValueBytes::wrap(no_type)));
    FAIL() << "a byte that is no type code stops";
  } catch (const vorbix::util::InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "The term has an invalid type code");
  }
  // An open bound holds no value to decode, so no type check applies.
  EXPECT_EQ(value_bytes_bound_to_u64(Bound<ValueBytes>::unbounded()), Bound<std::uint64_t>::unbounded());
}

}  // namespace
}  // namespace quarnel
