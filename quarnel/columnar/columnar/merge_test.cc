// Merging column files: the merged numerical types, categories, coercion failures, dictionary
// remapping in both orders, damaged inputs, and a property test against files written directly
// from the surviving rows.
#include "quarnel/columnar/columnar/merge.h"

#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "quarnel/columnar/columnar/columnar_writer.h"
#include "quarnel/columnar/dynamic_column/dynamic_column.h"
#include "quarnel/columnar/stress_test_support.h"

namespace quarnel::columnar {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Required = std::vector<std::pair<std::string, ColumnType>>;

// Turns the recorded values into the bytes of a complete column file. num_docs is the row count of
// the file and is passed separately because trailing rows may hold no value, which the writer
// could not tell from its records.
Bytes merged_file_of(ColumnarWriter& writer, std::uint32_t num_docs) {
  VecWrite out;
  EXPECT_TRUE(writer.serialize(num_docs, out));
  return std::move(out).into_bytes();
}

// Callers pass temporaries such as numbers(...) and go on using the reader, so the returned reader
// must own its bytes and not refer to the argument.
ColumnarReader reader_of(const Bytes& bytes) {
  auto reader = ColumnarReader::open(OwnedBytes::from_vec(bytes));
  EXPECT_TRUE(reader) << reader.error().message();
  return std::move(*reader);
}

// Builds the serialized form of an alive set: max_doc in 4 little-endian bytes, then one bit per
// row, padded to whole 64-bit words. alive_set(3, {0}) takes 4 + 8 * 1 = 12 bytes, with byte 0 set
// to 3 and byte 4 set to 1. With max_doc 0 only the header remains. Each alive row must be below
// max_doc.
ReadOnlyBitSet alive_set(std::uint32_t max_doc, const std::vector<std::uint32_t>& alive) {
  std::vector<std::uint8_t> bytes(4 + 8 * ((std::size_t{max_doc} + 63) / 64), 0);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(max_doc >> (8 * i));
  // The lowest bit of a byte is its first row: row 9 sets bit 1 of byte 5, the second byte after
  // the header.
  for (std::uint32_t doc : alive) bytes[4 + doc / 8] |= static_cast<std::uint8_t>(1 << (doc % 8));
  return *ReadOnlyBitSet::open(OwnedBytes::from_vec(std::move(bytes)));
}

// Merges into memory. On failure the error is passed on and the incomplete output is dropped, so a
// test sees either a finished file or an error.
io::Result<Bytes> merged(const std::vector<ColumnarReader>& readers, const Required& required,
                         const MergeRowOrder& order) {
  VecWrite out;
  VX_RETURN_IF_ERROR(merge_columnar(readers, required, order, out));
  return std::move(out).into_bytes();
}

// Lists one (name, type) pair per column, so a name that is held by two type categories shows up
// twice.
std::vector<std::pair<std::string, ColumnType>> file_listing(const Bytes& file) {
  std::vector<std::pair<std::string, ColumnType>> out;
  const auto columns = reader_of(file).list_columns();
  EXPECT_TRUE(columns);
  for (const auto& [name, handle] : *columns) out.emplace_back(name, handle.column_type());
  return out;
}

// A segment with one numerical column "n" holding the values, one per row.
Bytes numbers(const std::vector<NumericalValue>& values) {
  ColumnarWriter writer;
  for (std::uint32_t row = 0; row < values.size(); ++row) {
    EXPECT_TRUE(writer.record_numerical(row, "n", values[row]));
  }
  return merged_file_of(writer, static_cast<std::uint32_t>(values.size()));
}

// Both ends are included: i64s(-5, 3) gives nine values. `to` must stay below the largest i64, or
// the loop counter would overflow before the loop could end.
std::vector<NumericalValue> i64s(std::int64_t from, std::int64_t to) {
  std::vector<NumericalValue> out;
  for (std::int64_t v = from; v <= to; ++v) out.push_back(NumericalValue::i64(v));
  return out;
}

// The merged type must hold the values of both inputs. A value of 2^63 does not fit i64 and a
// negative one does not fit u64, so together they leave f64. The third case pins the boundary:
// 2^63 - 1 would still fit i64, yet the merge is expected to pick u64, which holds both
// non-negative inputs.
TEST(MergeColumnar, MergedNumericalTypes) {
  // Kept unsigned so that i64_max + 1 below is exactly 2^63; the same sum in i64 would overflow.
  const std::uint64_t i64_max = std::numeric_limits<std::int64_t>::max();
  std::vector<NumericalValue> small_u64;
  for (std::uint64_t v = 0; v <= 10; ++v) small_u64.push_back(NumericalValue::u64(v));
  struct Case {
    const char* name;
    Bytes a, b;
    ColumnType type;
  };
  const std::vector<Case> cases = {
      {"negative i64 with small u64", numbers(i64s(-5, 3)), numbers(small_u64), ColumnType::kI64},
      {"negative i64 with u64 2^63", numbers(i64s(-5, 3)),
       numbers({NumericalValue::u64(i64_max + 1), NumericalValue::u64(1)}), ColumnType::kF64},
      {"non-negative i64 with u64 2^63 - 1", numbers(i64s(0, 3)),
       numbers({NumericalValue::u64(i64_max), NumericalValue::u64(2)}), ColumnType::kU64},
      {"an f64 input", numbers(i64s(0, 3)), numbers({NumericalValue::f64(0.5)}), ColumnType::kF64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ColumnarReader> readers = {reader_of(c.a), reader_of(c.b)};
    auto out = merged(readers, {}, StackMergeOrder::stack(readers));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(file_listing(*out),
              (std::vector<std::pair<std::string, ColumnType>>{{"n", c.type}}));
  }
}

TEST(MergeColumnar, CategoriesRequiredTypesAndCoercionFailures) {
  ColumnarWriter str_writer, bytes_writer;
  str_writer.record_str(0, "k", "x");
  const std::uint8_t raw[] = {1, 2};
  bytes_writer.record_bytes(0, "k", raw);
  const std::vector<ColumnarReader> kinds = {reader_of(merged_file_of(str_writer, 1)),
                                             reader_of(merged_file_of(bytes_writer, 1))};
  // Strings and bytes are not converted into each other, so both columns named "k" survive side by
  // side, each with a value in one of the two rows.
  auto both = merged(kinds, {}, StackMergeOrder::stack(kinds));
  ASSERT_TRUE(both);
  EXPECT_EQ(file_listing(*both), (std::vector<std::pair<std::string, ColumnType>>{
                                {"k", ColumnType::kBytes}, {"k", ColumnType::kStr}}));

  // A required column that no input holds is written, without values.
  auto required_absent = merged(kinds, {{"r", ColumnType::kU64}}, StackMergeOrder::stack(kinds));
  ASSERT_TRUE(required_absent);
  const ColumnarReader absent_reader = reader_of(*required_absent);
  const auto handles = *absent_reader.read_columns("r");
  ASSERT_EQ(handles.size(), 1u);
  // The output has two rows and "r" has a value in neither, hence an optional column with no
  // values instead of a full one.
  const DynamicColumn r = *handles[0].open();
  EXPECT_EQ(r.column_index().get_cardinality(), Cardinality::kOptional);
  EXPECT_EQ(r.num_vals(), 0u);

  const std::vector<ColumnarReader> floats = {reader_of(numbers({NumericalValue::f64(1.5)}))};
  // The value 1.5 has no i64 form, so the merge has to refuse the required type; rounding it to 1
  // would change data silently.
  auto to_i64 = merged(floats, {{"n", ColumnType::kI64}}, StackMergeOrder::stack(floats));
  ASSERT_FALSE(to_i64);
  EXPECT_EQ(to_i64.error().kind(), io::ErrorKind::kInvalidInput);
  EXPECT_EQ(to_i64.error().message(), "");

  // i64 and u64 both belong to the numerical category, where a name can have just one column. The
  // f64 input could not become i64 either, so checking the message proves that the conflict is
  // reported ahead of the coercion failure.
  auto conflict = merged(floats, {{"n", ColumnType::kI64}, {"n", ColumnType::kU64}},
                         StackMergeOrder::stack(floats));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message(),
            "Required column conflicts with another required column of the same type category.");

  // Two required types under one name are fine when their categories differ, as with a string and
  // a bool. No input holds a bool "k", so that column comes from the requirement alone.
  auto coerce = merged(kinds, {{"k", ColumnType::kStr}, {"k", ColumnType::kBool}},
                       StackMergeOrder::stack(kinds));
  ASSERT_TRUE(coerce);
  ColumnarWriter bool_writer;
  bool_writer.record_bool(0, "k", true);
  const std::vector<ColumnarReader> bools = {reader_of(merged_file_of(bool_writer, 1))};
  EXPECT_TRUE(merged(bools, {{"k", ColumnType::kBool}}, StackMergeOrder::stack(bools)));
}

// Ordinals run from 0 without gaps, so walking them up to num_terms returns the whole dictionary
// in its stored order.
std::vector<std::string> terms(const StrColumn& column) {
  std::vector<std::string> out;
  for (std::uint64_t ord = 0; ord < column.dictionary().num_terms(); ++ord) {
    std::string text;
    EXPECT_TRUE(column.ord_to_str(ord, text));
    out.push_back(text);
  }
  return out;
}

// The named column must be the only one of that name and must hold strings, since get_if is
// dereferenced directly. The result is copied out before the opened column, a temporary, is
// destroyed at the end of the return statement.
StrColumn str_column(const Bytes& file, std::string_view name) {
  const ColumnarReader reader = reader_of(file);
  const auto handles = *reader.read_columns(name);
  EXPECT_EQ(handles.size(), 1u);
  return *handles[0].open()->get_if<StrColumn>();
}

// An inner vector holds the values of one row: an empty one makes a row without a value that still
// counts as a row, and a longer one makes the column multivalued.
Bytes strings(const std::vector<std::vector<std::string>>& rows) {
  ColumnarWriter writer;
  for (std::uint32_t row = 0; row < rows.size(); ++row) {
    for (const std::string& value : rows[row]) writer.record_str(row, "s", value);
  }
  return merged_file_of(writer, static_cast<std::uint32_t>(rows.size()));
}

// Each input numbers its terms on its own, so a merged file needs both a joint dictionary and
// rewritten ordinals. In the first input b is 0 and d is 1, in the second a is 0 and b is 1;
// jointly a, b and d become 0, 1 and 2. The stacked rows b, d, a, b therefore read 1, 2, 0, 1.
TEST(MergeColumnar, DictionariesAreRemapped) {
  const std::vector<ColumnarReader> readers = {reader_of(strings({{"b"}, {"d"}})),
                                               reader_of(strings({{"a"}, {"b"}}))};
  auto stacked = merged(readers, {}, StackMergeOrder::stack(readers));
  ASSERT_TRUE(stacked);
  const StrColumn column = str_column(*stacked, "s");
  EXPECT_EQ(terms(column), (std::vector<std::string>{"a", "b", "d"}));
  std::vector<std::uint64_t> ords;
  // term_ords appends to its output, so one vector gathers the ordinals of all rows. For the same
  // reason it is cleared before it is used again below.
  for (std::uint32_t doc = 0; doc < 4; ++doc) column.term_ords(doc, ords);
  EXPECT_EQ(ords, (std::vector<std::uint64_t>{1, 2, 0, 1}));

  // Both segments have deletes; every document using b is gone.
  const std::vector<ColumnarReader> shared = {reader_of(strings({{"a"}, {"b"}, {"a", "b"}})),
                                              reader_of(strings({{"b"}, {"a"}}))};
  ShuffleMergeOrder shuffle;
  // The position in this list is the new row, and each pair names the input and the row within it.
  // New row 0 is row 0 of the first input and new row 1 is row 1 of the second, both holding "a".
  // The alive sets must keep exactly the rows listed here.
  shuffle.new_row_id_to_old_row_id = {{0, 0}, {1, 1}};
  shuffle.alive_bitsets = {alive_set(3, {0}), alive_set(2, {1})};
  auto shuffled = merged(shared, {}, shuffle);
  ASSERT_TRUE(shuffled);
  const StrColumn only_a = str_column(*shuffled, "s");
  EXPECT_EQ(terms(only_a), (std::vector<std::string>{"a"}));
  ords.clear();
  for (std::uint32_t doc = 0; doc < 2; ++doc) only_a.term_ords(doc, ords);
  EXPECT_EQ(ords, (std::vector<std::uint64_t>{0, 0}));
  // The first input has a row with two values, but that row is deleted. The cardinality must
  // follow the surviving rows, which have one value each.
  EXPECT_EQ(only_a.term_ord_column().get_cardinality(), Cardinality::kFull);
}

// The largest u64 next to negative numbers would force f64, but its segment has no surviving row,
// so its column must not take part in the type decision. This differs from a partly deleted
// segment, whose column still counts with its full bounds.
TEST(MergeColumnar, ADeletedOnlySegmentDoesNotWidenTheType) {
  const std::vector<ColumnarReader> readers = {
      reader_of(numbers(i64s(-3, -1))),
      reader_of(numbers({NumericalValue::u64(std::numeric_limits<std::uint64_t>::max())}))};
  ShuffleMergeOrder shuffle;
  shuffle.new_row_id_to_old_row_id = {{0, 0}, {0, 1}, {0, 2}};
  // nullopt means that the whole segment is alive; the second set covers one row and leaves it
  // dead.
  shuffle.alive_bitsets = {std::nullopt, alive_set(1, {})};
  auto out = merged(readers, {}, shuffle);
  ASSERT_TRUE(out);
  EXPECT_EQ(file_listing(*out),
            (std::vector<std::pair<std::string, ColumnType>>{{"n", ColumnType::kI64}}));
}

// The single input has three rows, 0 to 2, and each order breaks one rule about it. The merge must
// check an order before using it as an index; otherwise {0, 3} would read one row past the end and
// {1, 0} would look up an input that does not exist.
TEST(MergeColumnar, InconsistentOrdersAreRefused) {
  const std::vector<ColumnarReader> readers = {reader_of(numbers(i64s(0, 2)))};
  struct Case {
    const char* name;
    MergeRowOrder order;
  };
  ShuffleMergeOrder outside;
  outside.new_row_id_to_old_row_id = {{0, 3}};
  outside.alive_bitsets = {std::nullopt};
  ShuffleMergeOrder no_segment;
  no_segment.new_row_id_to_old_row_id = {{1, 0}};
  no_segment.alive_bitsets = {std::nullopt};
  ShuffleMergeOrder bitsets;
  bitsets.alive_bitsets = {std::nullopt, std::nullopt};
  ShuffleMergeOrder short_bitset;
  // The row list stays empty, so the size of the alive set, 2 against 3 rows, is the one thing
  // wrong here.
  short_bitset.alive_bitsets = {alive_set(2, {0, 1})};
  const std::vector<Case> cases = {
      {"a row past its segment", outside},
      {"a segment past the inputs", no_segment},
      {"more alive sets than segments", bitsets},
      {"an alive set of another size", short_bitset},
      {"a stacked order of other sizes", StackMergeOrder::stack_num_docs({2})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = merged(readers, {}, c.order);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), io::ErrorKind::kInvalidData);
  }
}

