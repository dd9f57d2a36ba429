// Fuzz target of the column store's readers. Input: a mode byte, a range scan's parameters
// (u32 rows A and B, whose values bound the value range, min and max for a row past the
// values; u32 first and end document of the selection), then the file. Mode bit 0: the payload
// is a body and a valid footer is appended; either way the footer check comes first. Mode bit
// 1 clear: the body is a whole column file; it is opened, listed, and every column is opened
// both by its type and as u64 values. Mode bit 1 set: the body is the bytes of one column of
// type (mode >> 2) % 8, opened directly (bit 5: as format version 1). Mode bit 6 set: the body
// is also opened as a delete file. Every opened column is read through its document-to-row
// lookups, its values, a range scan of the selection (checked against the documents' values
// when the column's rows are laid out as its index promises) and its term lookups; u64 and IP
// columns are also walked as a range query's doc set, advancing and seeking. Nothing may read
// outside the input. Single-threaded.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "quarnel/columnar/columnar/columnar_reader.h"
#include "quarnel/columnar/dynamic_column/dynamic_column.h"
#include "quarnel/src/core/read_only_bit_set.h"
#include "quarnel/src/directory/footer.h"
#include "quarnel/src/query/range_doc_set.h"

namespace {

using namespace quarnel::columnar;

// Damaged bytes may announce very many documents or values; reads stop after these.
constexpr std::uint32_t kMaxDocs = 4096;
constexpr std::uint32_t kMaxVals = 65536;

// The range scan of one input, applied to every column it opens.
struct ScanParams {
  std::uint32_t row_a = 0;
  std::uint32_t row_b = 0;
  std::uint32_t doc_from = 0;
  std::uint32_t doc_end = 0;
};
ScanParams g_scan;

template <typename T>
bool is_nan(const T& value) {
  if constexpr (std::is_floating_point_v<T>) {
    return value != value;
  } else {
    return false;
  }
}

// Whether the column is laid out as a sound writer lays it out: the documents' rows tile the
// values in order, and every value lies within the column's minimum and maximum. Only then
// must a range scan (which may take a range covering both bounds as all rows) and the
// per-document values answer alike.
template <typename T>
bool is_sound(const Column<T>& column) {
  // Two decodings are lossy on damaged values: a bool is read back as "stored u64 != 0" (a
  // stored 2 reads as true but lies outside the stored range of true), and an IP address code
  // outside the compact space is clamped into it. Scans work on the stored codes, so for these
  // the column's u64 view, checked as well, stands in.
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, quarnel::Ipv6Addr>) return false;
  std::uint32_t next = 0;
  for (std::uint32_t doc = 0; doc < column.num_docs(); ++doc) {
    const RowRange rows = column.index().value_row_ids(doc);
    if (rows.end < rows.start) return false;
    if (rows.is_empty()) continue;
    if (rows.start != next) return false;
    next = rows.end;
  }
  const ColumnValues<T>& values = *column.values();
  if (next != values.num_vals()) return false;
  const T min = values.min_value();
  const T max = values.max_value();
  for (std::uint32_t row = 0; row < values.num_vals(); ++row) {
    const T value = values.get_val(row);
    if (is_nan(value) || value < min || max < value) return false;
  }
  return true;
}

// Whether the index translates the selection into the rows its per-document lookups give.
// A damaged index may answer the two from different parts of its bytes; the scan works on the
// translated rows, so on such an index it need not agree with the documents' values.
template <typename T>
bool selection_rows_agree(const Column<T>& column, RowRange selection) {
  std::optional<RowRange> rows;
  for (std::uint32_t doc = selection.start; doc < selection.end; ++doc) {
    const RowRange r = column.index().value_row_ids(doc);
    if (r.is_empty()) continue;
    if (!rows) rows = r;
    rows->end = r.end;
  }
  const RowRange translated = column.index().docid_range_to_rowids(selection);
  if (!rows) return translated.is_empty();
  return translated == *rows;
}

