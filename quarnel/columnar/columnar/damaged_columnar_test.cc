// Damaged column files: a corpus of mutations of valid files of every column type and
// cardinality (every byte changed, columns cut short, trailing lengths and versions changed)
// opens or fails with an error, and every read of what opens stays inside the bytes (run under
// make test-asan). A seeded sample runs by default, every mutation under VORBIX_TEXT_STRESS=1.
#include <random>

#include <gtest/gtest.h>

#include "quarnel/columnar/columnar/columnar_reader.h"
#include "quarnel/columnar/columnar/columnar_writer.h"
#include "quarnel/columnar/columnar/merge.h"
#include "quarnel/columnar/dynamic_column/dynamic_column.h"
#include "quarnel/columnar/stress_test_support.h"

namespace quarnel::columnar {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Changed bytes can make a small file claim a huge number of documents or values. These caps keep
// the loops below from running for as long as the file claims.
constexpr std::uint32_t kMaxDocsRead = 3000;
constexpr std::uint32_t kMaxValsRead = 20000;

Bytes file_of(ColumnarWriter& writer, std::uint32_t num_docs) {
  VecWrite out;
  EXPECT_TRUE(writer.serialize(num_docs, out));
  return std::move(out).into_bytes();
}

// Rows 0..n with columns of every type; `present(row)` values per row.
Bytes every_type(std::uint32_t num_docs, std::uint64_t seed, int max_per_row) {
  // The generator is seeded by the caller, so a corpus file is the same on each run and a failing
  // mutation can be found again.
  std::mt19937_64 rng(seed);
  ColumnarWriter writer;
  for (std::uint32_t row = 0; row < num_docs; ++row) {
    // With one value per row, about one row in eight stays empty, though row 0 always has a value
    // so that no column is empty. Otherwise a row has 0 to `max_per_row` values; 3 gives 0, 1, 2
    // or 3.
    const int count = max_per_row == 1 ? (rng() % 8 != 0 || row == 0 ? 1 : 0)
                                       : static_cast<int>(rng() % (max_per_row + 1));
    for (int i = 0; i < count; ++i) {
      // The row is cast before the arithmetic so that early rows go negative: row 0 gives -700 and
      // row 599 gives 1097, so the 600-row file spans zero.
      EXPECT_TRUE(writer.record_numerical(row, "i", NumericalValue::i64(static_cast<std::int64_t>(row) * 3 - 700 + i)));
      EXPECT_TRUE(writer.record_numerical(row, "u", NumericalValue::u64(rng() % 100000)));
      EXPECT_TRUE(writer.record_numerical(row, "f", NumericalValue::f64(row * 0.5)));
      writer.record_bool(row, "b", rng() % 2 == 0);
      writer.record_datetime(row, "d", DateTime::from_timestamp_secs(row));
      writer.record_ip_addr(row, "ip", Ipv6Addr::from_ipv4_mapped(10, 1, static_cast<std::uint8_t>(rng() % 4),
                                                                  static_cast<std::uint8_t>(rng() % 200)));
      writer.record_str(row, "s", fmt::format("word{}", rng() % 40));
      const std::uint8_t raw[] = {static_cast<std::uint8_t>(rng() % 7)};
      writer.record_bytes(row, "r", raw);
    }
  }
  return file_of(writer, num_docs);
}

// A column with a dense optional block (6,000 of 7,000 rows present).
Bytes dense_optional() {
  ColumnarWriter writer;
  for (std::uint32_t row = 0; row < 7000; ++row) {
    // Leaves out one row in seven, which keeps 6 * 1000 of the 7000 rows.
    if (row % 7 != 3) {
      EXPECT_TRUE(writer.record_numerical(row, "n", NumericalValue::u64(row % 13)));
    }
  }
  return file_of(writer, 7000);
}

template <typename T>
void exercise_column(const Column<T>& column) {
  const std::uint32_t num_docs = std::min(column.num_docs(), kMaxDocsRead);
  std::vector<T> values;
  // Goes two documents past the count, so that reads beyond the last document are exercised too
  // whenever the cap does not apply.
  for (std::uint32_t doc = 0; doc < num_docs + 2; ++doc) {
    column.values_for_doc(doc, values);
    // `values_for_doc` appends, so the buffer is emptied when it grows large; otherwise damaged
    // offsets that repeat long ranges would keep adding to it.
    if (values.size() > kMaxValsRead) values.clear();
  }
  const ColumnValues<T>& all = *column.values();
  // The minimum and maximum are used only when there are values. The upper limit skips the full
  // walk for columns that claim more than the cap.
  if (all.num_vals() > 0 && all.num_vals() <= kMaxValsRead) {
    ColumnValuesIter<T> it = all.iter();
    while (it.next()) {
    }
    std::vector<std::uint32_t> docs;
    // The first query spans the whole value range and all documents read; the second asks for the
    // maximum alone over the upper half of the documents, a narrow range that starts in
    // mid-column.
    column.get_docids_for_value_range({all.min_value(), all.max_value()}, {0, num_docs}, docs);
    column.get_docids_for_value_range({all.max_value(), all.max_value()}, {num_docs / 2, num_docs}, docs);
  }
}

void exercise_dynamic(const DynamicColumn& column) {
  std::visit(
      [](const auto& typed) {
        using C = std::decay_t<decltype(typed)>;
        if constexpr (std::is_same_v<C, BytesColumn> || std::is_same_v<C, StrColumn>) {
          // The declared return type makes the lambda hand out a reference, so a string column's
          // inner bytes column is used in place.
          const BytesColumn& bytes = [&]() -> const BytesColumn& {
            if constexpr (std::is_same_v<C, StrColumn>) {
              return typed.bytes_column();
            } else {
              return typed;
            }
          }();
          exercise_column(bytes.term_ord_column());
          std::vector<std::uint8_t> key;
          // The first 100 terms are looked up one by one by ordinal, and the stream below then
          // walks the dictionary from its start, which is a different read path.
          for (std::uint64_t ord = 0; ord < std::min<std::uint64_t>(bytes.num_terms(), 100); ++ord) {
            (void)bytes.ord_to_bytes(ord, key);
          }
          auto stream = bytes.dictionary().stream();
          if (stream) {
            while (stream->advance()) {
            }
          }
        } else {
          exercise_column(typed);
        }
      },
      column.value());
}

// Opens everything the bytes allow and reads it all; true when the file and every column open.
bool exercise_file(const Bytes& bytes) {
  auto reader = ColumnarReader::open(OwnedBytes::from_vec(bytes));
  if (!reader) return false;
  auto columns = reader->list_columns();
  if (!columns) return false;
  bool all_open = true;
  std::size_t total_vals = 0;
  for (const auto& [name, handle] : *columns) {
    (void)reader->read_columns(name);
    auto column = handle.open();
    if (column) {
      exercise_dynamic(*column);
      total_vals += column->num_vals();
    } else {
      all_open = false;
    }
    // Tried even when the normal open failed, because lenient opening may accept bytes that the
    // typed open refuses.
    auto lenient = handle.open_u64_lenient();
    if (lenient) exercise_column(*lenient);
  }
  // Merging walks every document and value, so files that claim more than the caps are only read.
  // `total_vals` counts the columns that opened.
  if (reader->num_docs() <= kMaxDocsRead && total_vals <= kMaxValsRead) {
    const std::vector<ColumnarReader> inputs = {*reader, *reader};
    VecWrite out;
    (void)merge_columnar(inputs, {}, StackMergeOrder::stack(inputs), out);
    ShuffleMergeOrder shuffle;
    // Takes the even rows of the second input and none of the first, so the merge has to handle an
    // input that adds no row.
    for (std::uint32_t doc = 0; doc < reader->num_docs(); doc += 2) {
      shuffle.new_row_id_to_old_row_id.push_back({1, doc});
    }
    // One entry for each input is required, and an empty entry means that all its rows are alive.
    shuffle.alive_bitsets.resize(2);
    VecWrite shuffled;
    (void)merge_columnar(inputs, {}, shuffle, shuffled);
  }
  // Only the opening of columns decides the result; a merge may fail with an error without
  // changing it.
  return all_open;
}

struct Corpus {
  const char* name;
  Bytes file;
};

// The first and third entries both skip about one row in eight and differ mainly in size, 600 rows
// against 40. The fixed seeds make each call build the same files.
std::vector<Corpus> corpus() {
  return {{"full", every_type(600, 1, 1)},
          {"multivalued", every_type(300, 2, 3)},
          {"sparse", every_type(40, 3, 1)},
          {"dense optional", dense_optional()}};
}

// The baseline for the tests below: if the undamaged files did not open, the mutations would stop
// at the first error and exercise little of the reader.
TEST(DamagedColumnar, ValidFilesOpenCompletely) {
  for (const Corpus& c : corpus()) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(exercise_file(c.file));
  }
}