// A dictionary whose only block claims more bytes than the dictionary holds, as if cut inside
// the block: the file opens, and the damage shows when the dictionary is walked.
TEST(MergeColumnar, CutDictionariesFailThroughTheStreamStatus) {
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < 50; ++i) rows.push_back({fmt::format("key-{:03}", i)});
  Bytes file = strings(rows);
  const ColumnarReader good = reader_of(file);
  const DynamicColumnHandle handle = good.read_columns("s")->front();
  // The range start of the handle's slice is used as an offset into the whole file, which locates
  // the column's dictionary without parsing the footer.
  const std::size_t column_start = handle.file_slice().range().start;
  // Overwriting one byte in place keeps the file length and all offsets as they were, which is why
  // the file can still be opened below.
  file[column_start + 1] = 0x10;
  const std::vector<ColumnarReader> damaged = {reader_of(file)};
  auto out = merged(damaged, {}, StackMergeOrder::stack(damaged));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), io::ErrorKind::kInvalidData);

  // A column dictionary cut inside its block: the listing fails instead of ending early.
  ColumnarWriter writer;
  for (int i = 0; i < 40; ++i) writer.record_bool(0, fmt::format("column-{:03}", i), true);
  Bytes many = merged_file_of(writer, 1);
  const ColumnarReader intact = reader_of(many);
  // The column data lies at the start of the file with the column dictionary right behind it, so
  // the length of the data is also the offset of the dictionary.
  const std::size_t dictionary_start = intact.column_data().len();
  many[dictionary_start + 1] = 0x10;
  auto cut = ColumnarReader::open(OwnedBytes::from_vec(many));
  // Opening does not walk the column dictionary, so it has to succeed; the damage must come out of
  // list_columns as an error and not as a shorter list.
  ASSERT_TRUE(cut);
  auto listed = cut->list_columns();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), io::ErrorKind::kInvalidData);
}