template <typename T>
void range_scan(const Column<T>& column) {
  const ColumnValues<T>& values = *column.values();
  const std::uint32_t num_vals = values.num_vals();
  const T lo = g_scan.row_a < num_vals ? values.get_val(g_scan.row_a) : values.min_value();
  const T hi = g_scan.row_b < num_vals ? values.get_val(g_scan.row_b) : values.max_value();
  const std::uint32_t num_docs = column.num_docs();
  const RowRange selection{std::min(g_scan.doc_from, num_docs), std::min(g_scan.doc_end, num_docs)};
  std::vector<std::uint32_t> docs;
  column.get_docids_for_value_range({lo, hi}, selection, docs);
  VORBIX_FUZZ_CHECK(std::adjacent_find(docs.begin(), docs.end(), std::greater_equal<>()) == docs.end());
  for (std::uint32_t doc : docs) VORBIX_FUZZ_CHECK(doc >= selection.start && doc < selection.end);
  if (num_docs > kMaxDocs || num_vals > kMaxVals || is_nan(lo) || is_nan(hi)) return;
  if (!is_sound(column) || !selection_rows_agree(column, selection)) return;
  std::vector<std::uint32_t> expected;
  std::vector<T> out;
  for (std::uint32_t doc = selection.start; doc < selection.end; ++doc) {
    out.clear();
    column.values_for_doc(doc, out);
    if (std::any_of(out.begin(), out.end(), [](const T& v) { return is_nan(v); })) return;
    if (std::any_of(out.begin(), out.end(), [&](const T& v) { return !(v < lo) && !(hi < v); })) {
      expected.push_back(doc);
    }
  }
  // Every document found holds a value in the range. The converse is not asked: a damaged
  // bit-packed code past the column's amplitude decodes, by wrapping, to a value inside the
  // range while the scan, which works on codes, rightly passes it by.
  VORBIX_FUZZ_CHECK(std::includes(expected.begin(), expected.end(), docs.begin(), docs.end()));
}

// The range query's doc set over the whole column, advancing and seeking to the selection's
// first document. On a sound column, advancing yields what one scan of all documents finds,
// and the seek lands on the first of them there.
template <typename T>
void range_doc_set(const Column<T>& column) {
  if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, quarnel::Ipv6Addr>) {
    const ColumnValues<T>& values = *column.values();
    const std::uint32_t num_docs = column.num_docs();
    if (num_docs > kMaxDocs || values.num_vals() == 0) return;
    const std::uint32_t num_vals = values.num_vals();
    const T lo = g_scan.row_a < num_vals ? values.get_val(g_scan.row_a) : values.min_value();
    const T hi = g_scan.row_b < num_vals ? values.get_val(g_scan.row_b) : values.max_value();
    std::vector<std::uint32_t> all;
    column.get_docids_for_value_range({lo, hi}, {0, num_docs}, all);
    quarnel::RangeDocSet<T> walked({lo, hi}, column);
    std::vector<std::uint32_t> seen;
    for (quarnel::DocId doc = walked.doc(); doc != quarnel::DOC_TERMINATED && seen.size() <= all.size();
         doc = walked.advance()) {
      seen.push_back(doc);
    }
    quarnel::RangeDocSet<T> sought({lo, hi}, column);
    const quarnel::DocId target = std::min(g_scan.doc_from, num_docs);
    const quarnel::DocId landed = sought.seek(target);
    if (!is_sound(column)) return;
    VORBIX_FUZZ_CHECK(seen == all);
    const auto first = std::lower_bound(all.begin(), all.end(), target);
    VORBIX_FUZZ_CHECK(landed == (first == all.end() ? quarnel::DOC_TERMINATED : *first));
  }
}

