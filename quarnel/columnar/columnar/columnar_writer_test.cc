// The column writer and the column file: operation log bytes, type and cardinality decisions,
// key order, dictionary order, conflicting declarations, and columns of every type read back.
#include "quarnel/columnar/columnar/columnar_writer.h"

#include <limits>

#include <gtest/gtest.h>

#include "quarnel/columnar/columnar/columnar_reader.h"
#include "quarnel/columnar/dynamic_column/dynamic_column.h"

namespace quarnel::columnar {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies exactly `len` bytes, so unused room at the end of the buffer does not enter the
// comparison.
Bytes op_bytes(const OpBuffer& op) { return Bytes(op.bytes, op.bytes + op.len); }

// Serializes into memory and opens the result, so what the tests check has passed through the file
// format. EXPECT is used because gtest's ASSERT macros return without a value and do not compile
// in a function that returns one.
ColumnarReader write(ColumnarWriter& writer, std::uint32_t num_docs) {
  VecWrite out;
  EXPECT_TRUE(writer.serialize(num_docs, out));
  auto reader = ColumnarReader::open(OwnedBytes::from_vec(std::move(out).into_bytes()));
  EXPECT_TRUE(reader) << reader.error().message();
  return std::move(*reader);
}

// Keeps the reader's order, so comparing against a listing also checks the order of columns in the
// file. A name appears once for each type it has.
std::vector<std::pair<std::string, ColumnType>> listing(const ColumnarReader& reader) {
  std::vector<std::pair<std::string, ColumnType>> out;
  auto columns = reader.list_columns();
  EXPECT_TRUE(columns);
  for (const auto& [name, handle] : *columns) out.emplace_back(name, handle.column_type());
  return out;
}

// For names that have one column; a name recorded under two type families yields two handles and
// fails the size check.
DynamicColumn open_only(const ColumnarReader& reader, std::string_view name) {
  auto handles = reader.read_columns(name);
  EXPECT_TRUE(handles);
  EXPECT_EQ(handles->size(), 1u);
  auto column = handles->front().open();
  EXPECT_TRUE(column) << column.error().message();
  return std::move(*column);
}

TEST(ColumnOperationLog, EncodesEachOperationInItsFewestBytes) {
  // The header's low bits count the payload bytes that follow, and 0x40 marks a value rather than
  // a new document. Integers are little-endian without their high zero bytes: 300 is 0x012C, so it
  // takes the bytes 2C 01 under header 02, and row 0 needs no payload at all.
  EXPECT_EQ(op_bytes(encode_new_doc(0)), (Bytes{0x00}));
  EXPECT_EQ(op_bytes(encode_new_doc(300)), (Bytes{0x02, 0x2C, 0x01}));
  // A numerical payload starts with a type byte (0 for i64, 1 for u64, 2 for f64), which the
  // length includes. Signed values are zigzag coded, so -1 becomes 1 and 1 becomes 2, one byte
  // each. Zero leaves only the type byte, hence length 1.
  EXPECT_EQ(op_bytes(encode_value(NumericalValue::i64(-1))), (Bytes{0x42, 0x00, 0x01}));
  EXPECT_EQ(op_bytes(encode_value(NumericalValue::i64(1))), (Bytes{0x42, 0x00, 0x02}));
  EXPECT_EQ(op_bytes(encode_value(NumericalValue::i64(0))), (Bytes{0x41, 0x00}));
  EXPECT_EQ(op_bytes(encode_value(NumericalValue::u64(256))), (Bytes{0x43, 0x01, 0x00, 0x01}));
  // Doubles are not shortened: a type byte and eight bytes make length 9, so the header is 0x49.
  EXPECT_EQ(op_bytes(encode_value(NumericalValue::f64(1.0))),
            (Bytes{0x49, 0x02, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  EXPECT_EQ(op_bytes(encode_value(true)), (Bytes{0x41, 0x01}));
  // Ids carry no type byte, so id 0 is the header alone. 70000 is 0x011170 and takes three bytes.
  EXPECT_EQ(op_bytes(encode_value(UnorderedId{0})), (Bytes{0x40}));
  EXPECT_EQ(op_bytes(encode_value(UnorderedId{70000})), (Bytes{0x43, 0x70, 0x11, 0x01}));
  // An address takes its full 16 bytes. The length 16 gives header 0x50, so the length field must
  // be wide enough to hold 16 beside the 0x40 mark.
  const Bytes ip = op_bytes(encode_value(Ipv6Addr::from_ipv4_mapped(10, 0, 0, 1)));
  ASSERT_EQ(ip.size(), 17u);
  EXPECT_EQ(ip[0], 0x50);

  // Round trip, including the extremes of zigzag.
  Bytes log;
  // Zigzag turns the minimum into 2^64 - 1 and the maximum into 2^64 - 2, so both need all eight
  // bytes, while -7 becomes 13 and needs one. Mixing the lengths in one log checks that the
  // iterator steps by each header's own length.
  for (std::int64_t v : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-7},
                         std::numeric_limits<std::int64_t>::max()}) {
    const Bytes op = op_bytes(encode_value(NumericalValue::i64(v)));
    log.insert(log.end(), op.begin(), op.end());
  }
  ColumnOperationIter<NumericalValue> ops(log);
  EXPECT_EQ(ops.next()->value, NumericalValue::i64(std::numeric_limits<std::int64_t>::min()));
  EXPECT_EQ(ops.next()->value, NumericalValue::i64(-7));
  EXPECT_EQ(ops.next()->value, NumericalValue::i64(std::numeric_limits<std::int64_t>::max()));
  EXPECT_FALSE(ops.next());
  // 0x80 is not a header that the encoders above produce. The iterator must throw on it; returning
  // no value would look like the normal end of a log.
  const Bytes broken = {0x80};
  ColumnOperationIter<bool> bad(broken);
  EXPECT_THROW(bad.next(), vorbix::util::InvariantViolation);
}

TEST(ColumnarWriter, NumericalTypeFollowsTheValuesRecorded) {
  struct Case {
    const char* name;
    std::vector<NumericalValue> values;
    ColumnType type;
  };
  // Held as u64 so that adding 1 gives 2^63 instead of overflowing a signed integer.
  const std::uint64_t i64_max = std::numeric_limits<std::int64_t>::max();
  // I64 is preferred when the values fit it, even if they would fit U64 too, as in the last case.
  // A u64 of 2^63 - 1 already counts as outside the i64 range, so the third case becomes U64. 2^63
  // together with -1 fits neither integer type, which leaves F64.
  const std::vector<Case> cases = {
      {"u64 and a negative i64", {NumericalValue::u64(1), NumericalValue::i64(-1)}, ColumnType::kI64},
      {"u64 2^63 and a negative i64",
       {NumericalValue::u64(i64_max + 1), NumericalValue::i64(-1)}, ColumnType::kF64},
      {"u64 only, one 2^63 - 1", {NumericalValue::u64(3), NumericalValue::u64(i64_max)}, ColumnType::kU64},
      {"one f64", {NumericalValue::i64(2), NumericalValue::f64(0.5)}, ColumnType::kF64},
      {"non-negative i64 only", {NumericalValue::i64(2), NumericalValue::u64(5)}, ColumnType::kI64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh writer for each case, because a column's range flags only narrow and would carry
    // over from one case to the next.
    ColumnarWriter writer;
    for (std::uint32_t row = 0; row < c.values.size(); ++row) {
      ASSERT_TRUE(writer.record_numerical(row, "n", c.values[row]));
    }
    const ColumnarReader reader = write(writer, static_cast<std::uint32_t>(c.values.size()));
    EXPECT_EQ(listing(reader), (std::vector<std::pair<std::string, ColumnType>>{{"n", c.type}}));
  }
  // The negative value of an F64 column is stored as its nearest double.
  ColumnarWriter writer;
  // 2^63 is a power of two and -3 is small, so both convert to double exactly and can be compared
  // with equality.
  ASSERT_TRUE(writer.record_numerical(0, "n", NumericalValue::u64(i64_max + 1)));
  ASSERT_TRUE(writer.record_numerical(1, "n", NumericalValue::i64(-3)));
  const DynamicColumn column = open_only(write(writer, 2), "n");
  const auto& f64 = *column.get_if<Column<double>>();
  EXPECT_EQ(f64.first(0), std::optional<double>(9223372036854775808.0));
  EXPECT_EQ(f64.first(1), std::optional<double>(-3.0));
}

TEST(ColumnarWriter, CardinalityOfTheRowsWithValues) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> rows;
    std::uint32_t num_docs;
    Cardinality cardinality;
  };
  // A gap before or between values shows while recording, but missing rows at the end show only
  // once `num_docs` is known: rows 0 to 2 are Full for 3 documents and Optional for 4. With no
  // documents no row lacks a value, so the empty column is Full.
  const std::vector<Case> cases = {
      {"one value per row", {0, 1, 2}, 3, Cardinality::kFull},
      {"a trailing row without value", {0, 1, 2}, 4, Cardinality::kOptional},
      {"the first value at row 2", {2, 3}, 4, Cardinality::kOptional},
      {"two values in one row", {0, 1, 1, 2}, 3, Cardinality::kMultivalued},
      {"declared without values", {}, 5, Cardinality::kOptional},
      {"declared without values or rows", {}, 0, Cardinality::kFull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ColumnarWriter writer;
    // The declaration makes the column exist in the last two cases, which record nothing; without
    // it `open_only` would find no handle.
    ASSERT_TRUE(writer.record_column_type("c", ColumnType::kU64, false));
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      // Values count up from 10 in recording order, so a value lost, repeated or moved to another
      // row changes the concatenated result below.
      ASSERT_TRUE(writer.record_numerical(c.rows[i], "c", NumericalValue::u64(10 + i)));
    }
    const DynamicColumn column = open_only(write(writer, c.num_docs), "c");
    EXPECT_EQ(column.column_index().get_cardinality(), c.cardinality);
    EXPECT_EQ(column.num_docs(), c.num_docs);
    const auto& u64 = *column.get_if<Column<std::uint64_t>>();
    std::vector<std::uint64_t> all;
    // `values_for_doc` appends, so `all` gathers the values of the documents in order.
    for (std::uint32_t doc = 0; doc < c.num_docs; ++doc) u64.values_for_doc(doc, all);
    std::vector<std::uint64_t> expected;
    for (std::size_t i = 0; i < c.rows.size(); ++i) expected.push_back(10 + i);
    EXPECT_EQ(all, expected);
  }
}

TEST(ColumnarWriter, ColumnsInKeyOrderAndNamesWithAZeroByteLeftOut) {
  ColumnarWriter writer;
  writer.record_str(0, "b", "x");
  ASSERT_TRUE(writer.record_numerical(0, "a", NumericalValue::i64(-4)));
  writer.record_bool(0, "a", true);
  // The explicit length keeps the zero byte and the `y`; built from the literal alone, the view
  // would end after `z`.
  writer.record_bool(0, std::string_view("z\0y", 3), true);
  writer.record_bool(0, "ab", false);
  const ColumnarReader reader = write(writer, 1);
  // Columns sort by name and then by type, whatever the recording order, so `a` comes before its
  // extension `ab`, and the I64 column `a` before the Bool one.
  EXPECT_EQ(listing(reader), (std::vector<std::pair<std::string, ColumnType>>{
                                 {"a", ColumnType::kI64}, {"a", ColumnType::kBool},
                                 {"ab", ColumnType::kBool}, {"b", ColumnType::kStr}}));
  auto a = reader.read_columns("a");
  ASSERT_TRUE(a);
  // Two handles and not three: looking up `a` must not also match `ab`, which sorts directly after
  // it.
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ((*a)[0].column_type(), ColumnType::kI64);
  EXPECT_EQ((*a)[1].column_type(), ColumnType::kBool);
  EXPECT_TRUE(reader.read_columns("")->empty());
  // The name with the zero byte was dropped whole, not cut down to `z`.
  EXPECT_TRUE(reader.read_columns("z")->empty());
}

TEST(ColumnarWriter, StringOrdinalsSortedWithinARowOnlyWhenAsked) {
  for (bool sort : {true, false}) {
    SCOPED_TRACE(sort);
    ColumnarWriter writer;
    ASSERT_TRUE(writer.record_column_type("s", ColumnType::kStr, sort));
    // `b` is recorded first but gets ordinal 1, since ordinals follow the sorted dictionary. Row 0
    // therefore reads 1, 0 as recorded and 0, 1 when sorted; row 1 holds `a` again, so three
    // values share two terms.
    writer.record_str(0, "s", "b");
    writer.record_str(0, "s", "a");
    writer.record_str(1, "s", "a");
    const DynamicColumn column = open_only(write(writer, 2), "s");
    const StrColumn& str = *column.get_if<StrColumn>();
    EXPECT_EQ(str.dictionary().num_terms(), 2u);
    std::vector<std::uint64_t> ords;
    str.term_ords(0, ords);
    str.term_ords(1, ords);
    EXPECT_EQ(ords, sort ? (std::vector<std::uint64_t>{0, 1, 0}) : (std::vector<std::uint64_t>{1, 0, 0}));
    std::string text;
    ASSERT_TRUE(str.ord_to_str(1, text));
    EXPECT_EQ(text, "b");
    EXPECT_EQ(*str.term_ord("a"), std::optional<std::uint64_t>(0));
    // A term that is absent is a successful lookup with an empty optional, not an error.
    EXPECT_EQ(*str.term_ord("c"), std::nullopt);
  }
}

TEST(ColumnarWriter, ConflictingNumericalDeclarationsAreRefused) {
  ColumnarWriter writer;
  ASSERT_TRUE(writer.record_column_type("n", ColumnType::kU64, false));
  ASSERT_TRUE(writer.record_numerical(0, "n", NumericalValue::u64(5)));
  auto wrong_value = writer.record_numerical(1, "n", NumericalValue::f64(1.5));
  ASSERT_FALSE(wrong_value);
  EXPECT_EQ(wrong_value.error().kind(), io::ErrorKind::kInvalidInput);
  auto redeclared = writer.record_column_type("n", ColumnType::kI64, false);
  ASSERT_FALSE(redeclared);
  EXPECT_EQ(redeclared.error().kind(), io::ErrorKind::kInvalidInput);
  // Repeating the declaration with the same type is accepted; only a different numerical type
  // conflicts.
  ASSERT_TRUE(writer.record_column_type("n", ColumnType::kU64, false));
  // Without a declaration the column takes its type from its values, so the later F64 declaration
  // is refused although no type was declared before. The column stays I64 in the listing below.
  ASSERT_TRUE(writer.record_numerical(0, "late", NumericalValue::i64(1)));
  EXPECT_FALSE(writer.record_column_type("late", ColumnType::kF64, false));

  const ColumnarReader reader = write(writer, 2);
  EXPECT_EQ(listing(reader), (std::vector<std::pair<std::string, ColumnType>>{
                                 {"late", ColumnType::kI64}, {"n", ColumnType::kU64}}));
  const DynamicColumn n = open_only(reader, "n");
  // Only the value of row 0 is there: the refused f64 of row 1 left no trace in the log.
  EXPECT_EQ(n.num_vals(), 1u);
}

TEST(ColumnarWriter, EveryTypeReadsBack) {
  ColumnarWriter writer;
  const Ipv6Addr ip1 = Ipv6Addr::from_ipv4_mapped(192, 168, 0, 1);
  const Ipv6Addr ip2 = Ipv6Addr::from_ipv4_mapped(10, 0, 0, 7);
  for (std::uint32_t row = 0; row < 3; ++row) {
    // The cast comes before the subtraction because row 0 gives -50, which would wrap in unsigned
    // arithmetic. The dates are -50, 50 and 150 seconds, on both sides of the epoch.
    writer.record_datetime(row, "date", DateTime::from_timestamp_secs(static_cast<std::int64_t>(100 * row) - 50));
    writer.record_ip_addr(row, "ip", row == 1 ? ip2 : ip1);
    // The first byte rises with the row, so a key's ordinal equals its row, and 0xFF is not valid
    // UTF-8, which a bytes column must accept.
    const std::uint8_t raw[] = {static_cast<std::uint8_t>(row), 0xFF};
    writer.record_bytes(row, "raw", raw);
    ASSERT_TRUE(writer.record_numerical(row, "f", NumericalValue::f64(row * 0.25)));
  }
  EXPECT_GT(writer.mem_usage(), 1u << 20);
  const ColumnarReader reader = write(writer, 3);

  const DynamicColumn date = open_only(reader, "date");
  EXPECT_EQ(date.get_if<Column<DateTime>>()->first(2), DateTime::from_timestamp_secs(150));
  const DynamicColumn ip = open_only(reader, "ip");
  const auto& ips = *ip.get_if<Column<Ipv6Addr>>();
  EXPECT_EQ(ips.first(1), ip2);
  EXPECT_EQ(ips.min_value(), ip2);
  std::vector<std::uint32_t> docs;
  // The value range includes both ends, so ip1 to ip1 finds the rows equal to ip1, while the
  // document range excludes its end.
  ips.get_docids_for_value_range({ip1, ip1}, {0, 3}, docs);
  EXPECT_EQ(docs, (std::vector<std::uint32_t>{0, 2}));
  const DynamicColumn raw = open_only(reader, "raw");
  std::vector<std::uint8_t> key;
  ASSERT_TRUE(*raw.get_if<BytesColumn>()->ord_to_bytes(2, key));
  EXPECT_EQ(key, (Bytes{2, 0xFF}));
  const DynamicColumn f = open_only(reader, "f");
  // `docs` still holds the previous result; the expectation of one entry relies on the call
  // replacing it. The values are 0, 0.25 and 0.5, so only row 1 lies within 0.2 to 0.3.
  f.get_if<Column<double>>()->get_docids_for_value_range({0.2, 0.3}, {0, 3}, docs);
  EXPECT_EQ(docs, (std::vector<std::uint32_t>{1}));

  // Lenient opening gives the stored codes, not the values.
  auto f_codes = reader.read_columns("f")->front().open_u64_lenient();
  ASSERT_TRUE(f_codes);
  EXPECT_EQ(f_codes->first(1), std::optional<std::uint64_t>(to_u64(0.25)));
  auto ip_codes = reader.read_columns("ip")->front().open_u64_lenient();
  EXPECT_EQ(ip_codes->first(1), std::optional<std::uint64_t>(1));
  EXPECT_EQ(ip_codes->first(0), std::optional<std::uint64_t>(2));
  auto raw_ords = reader.read_columns("raw")->front().open_u64_lenient();
  EXPECT_EQ(raw_ords->first(2), std::optional<std::uint64_t>(2));
}

TEST(ColumnarWriter, AnUnusedWriterHoldsOnlyItsTables) {
  ColumnarWriter writer;
  // Six empty tables of the same type make 192 bytes, 32 each; no arena or dictionary exists yet.
  EXPECT_EQ(writer.mem_usage(), 192u);
  writer.record_bool(0, "b", true);
  // The shared arena and the bool map's arena have a page each now.
  EXPECT_EQ(writer.mem_usage(), 192u + 2 * (1u << 20));
}

TEST(ColumnarReader, NamesThatAreNotUtf8AreListedWithReplacementCharacters) {
  ColumnarWriter writer;
  // The literal is split because `b` is a hex digit and would otherwise be read as part of the
  // `\xFF` escape. The invalid byte comes back as U+FFFD, whose UTF-8 form is EF BF BD.
  writer.record_bool(0, std::string_view("a\xFF" "b", 3), true);
  const ColumnarReader reader = write(writer, 1);
  EXPECT_EQ(listing(reader), (std::vector<std::pair<std::string, ColumnType>>{
                                 {"a\xEF\xBF\xBD" "b", ColumnType::kBool}}));
}

}  // namespace
}  // namespace quarnel::columnar