// ---- Property: merging equals writing the surviving rows directly ----

struct Value {
  // Selects the member that counts: number for the three numerical types, text for both strings
  // and bytes, and ip, flag or nanos for the others.
  ColumnType type;
  NumericalValue number;
  std::string text;
  Ipv6Addr ip;
  bool flag = false;
  std::int64_t nanos = 0;
};

// One value of one row. Several cells of a row may name the same column, which makes that column
// multivalued, with the values in cell order.
struct Cell {
  std::string column;
  Value value;
};

using Segment = std::vector<std::vector<Cell>>;  // rows of cells

// The value as a number of `type`, converted as the merge converts columns.
NumericalValue as_type(const NumericalValue& v, ColumnType type) {
  const bool is_f64 = v.numerical_type() == NumericalType::kF64;
  switch (type) {
    case ColumnType::kI64: return NumericalValue::i64(v.as_i64());
    case ColumnType::kU64: return NumericalValue::u64(v.as_u64());
    default: break;
  }
  // Integers are cast to double, which rounds beyond 2^53: 2^53 + 1 becomes 2^53. The merge has to
  // round the same way for the files to match.
  if (is_f64) return v;
  return NumericalValue::f64(v.numerical_type() == NumericalType::kI64 ? static_cast<double>(v.as_i64())
                                                                       : static_cast<double>(v.as_u64()));
}