TEST(DamagedColumnar, EveryByteChanged) {
  const std::uint64_t seed = testing_support::test_seed();
  std::mt19937_64 rng(seed);
  const bool full = testing_support::full_stress();
  for (const Corpus& c : corpus()) {
    SCOPED_TRACE(c.name);
    // The sample changes 120 positions in each file, with four changes at each.
    const std::size_t samples = full ? c.file.size() : 120;
    for (std::size_t i = 0; i < samples; ++i) {
      const std::size_t at = full ? i : rng() % c.file.size();
      // All bits cleared, all bits set, the lowest bit flipped and the highest bit flipped:
      // extremes for lengths and counts, plus off-by-one and sign-like changes. A byte that is
      // already 0x00 or 0xFF leaves one of the four files unchanged.
      for (std::uint8_t change : {std::uint8_t{0x00}, std::uint8_t{0xFF}, std::uint8_t(c.file[at] ^ 0x01),
                                  std::uint8_t(c.file[at] ^ 0x80)}) {
        Bytes damaged = c.file;
        damaged[at] = change;
        // The result is ignored because either outcome is allowed; the test fails only through a
        // crash, an escaping exception or a sanitizer report.
        exercise_file(damaged);
      }
    }
  }
}

TEST(DamagedColumnar, ColumnsCutShortAndLengthsChanged) {
  const std::uint64_t seed = testing_support::test_seed();
  std::mt19937_64 rng(seed);
  const bool full = testing_support::full_stress();
  for (const Corpus& c : corpus()) {
    SCOPED_TRACE(c.name);
    const ColumnarReader reader = *ColumnarReader::open(OwnedBytes::from_vec(c.file));
    const auto columns = *reader.list_columns();
    for (const auto& [name, handle] : columns) {
      const OwnedBytes bytes = *handle.file_slice().read_bytes();
      const Bytes column(bytes.as_slice().begin(), bytes.as_slice().end());
      auto open_bytes = [&](const Bytes& mutated, Version version) {
        // Builds the handle directly over the column's bytes, so the damage reaches the column
        // decoder without first having to pass the checks made when a whole file is opened.
        const DynamicColumnHandle damaged(FileSlice::from(mutated), handle.column_type(), version);
        auto opened = damaged.open();
        if (opened) exercise_dynamic(*opened);
        auto lenient = damaged.open_u64_lenient();
        if (lenient) exercise_column(*lenient);
      };
      // Cut short, from either end.
      const std::size_t cuts = full ? column.size() : 40;
      for (std::size_t i = 0; i < cuts; ++i) {
        // The length stays below the full size, down to 0. The first cut loses the trailing
        // length, while the second keeps it but drops the bytes it describes.
        const std::size_t len = full ? i : rng() % column.size();
        open_bytes(Bytes(column.begin(), column.begin() + static_cast<std::ptrdiff_t>(len)), Version::kV2);
        open_bytes(Bytes(column.end() - static_cast<std::ptrdiff_t>(len), column.end()), Version::kV2);
      }
      // The trailing length, and the trailing length of the inner column of a dictionary.
      for (int i = 0; i < (full ? 400 : 40); ++i) {
        Bytes mutated = column;
        // The first eight lengths run from size - 8 to size - 1, around the true body size of size
        // - 4: a column of 100 bytes tries 92 to 99. The others are random, up to 15 bytes past
        // the end.
        const std::uint32_t len = i < 8 ? static_cast<std::uint32_t>(column.size() - 4 + i - 4)
                                        : static_cast<std::uint32_t>(rng() % (column.size() + 16));
        // Overwrites the last four bytes in little-endian order, the layout of the trailing
        // length.
        for (int b = 0; b < 4; ++b) mutated[mutated.size() - 4 + b] = static_cast<std::uint8_t>(len >> (8 * b));
        open_bytes(mutated, Version::kV2);
      }
      // Both versions read the same bytes (multivalued indexes differ between them).
      open_bytes(column, Version::kV1);
    }
  }
}

}  // namespace
}  // namespace quarnel::columnar