template <typename T>
void read_column(const Column<T>& column) {
  const std::uint32_t num_docs = std::min(column.num_docs(), kMaxDocs);
  const ColumnValues<T>& values = *column.values();
  std::vector<T> out;
  std::uint64_t read = 0;
  for (std::uint32_t doc = 0; doc < num_docs + 1 && read < kMaxVals; ++doc) {
    // Damaged start offsets may point past the values; the column's own reads stop at them.
    const RowRange rows = column.value_rows(doc);
    if (!rows.is_empty()) VORBIX_FUZZ_CHECK(rows.end <= values.num_vals());
    read += rows.len() + 1;
    if (read <= kMaxVals) column.values_for_doc(doc, out);
    out.clear();
  }
  if (values.num_vals() == 0 || values.num_vals() > kMaxVals) return;
  range_scan(column);
  range_doc_set(column);
}

const BytesColumn& bytes_of(const BytesColumn& column) { return column; }
const BytesColumn& bytes_of(const StrColumn& column) { return column.bytes_column(); }

void read_terms(const BytesColumn& column) {
  read_column(column.term_ord_column());
  std::vector<std::uint64_t> ords;
  const std::uint32_t num_docs = std::min(column.num_docs(), kMaxDocs);
  for (std::uint32_t doc = 0; doc < num_docs && ords.size() < kMaxVals; ++doc) column.term_ords(doc, ords);
  // Damaged values may hold ordinals past the dictionary: they find no key.
  std::vector<std::uint8_t> key;
  for (std::size_t i = 0; i < ords.size() && i < 256; ++i) {
    auto found = column.ord_to_bytes(ords[i], key);
    if (found && ords[i] >= column.num_terms()) VORBIX_FUZZ_CHECK(!*found);
  }
}

void read_dynamic(const DynamicColumn& column) {
  std::visit(
      [](const auto& typed) {
        using C = std::decay_t<decltype(typed)>;
        if constexpr (std::is_same_v<C, BytesColumn> || std::is_same_v<C, StrColumn>) {
          read_terms(bytes_of(typed));
        } else {
          read_column(typed);
        }
      },
      column.value());
}

void read_handle(const DynamicColumnHandle& handle) {
  if (auto column = handle.open()) read_dynamic(*column);
  if (auto lenient = handle.open_u64_lenient()) read_column(*lenient);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorbix::fuzz::FuzzInput input(data, size);
  const std::uint8_t mode = input.take_u8();
  g_scan.row_a = input.take_u32();
  g_scan.row_b = input.take_u32();
  g_scan.doc_from = input.take_u32();
  g_scan.doc_end = input.take_u32();
  const quarnel::FileSlice file = quarnel::FileSlice::from(vorbix::fuzz::engine_file(mode, input.take_rest()));
  auto body = quarnel::check_footer(file, "f.fast");
  if (!body) return 0;
  auto read = body->read_bytes();
  if (!read) return 0;
  std::vector<std::uint8_t> bytes(read->as_slice().begin(), read->as_slice().end());
  if ((mode & 0x40) != 0 && bytes.size() >= 4) {
    const auto max_doc = static_cast<std::uint32_t>((bytes.size() - 4) * 8);
    if (auto alive = quarnel::ReadOnlyBitSet::open(quarnel::OwnedBytes::from_vec(bytes))) {
      for (std::uint32_t doc = 0; doc < std::min(max_doc, kMaxDocs); ++doc) (void)alive->contains(doc);
    }
  }
  if ((mode & 2) != 0) {
    const auto type = static_cast<ColumnType>((mode >> 2) % 8);
    const Version version = (mode & 0x20) != 0 ? Version::kV1 : Version::kV2;
    read_handle(DynamicColumnHandle(quarnel::FileSlice::from(std::move(bytes)), type, version));
    return 0;
  }
  auto reader = ColumnarReader::open(quarnel::OwnedBytes::from_vec(std::move(bytes)));
  if (!reader) return 0;
  auto columns = reader->iter_columns();
  if (!columns) return 0;
  for (int i = 0; i < 256; ++i) {
    auto column = columns->next();
    if (!column || !*column) break;
    (void)reader->read_columns((*column)->first);
    read_handle((*column)->second);
  }
  return 0;
}