// Writes one cell through the writer call for its type. number_type, when set, converts numerical
// cells alone. The function returns void because ASSERT_TRUE needs that; a failed assertion leaves
// this function and not the calling test.
void record(ColumnarWriter& writer, std::uint32_t row, const Cell& cell,
            std::optional<ColumnType> number_type) {
  const Value& v = cell.value;
  switch (v.type) {
    case ColumnType::kI64:
    case ColumnType::kU64:
    case ColumnType::kF64:
      ASSERT_TRUE(writer.record_numerical(row, cell.column,
                                          number_type ? as_type(v.number, *number_type) : v.number));
      break;
    case ColumnType::kBytes:
      writer.record_bytes(row, cell.column,
                          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(v.text.data()),
                                                        v.text.size()));
      break;
    case ColumnType::kStr: writer.record_str(row, cell.column, v.text); break;
    case ColumnType::kBool: writer.record_bool(row, cell.column, v.flag); break;
    case ColumnType::kIpAddr: writer.record_ip_addr(row, cell.column, v.ip); break;
    case ColumnType::kDateTime:
      writer.record_datetime(row, cell.column, DateTime::from_timestamp_nanos(v.nanos));
      break;
  }
}

// Draws 0 to 39 rows, so empty segments occur too. Five column specs are drawn first and then
// applied to each row.
Segment random_segment(std::mt19937_64& rng) {
  const std::uint32_t num_docs = rng() % 40;
  Segment segment(num_docs);
  // Per column: how often a row has a value, and whether rows take several.
  struct Spec {
    std::string name;
    ColumnType type;
    double density;
    bool multi;
  };
  const std::vector<ColumnType> types = {ColumnType::kI64, ColumnType::kU64, ColumnType::kF64,
                                         ColumnType::kBytes, ColumnType::kStr, ColumnType::kBool,
                                         ColumnType::kIpAddr, ColumnType::kDateTime};
  std::vector<Spec> specs;
  for (int c = 0; c < 5; ++c) {
    const ColumnType type = types[rng() % types.size()];
    // Same-named numbers of several kinds across segments exercise the type decision.
    const std::string name = type <= ColumnType::kF64 ? "num" : fmt::format("c{}", to_code(type));
    // The density is 0, 0.25, 0.5, 0.75 or 1, which yields absent, optional and full columns. A
    // braced list is evaluated from left to right, so the draws happen in a fixed order and a seed
    // gives the same specs again.
    specs.push_back({name, type, (rng() % 5) / 4.0, rng() % 3 == 0});
  }
  for (auto& row : segment) {
    for (const Spec& spec : specs) {
      std::bernoulli_distribution has(spec.density);
      const int count = has(rng) ? (spec.multi ? 1 + static_cast<int>(rng() % 3) : 1) : 0;
      for (int i = 0; i < count; ++i) {
        Value v{spec.type, {}, {}, {}, false, 0};
        switch (spec.type) {
          // The cast comes before the subtraction: a draw of 40 gives -60, where unsigned
          // arithmetic would wrap to a huge number. The range is -100 to 99.
          case ColumnType::kI64: v.number = NumericalValue::i64(static_cast<std::int64_t>(rng() % 200) - 100); break;
          case ColumnType::kU64:
            // About a quarter of the values span all 64 bits, and half of those exceed i64, which
            // pushes merges towards u64 or f64.
            v.number = NumericalValue::u64(rng() % 4 == 0 ? rng() : rng() % 1000);
            break;
          // Eighths are exact in binary, so no rounding enters the data; some of the values are
          // whole numbers.
          case ColumnType::kF64: v.number = NumericalValue::f64(static_cast<double>(rng() % 1000) / 8); break;
          case ColumnType::kBytes:
          // Just twelve texts exist, so segments share terms and the merged dictionaries have
          // duplicates to join.
          case ColumnType::kStr: v.text = fmt::format("t{}", rng() % 12); break;
          case ColumnType::kBool: v.flag = rng() % 2 == 0; break;
          case ColumnType::kIpAddr:
            v.ip = Ipv6Addr::from_ipv4_mapped(10, 0, static_cast<std::uint8_t>(rng() % 3),
                                              static_cast<std::uint8_t>(rng() % 256));
            break;
          // Runs from -2500 to 2499, so times before the epoch are covered as well.
          case ColumnType::kDateTime: v.nanos = static_cast<std::int64_t>(rng() % 5000) - 2500; break;
        }
        row.push_back({spec.name, v});
      }
    }
  }
  return segment;
}

