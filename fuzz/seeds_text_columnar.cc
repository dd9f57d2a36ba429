// Seeds of the text_columnar fuzz target, written through the real column writer: the empty
// column file (of 5 documents), files with columns of every type in each cardinality, a dense optional column,
// each column of them on its own (with the mode of its type), and a delete file.
// Single-threaded tool code.
#include <cstdint>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "fuzz/fuzz_support.h"
#include "fuzz/seeds.h"
#include "quarnel/columnar/columnar/columnar_reader.h"
#include "quarnel/columnar/columnar/columnar_writer.h"
#include "quarnel/common/bit_set.h"
#include "src/util/fs.h"

namespace vorbix::fuzz {

namespace {

// The mode with bit 0 set (the body gets a valid footer), then a range scan from the minimum
// to the maximum over every document, then the body.
void put(const std::string& dir, const std::string& name, std::uint8_t mode, const Bytes& bytes) {
  Bytes out = {static_cast<std::uint8_t>(mode | 1)};
  out.insert(out.end(), 8, 0xff);
  out.insert(out.end(), 4, 0x00);
  out.insert(out.end(), 4, 0xff);
  out.insert(out.end(), bytes.begin(), bytes.end());
  write_file(util::join_path(dir, "seed-" + name), out);
}

Bytes columns_file(std::uint32_t num_docs, int values_per_row, bool dense) {
  using namespace quarnel::columnar;
  ColumnarWriter writer;
  for (std::uint32_t row = 0; row < num_docs; ++row) {
    if (dense) {
      if (row % 7 != 3) (void)writer.record_numerical(row, "n", NumericalValue::u64(row % 13));
      continue;
    }
    const int count = values_per_row <= 1 ? (row % 5 == 4 ? 0 : values_per_row)
                                          : static_cast<int>(row % (values_per_row + 1));
    for (int i = 0; i < count; ++i) {
      (void)writer.record_numerical(row, "i", NumericalValue::i64(static_cast<std::int64_t>(row) - 9 + i));
      (void)writer.record_numerical(row, "f", NumericalValue::f64(row * 0.5));
      writer.record_bool(row, "b", (row + i) % 3 == 0);
      writer.record_datetime(row, "d", quarnel::DateTime::from_timestamp_secs(row));
      writer.record_ip_addr(row, "ip", quarnel::Ipv6Addr::from_ipv4_mapped(10, 0, 0, static_cast<std::uint8_t>(row * 7)));
      writer.record_str(row, "s", fmt::format("w{}", (row + i) % 6));
      const std::uint8_t raw[] = {static_cast<std::uint8_t>(row % 4)};
      writer.record_bytes(row, "r", raw);
    }
  }
  quarnel::VecWrite out;
  (void)writer.serialize(num_docs, out);
  return std::move(out).into_bytes();
}

}  // namespace

void write_text_columnar_seeds(const std::string& corpus_root) {
  using namespace quarnel::columnar;
  const std::string dir = util::join_path(corpus_root, "text_columnar");
  (void)util::default_file_system().create_dirs(dir);
  int count = 0;
  const std::pair<const char*, Bytes> files[] = {
      {"empty", columns_file(5, 0, false)},
      {"small", columns_file(5, 1, false)},
      {"optional", columns_file(40, 1, false)},
      {"multivalued", columns_file(30, 3, false)},
      {"dense", columns_file(7000, 1, true)},
  };
  for (const auto& [name, file] : files) {
    put(dir, std::string("file-") + name, 0, file);
    ++count;
    auto reader = ColumnarReader::open(quarnel::OwnedBytes::from_vec(file));
    if (!reader) continue;
    auto columns = reader->list_columns();
    if (!columns) continue;
    for (const auto& [column, handle] : *columns) {
      auto bytes = handle.file_slice().read_bytes();
      if (!bytes) continue;
      const auto mode = static_cast<std::uint8_t>(2 | (to_code(handle.column_type()) << 2));
      put(dir, fmt::format("column-{}-{}", name, column), mode,
          Bytes(bytes->as_slice().begin(), bytes->as_slice().end()));
      ++count;
    }
  }
  quarnel::BitSet alive = quarnel::BitSet::with_max_value_and_full(100);
  alive.remove(3);
  quarnel::VecWrite deletes;
  (void)alive.serialize(deletes);
  put(dir, "delete-file", 0x42, deletes.bytes());
  ++count;
  std::printf("%s: %d seeds\n", dir.c_str(), count);
}

}  // namespace vorbix::fuzz
