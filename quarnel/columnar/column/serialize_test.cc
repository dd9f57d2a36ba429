// Writing and opening single columns: stored forms of the numerical types, the dictionary of a
// string column, IP columns whose space is too wide, and openers given lengths past their bytes.
#include "quarnel/columnar/column/serialize.h"

#include <gtest/gtest.h>

namespace quarnel::columnar {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Turns (row, value) pairs into an operation log, writing one new-document operation per run of
// equal rows: rows 0, 0, 2 give document 0, two values, document 2, one value. Pairs must arrive
// grouped by row in increasing order, and a row without a value leaves no trace in the log.
Bytes log_of(const std::vector<std::pair<std::uint32_t, NumericalValue>>& values) {
  Bytes log;
  std::optional<std::uint32_t> last;
  for (const auto& [row, value] : values) {
    // An empty `last` differs from every row, so the first pair writes its document operation even
    // for row 0.
    if (last != row) {
      const OpBuffer op = encode_new_doc(row);
      log.insert(log.end(), op.bytes, op.bytes + op.len);
      last = row;
    }
    const OpBuffer op = encode_value(value);
    log.insert(log.end(), op.bytes, op.bytes + op.len);
  }
  return log;
}

// Writes a column and opens it again, so a test sees the stored u64 forms and not the typed
// values. The checks are EXPECT and not ASSERT because ASSERT can only return from a void
// function.
Column<std::uint64_t> numerical(Cardinality cardinality, std::uint32_t num_docs, NumericalType type,
                                const std::vector<std::pair<std::uint32_t, NumericalValue>>& values) {
  SpareBuffers buffers;
  VecWrite out;
  EXPECT_TRUE(serialize_numerical_column(cardinality, num_docs, type, log_of(values), buffers, out));
  auto column = open_column_u64(OwnedBytes::from_vec(std::move(out).into_bytes()), Version::kV2);
  EXPECT_TRUE(column) << column.error().message();
  return std::move(*column);
}

// For i64 the sign bit is flipped, which puts -1 directly below 0. For f64, -0.0 and 0.0 compare
// equal as doubles but keep two neighbouring stored forms.
TEST(TypedColumns, StoredFormsOrderLikeTheValues) {
  const auto i64 = numerical(Cardinality::kFull, 2, NumericalType::kI64,
                             {{0, NumericalValue::i64(-1)}, {1, NumericalValue::i64(0)}});
  EXPECT_EQ(i64.first(0), std::optional<std::uint64_t>(0x7FFF'FFFF'FFFF'FFFF));
  EXPECT_EQ(i64.first(1), std::optional<std::uint64_t>(0x8000'0000'0000'0000));
  const auto f64 = numerical(Cardinality::kFull, 2, NumericalType::kF64,
                             {{0, NumericalValue::f64(-0.0)}, {1, NumericalValue::f64(0.0)}});
  EXPECT_EQ(f64.first(0), std::optional<std::uint64_t>(0x7FFF'FFFF'FFFF'FFFF));
  EXPECT_EQ(f64.first(1), std::optional<std::uint64_t>(0x8000'0000'0000'0000));
  // An i64 value is accepted by a U64 column when it converts, and is stored unchanged.
  const auto u64 = numerical(Cardinality::kFull, 1, NumericalType::kU64, {{0, NumericalValue::i64(42)}});
  EXPECT_EQ(u64.first(0), std::optional<std::uint64_t>(42));
  // The mismatch surfaces as an exception, not as an error result, so it leaves through
  // `numerical`.
  EXPECT_THROW(numerical(Cardinality::kFull, 1, NumericalType::kU64, {{0, NumericalValue::f64(1.5)}}),
               vorbix::util::InvariantViolation);

  // An optional column without any value: the index of no block, no value, the length.
  const auto none = numerical(Cardinality::kOptional, 7, NumericalType::kU64, {});
  // The log is empty, so the 7 can only come from the `num_docs` passed to the writer.
  EXPECT_EQ(none.num_docs(), 7u);
  EXPECT_EQ(none.values()->num_vals(), 0u);
  EXPECT_FALSE(none.first(3));
}

// Sixteen consecutive addresses are refused at 4 bits and accepted at 5, which pins the limit from
// both sides. The message names 32 whatever limit was passed.
TEST(TypedColumns, AnIpSpaceTooWideWritesNothing) {
  std::vector<Ipv6Addr> values;
  for (std::uint8_t i = 0; i < 16; ++i) values.push_back(Ipv6Addr::from_u128(i));
  VecWrite out;
  auto result = serialize_column_mappable_to_u128(SerializableColumnIndex::full(),
                                                  SpanIterable<Ipv6Addr>(values), out, 4);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), io::ErrorKind::kInvalidInput);
  EXPECT_EQ(result.error().message(), "assertion failed: amplitude_bits <= 32");
  // The refused call must leave the writer untouched: the next call writes to the same `out`, and
  // the column is opened from its first byte.
  EXPECT_TRUE(out.bytes().empty());
  EXPECT_TRUE(serialize_column_mappable_to_u128(SerializableColumnIndex::full(),
                                                SpanIterable<Ipv6Addr>(values), out, 5));
  auto column = open_column_ip(OwnedBytes::from_vec(out.bytes()), Version::kV2);
  ASSERT_TRUE(column);
  EXPECT_EQ(column->first(15), Ipv6Addr::from_u128(15));
}

TEST(TypedColumns, OpenersRefuseLengthsPastTheirBytes) {
  SpareBuffers buffers;
  VecWrite out;
  ASSERT_TRUE(serialize_numerical_column(Cardinality::kFull, 1, NumericalType::kU64,
                                         log_of({{0, NumericalValue::u64(9)}}), buffers, out));
  const Bytes good = out.bytes();
  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes past = good;
  // The last four bytes are the little-endian index length, 1 for a full index. Changing the
  // lowest byte makes it 255, more than the bytes before it.
  past[past.size() - 4] = 0xFF;
  const std::vector<Case> cases = {{"empty", {}}, {"three bytes", {0, 0, 0}}, {"a length past the bytes", past}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_column_u64(OwnedBytes::from_vec(c.bytes), Version::kV2);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), io::ErrorKind::kInvalidData);
    EXPECT_FALSE(open_column_bytes(OwnedBytes::from_vec(c.bytes), Version::kV2));
    EXPECT_FALSE(open_column_ip(OwnedBytes::from_vec(c.bytes), Version::kV2));
  }
  // The unchanged bytes open, so the last case fails because of its one altered byte.
  EXPECT_TRUE(open_column_u64(OwnedBytes::from_vec(good), Version::kV2));
}

}  // namespace
}  // namespace quarnel::columnar