// Writes the rows in the given order; a row's position becomes its row id. The rows are held by
// pointer, so the segments must outlive the call.
Bytes write_rows(const std::vector<const std::vector<Cell>*>& rows,
                 std::optional<ColumnType> number_type = std::nullopt) {
  ColumnarWriter writer;
  if (number_type) {
    // The type is declared before the first value, so the writer does not settle on a type from
    // the values it is given.
    EXPECT_TRUE(writer.record_column_type("num", *number_type, false));
  }
  for (std::uint32_t row = 0; row < rows.size(); ++row) {
    for (const Cell& cell : *rows[row]) record(writer, row, cell, number_type);
  }
  return merged_file_of(writer, static_cast<std::uint32_t>(rows.size()));
}

// Each round builds one to four random segments, merges their files, writes the surviving rows
// straight through a writer and compares the two files. One generator serves all rounds, so
// repeating a failing round means starting from the same seed and running the rounds before it.
TEST(MergeColumnar, MergedFilesEqualFilesOfTheSurvivingRows) {
  const std::uint64_t seed = testing_support::test_seed();
  std::mt19937_64 rng(seed);
  const std::size_t rounds = testing_support::sweep_size(150, 3000);
  for (std::size_t round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    const std::size_t num_segments = 1 + rng() % 4;
    std::vector<Segment> segments;
    std::vector<Bytes> files;
    std::vector<ColumnarReader> readers;
    for (std::size_t s = 0; s < num_segments; ++s) {
      segments.push_back(random_segment(rng));
      std::vector<const std::vector<Cell>*> rows;
      for (const auto& row : segments.back()) rows.push_back(&row);
      files.push_back(write_rows(rows));
    }
    for (const Bytes& file : files) readers.push_back(reader_of(file));
    const bool with_deletes = rng() % 2 == 0;
    // Points at the surviving rows in output order. It is filled after all segments are in place,
    // so no later push_back can invalidate a pointer.
    std::vector<const std::vector<Cell>*> live;
    std::optional<MergeRowOrder> order;
    if (!with_deletes) {
      for (const Segment& segment : segments) {
        for (const auto& row : segment) live.push_back(&row);
      }
      order.emplace(StackMergeOrder::stack(readers));
    } else {
      // Every segment adds exactly one entry to alive_bitsets, even when it is empty or fully
      // alive, because the entries are matched to the readers by position.
      ShuffleMergeOrder shuffle;
      for (std::uint32_t s = 0; s < num_segments; ++s) {
        const auto num_docs = static_cast<std::uint32_t>(segments[s].size());
        if (rng() % 3 == 0) {
          shuffle.alive_bitsets.push_back(std::nullopt);
          for (std::uint32_t doc = 0; doc < num_docs; ++doc) {
            shuffle.new_row_id_to_old_row_id.push_back({s, doc});
            live.push_back(&segments[s][doc]);
          }
          continue;
        }
        std::vector<std::uint32_t> alive;
        for (std::uint32_t doc = 0; doc < num_docs; ++doc) {
          if (rng() % 10 < 7) {
            alive.push_back(doc);
            // The mapping and live grow in the same step, so entry i of both names the same row;
            // the direct file depends on that.
            shuffle.new_row_id_to_old_row_id.push_back({s, doc});
            live.push_back(&segments[s][doc]);
          }
        }
        shuffle.alive_bitsets.push_back(alive_set(num_docs, alive));
      }
      order.emplace(std::move(shuffle));
    }
    auto out = merged(readers, {}, *order);
    ASSERT_TRUE(out) << out.error().message();
    // The merged numerical type comes from each input column's bounds, deleted rows included,
    // so the direct file declares it instead of inferring it from the surviving rows.
    std::optional<ColumnType> merged_number_type;
    // The numerical types share one category, so "num" is listed at most once. Without it the type
    // stays unset and the direct file declares nothing.
    for (const auto& [name, type] : file_listing(*out)) {
      if (name == "num") merged_number_type = type;
    }
    const Bytes direct = write_rows(live, merged_number_type);
    // Whole files are compared, so the merge must also match the writer in column order,
    // cardinality, dictionaries and encoding, beyond merely keeping the values.
    ASSERT_EQ(*out, direct) << "seed " << seed;
  }
}

}  // namespace
}  // namespace quarnel::columnar
