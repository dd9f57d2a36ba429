// Fuzz target of the column store's readers. Mode bit 1 clear: the payload is a whole column
// file; it is opened, listed, and every column is opened both by its type and as u64 values.
// Mode bit 1 set: the payload is the bytes of one column of type (mode >> 2) % 8, opened
// directly (bit 5: as format version 1). Mode bit 6 set: the payload is also opened as a delete
// file of (payload length - 4) * 8 documents. Every opened column is read through its
// document-to-row lookups, its values, its value-range search and its term lookups, with the
// rows and documents found checked against the column's bounds. Nothing may read outside the
// input. Single-threaded.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "quarnel/columnar/columnar/columnar_reader.h"
#include "quarnel/columnar/dynamic_column/dynamic_column.h"
#include "quarnel/src/core/read_only_bit_set.h"

namespace {

using namespace quarnel::columnar;

// Damaged bytes may announce very many documents or values; reads stop after these.
constexpr std::uint32_t kMaxDocs = 4096;
constexpr std::uint32_t kMaxVals = 65536;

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
  std::vector<std::uint32_t> docs;
  column.get_docids_for_value_range({values.min_value(), values.max_value()}, {0, num_docs}, docs);
  VORBIX_FUZZ_CHECK(std::is_sorted(docs.begin(), docs.end()));
  for (std::uint32_t doc : docs) VORBIX_FUZZ_CHECK(doc < column.num_docs());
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
  const vorbix::fuzz::ModeInput input = vorbix::fuzz::split_mode(data, size);
  std::vector<std::uint8_t> bytes(input.payload.begin(), input.payload.end());
  if ((input.mode & 0x40) != 0 && bytes.size() >= 4) {
    const auto max_doc = static_cast<std::uint32_t>((bytes.size() - 4) * 8);
    if (auto alive = quarnel::ReadOnlyBitSet::open(quarnel::OwnedBytes::from_vec(bytes))) {
      for (std::uint32_t doc = 0; doc < std::min(max_doc, kMaxDocs); ++doc) (void)alive->contains(doc);
    }
  }
  if ((input.mode & 2) != 0) {
    const auto type = static_cast<ColumnType>((input.mode >> 2) % 8);
    const Version version = (input.mode & 0x20) != 0 ? Version::kV1 : Version::kV2;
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
