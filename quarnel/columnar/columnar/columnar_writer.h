// ColumnarWriter: collects the column values of one segment while it is indexed and writes the
// segment's column file. Each column (a name and a type family) keeps a log of its operations
// in one shared arena; cardinality, numerical type and dictionary order are decided when the
// file is written. Arenas get their first page when first used, so a writer that records
// nothing holds only its six empty tables. Used by the one indexing thread that writes the
// segment.
// Byte layout: doc/quarnel-columnar.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quarnel/columnar/column/column_operation.h"
#include "quarnel/columnar/column/dictionary_builder.h"
#include "quarnel/columnar/column/serialize.h"
#include "quarnel/columnar/column_index/cardinality.h"
#include "quarnel/columnar/column_type.h"
#include "quarnel/common/date_time.h"
#include "quarnel/common/io_error.h"
#include "quarnel/common/write.h"
#include "quarnel/src/schema/ip_addr.h"
#include "quarnel/stacker/exp_unrolled_linked_list.h"
#include "quarnel/stacker/memory_arena.h"
#include "quarnel/stacker/shared_arena_hashmap.h"

namespace quarnel::columnar {

enum class DocumentStep : std::uint8_t { kSame = 0, kNext = 1, kSkipped = 2 };

// The record of one column, stored by value in its map's arena.
struct ColumnWriter {
  stacker::ExpUnrolledLinkedList values;
  std::uint32_t last_doc = 0;
  bool has_last_doc = false;
  Cardinality cardinality = Cardinality::kFull;

  // Steps to `row` (logging NewDoc when it changes) and logs the value's operation.
  void record(std::uint32_t row, const OpBuffer& value, stacker::MemoryArena& arena);
  // The logged cardinality, raised to Optional when rows at the end have no value.
  Cardinality get_cardinality(std::uint32_t num_docs) const;
};

struct CompatibleNumericalTypes {
  bool is_static = false;
  NumericalType static_type = NumericalType::kI64;
  bool all_values_within_i64_range = true;
  bool all_values_within_u64_range = true;

  // Narrows a dynamic column's flags; false for a value of another type than a static one.
  bool accept_value(const NumericalValue& value);
  NumericalType to_numerical_type() const;
};

struct NumericalColumnWriter {
  ColumnWriter column_writer;
  CompatibleNumericalTypes compatible_numerical_types;
};

struct StrOrBytesColumnWriter {
  ColumnWriter column_writer;
  std::uint32_t dictionary_id = 0;
  bool sort_values_within_row = false;
};

class ColumnarWriter {
 public:
  ColumnarWriter() = default;
  ColumnarWriter(ColumnarWriter&&) = default;
  ColumnarWriter& operator=(ColumnarWriter&&) = default;

  // Recording into a numerical column declared with another numerical type fails (invalid
  // input) and records nothing.
  [[nodiscard]] io::Result<void> record_numerical(std::uint32_t row, std::string_view name,
                                                  NumericalValue value);
  void record_datetime(std::uint32_t row, std::string_view name, DateTime value);
  void record_bool(std::uint32_t row, std::string_view name, bool value);
  void record_ip_addr(std::uint32_t row, std::string_view name, const Ipv6Addr& value);
  void record_str(std::uint32_t row, std::string_view name, std::string_view value);
  void record_bytes(std::uint32_t row, std::string_view name, std::span<const std::uint8_t> value);
  // Declares a column before its first value, so that it is written even without values, and
  // fixes a numerical column's type. Declaring another numerical type for a column already
  // declared, or for one that already holds values, fails (invalid input); the first
  // declaration stays.
  [[nodiscard]] io::Result<void> record_column_type(std::string_view name, ColumnType column_type,
                                                    bool sort_values_within_row);

  // The arena pages that exist, the six tables' buckets and each dictionary's buckets.
  std::size_t mem_usage() const;

  // Writes the whole column file for `num_docs` rows; the output's first error is returned and
  // leaves the file incomplete.
  [[nodiscard]] io::Result<void> serialize(std::uint32_t num_docs, Write& output);

 private:
  struct ColumnMap {
    stacker::SharedArenaHashMap table;
    std::optional<stacker::MemoryArena> arena;

    stacker::MemoryArena& arena_mut() {
      if (!arena) arena.emplace();
      return *arena;
    }
    std::size_t mem_usage() const {
      return table.mem_usage() + (arena ? arena->mem_usage() : 0);
    }
  };

  stacker::MemoryArena& shared_arena() {
    if (!arena_) arena_.emplace();
    return *arena_;
  }
  // Records one logged value into a column of a map whose records are plain ColumnWriters.
  void record_plain(ColumnMap& map, std::uint32_t row, std::string_view name, const OpBuffer& value);
  void record_dictionary_value(ColumnMap& map, std::uint32_t row, std::string_view name,
                               std::span<const std::uint8_t> value);
  StrOrBytesColumnWriter new_dictionary_column();

  ColumnMap numerical_field_hash_map_;
  ColumnMap datetime_field_hash_map_;
  ColumnMap bool_field_hash_map_;
  ColumnMap ip_addr_field_hash_map_;
  ColumnMap bytes_field_hash_map_;
  ColumnMap str_field_hash_map_;
  // The operation logs of every column and the keys of every dictionary.
  std::optional<stacker::MemoryArena> arena_;
  std::vector<DictionaryBuilder> dictionaries_;
  SpareBuffers buffers_;
};

}  // namespace quarnel::columnar
