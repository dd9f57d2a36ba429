// ColumnarWriter. One thread.
#include "quarnel/columnar/columnar/columnar_writer.h"

#include <algorithm>

#include <fmt/format.h>

#include "quarnel/columnar/columnar/columnar_serializer.h"
#include "src/util/error.h"

namespace quarnel::columnar {

namespace {

// Gathers values row by row in memory and writes them out as one column file. A record call finds
// or creates the column's record in the hash map for its kind of value, keyed by name, and appends
// to that column's log in a shared arena. Text and byte values are first turned into ids by a
// dictionary builder of their column. `serialize` collects the columns of all the maps, sorts them
// by key and turns each log into column bytes. A column remembers only its last row, so rows must
// reach it in non-decreasing order.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

constexpr std::uint64_t kI64Max = (std::uint64_t{1} << 63) - 1;

const char* numerical_type_debug(NumericalType type) {
  return column_type_debug(column_type_of(type));
}

}  // namespace

// Appends one value to the log, with a row marker before the first value of each row. Rows 0, 2, 2
// log marker 0, a value, marker 2 and two values; the missing row 1 raises the cardinality to at
// least optional, and the repeated row 2 makes it multivalued.
void ColumnWriter::record(std::uint32_t row, const OpBuffer& value, stacker::MemoryArena& arena) {
  // A fresh column expects row 0, so a first value at row 3 counts as a gap. After row 2^32 - 1
  // the sum wraps to 0, which does no harm because no later row can be greater.
  const std::uint32_t expected = has_last_doc ? last_doc + 1 : 0;
  DocumentStep step;
  if (!has_last_doc || row > last_doc) {
    step = row == expected ? DocumentStep::kNext : DocumentStep::kSkipped;
  } else {
    step = DocumentStep::kSame;
  }
  stacker::ExpUnrolledLinkedListWriter log = values.writer(arena);
  switch (step) {
    case DocumentStep::kSkipped:
      // Taking the maximum keeps a gap from turning a multivalued column back into an optional
      // one.
      cardinality = max_cardinality(cardinality, Cardinality::kOptional);
      [[fallthrough]];
    case DocumentStep::kNext: {
      last_doc = row;
      has_last_doc = true;
      log.extend_from_slice(encode_new_doc(row).as_span());
      break;
    }
    case DocumentStep::kSame: cardinality = Cardinality::kMultivalued; break;
  }
  log.extend_from_slice(value.as_span());
}

Cardinality ColumnWriter::get_cardinality(std::uint32_t num_docs) const {
  // Rows missing after the last value show up only here, as no further record call reports them.
  // With last_doc 4, 5 rows leave the cardinality as it is and 6 rows make it at least optional.
  const bool trailing_rows = has_last_doc ? num_docs > last_doc + 1 : num_docs > 0;
  return trailing_rows ? max_cardinality(cardinality, Cardinality::kOptional) : cardinality;
}

// Refuses a value only when the column is declared with another type, and then changes nothing.
// Otherwise it just clears range flags, so the order of the values has no effect on the final
// type.
bool CompatibleNumericalTypes::accept_value(const NumericalValue& value) {
  // The type must match exactly: a column declared u64 refuses an i64 of 5, though the number
  // would fit.
  if (is_static) return value.numerical_type() == static_type;
  switch (value.numerical_type()) {
    case NumericalType::kI64:
      if (value.as_i64() < 0) all_values_within_u64_range = false;
      break;
    case NumericalType::kU64:
      // 2^63 - 1 itself already counts as outside the i64 range.
      if (value.as_u64() >= kI64Max) all_values_within_i64_range = false;
      break;
    case NumericalType::kF64:
      // The value itself is not looked at, so even 1.0 makes an undeclared column f64.
      all_values_within_i64_range = false;
      all_values_within_u64_range = false;
      break;
  }
  return true;
}

NumericalType CompatibleNumericalTypes::to_numerical_type() const {
  if (is_static) return static_type;
  // When both flags still hold, i64 wins. An undeclared column with -1 and 2^63 has lost both
  // flags, since neither integer type holds both values, and becomes f64.
  if (all_values_within_i64_range) return NumericalType::kI64;
  if (all_values_within_u64_range) return NumericalType::kU64;
  return NumericalType::kF64;
}

io::Result<void> ColumnarWriter::record_numerical(std::uint32_t row, std::string_view name,
                                                  NumericalValue value) {
  // Logs go to this shared arena, while names and column records live in the arena of their own
  // map.
  stacker::MemoryArena& arena = shared_arena();
  bool refused = false;
  NumericalType declared = NumericalType::kI64;
  // The callback works on a copy of the stored record, or on a new one for an unseen name, and
  // what it returns is stored. Without that return the new cardinality, last row and log position
  // would be lost.
  numerical_field_hash_map_.table.mutate_or_create<NumericalColumnWriter>(
      as_bytes(name), numerical_field_hash_map_.arena_mut(),
      [&](std::optional<NumericalColumnWriter> existing) {
        NumericalColumnWriter column = existing.value_or(NumericalColumnWriter{});
        if (!column.compatible_numerical_types.accept_value(value)) {
          // The refusal leaves the callback through captured variables, because its return value
          // is the record. Returning before `record` keeps the refused value out of the log.
          refused = true;
          declared = column.compatible_numerical_types.static_type;
          return column;
        }
        column.column_writer.record(row, encode_value(value), arena);
        return column;
      });
  if (refused) {
    return std::unexpected(invalid_input_error(fmt::format(
        "Column \"{}\" is declared as {} and cannot take the value {}", name,
        numerical_type_debug(declared), value.debug())));
  }
  return {};
}

void ColumnarWriter::record_plain(ColumnMap& map, std::uint32_t row, std::string_view name,
                                  const OpBuffer& value) {
  stacker::MemoryArena& arena = shared_arena();
  map.table.mutate_or_create<ColumnWriter>(as_bytes(name), map.arena_mut(),
                                           [&](std::optional<ColumnWriter> existing) {
                                             ColumnWriter column = existing.value_or(ColumnWriter{});
                                             column.record(row, value, arena);
                                             return column;
                                           });
}

// Timestamps are logged as i64 nanoseconds, which is why `serialize` hands these columns to the
// numerical path as i64. They have a map of their own and so never mix with numbers of the same
// name.
void ColumnarWriter::record_datetime(std::uint32_t row, std::string_view name, DateTime value) {
  record_plain(datetime_field_hash_map_, row, name,
               encode_value(NumericalValue::i64(value.into_timestamp_nanos())));
}

void ColumnarWriter::record_bool(std::uint32_t row, std::string_view name, bool value) {
  record_plain(bool_field_hash_map_, row, name, encode_value(value));
}

void ColumnarWriter::record_ip_addr(std::uint32_t row, std::string_view name,
                                    const Ipv6Addr& value) {
  record_plain(ip_addr_field_hash_map_, row, name, encode_value(value));
}

StrOrBytesColumnWriter ColumnarWriter::new_dictionary_column() {
  StrOrBytesColumnWriter column;
  // The size before the append is the index of the new builder: 0 for the first column, 1 for the
  // second. Text and byte columns share the list, so a name used for both gets two builders.
  column.dictionary_id = static_cast<std::uint32_t>(dictionaries_.size());
  dictionaries_.emplace_back();
  return column;
}

void ColumnarWriter::record_dictionary_value(ColumnMap& map, std::uint32_t row,
                                             std::string_view name,
                                             std::span<const std::uint8_t> value) {
  stacker::MemoryArena& arena = shared_arena();
  map.table.mutate_or_create<StrOrBytesColumnWriter>(
      as_bytes(name), map.arena_mut(), [&](std::optional<StrOrBytesColumnWriter> existing) {
        // The conditional matters: `value_or` would evaluate its argument on every call and append
        // an unused builder for each value.
        StrOrBytesColumnWriter column = existing ? *existing : new_dictionary_column();
        // The log receives only the id, so `serialize` must pair it with this same builder to get
        // the bytes back.
        const UnorderedId id = dictionaries_[column.dictionary_id].get_or_allocate_id(value, arena);
        column.column_writer.record(row, encode_value(id), arena);
        return column;
      });
}

void ColumnarWriter::record_str(std::uint32_t row, std::string_view name, std::string_view value) {
  record_dictionary_value(str_field_hash_map_, row, name, as_bytes(value));
}

void ColumnarWriter::record_bytes(std::uint32_t row, std::string_view name,
                                  std::span<const std::uint8_t> value) {
  record_dictionary_value(bytes_field_hash_map_, row, name, value);
}

// Declares a column ahead of its values and creates it if the name is new, so it is written even
// if no row fills it. The sort flag is used for text and bytes only.
io::Result<void> ColumnarWriter::record_column_type(std::string_view name, ColumnType column_type,
                                                    bool sort_values_within_row) {
  switch (column_type) {
    case ColumnType::kStr:
    case ColumnType::kBytes: {
      ColumnMap& map = column_type == ColumnType::kStr ? str_field_hash_map_ : bytes_field_hash_map_;
      map.table.mutate_or_create<StrOrBytesColumnWriter>(
          as_bytes(name), map.arena_mut(), [&](std::optional<StrOrBytesColumnWriter> existing) {
            StrOrBytesColumnWriter column = existing ? *existing : new_dictionary_column();
            // The last call wins. The flag is read in `serialize`, so it also covers rows recorded
            // before this call.
            column.sort_values_within_row = sort_values_within_row;
            return column;
          });
      return {};
    }
    case ColumnType::kBool:
    case ColumnType::kIpAddr:
    case ColumnType::kDateTime: {
      ColumnMap& map = column_type == ColumnType::kBool     ? bool_field_hash_map_
                       : column_type == ColumnType::kIpAddr ? ip_addr_field_hash_map_
                                                            : datetime_field_hash_map_;
      // Creating the record is all there is to do; an existing one is returned unchanged and keeps
      // its values.
      map.table.mutate_or_create<ColumnWriter>(
          as_bytes(name), map.arena_mut(),
          [](std::optional<ColumnWriter> existing) { return existing.value_or(ColumnWriter{}); });
      return {};
    }
    case ColumnType::kI64:
    case ColumnType::kU64:
    case ColumnType::kF64: break;
  }
  // Only the three numerical types get this far, so the optional holds a type.
  const NumericalType wanted = *numerical_type(column_type);
  std::optional<std::string> conflict;
  numerical_field_hash_map_.table.mutate_or_create<NumericalColumnWriter>(
      as_bytes(name), numerical_field_hash_map_.arena_mut(),
      [&](std::optional<NumericalColumnWriter> existing) {
        NumericalColumnWriter column = existing.value_or(NumericalColumnWriter{});
        CompatibleNumericalTypes& types = column.compatible_numerical_types;
        // Repeating the same declaration is accepted, but u64 followed by i64 is a conflict. An
        // undeclared column that already has values is refused whatever they are, since they were
        // logged without a check against the wanted type.
        if (types.is_static && types.static_type != wanted) {
          conflict = fmt::format("Column \"{}\" is already declared as {}, not {}", name,
                                 numerical_type_debug(types.static_type),
                                 numerical_type_debug(wanted));
        } else if (!types.is_static && column.column_writer.has_last_doc) {
          conflict = fmt::format("Column \"{}\" already holds values and cannot be declared as {}",
                                 name, numerical_type_debug(wanted));
        } else {
          types.is_static = true;
          types.static_type = wanted;
        }
        return column;
      });
  if (conflict) return std::unexpected(invalid_input_error(std::move(*conflict)));
  return {};
}

std::size_t ColumnarWriter::mem_usage() const {
  std::size_t total = arena_ ? arena_->mem_usage() : 0;
  for (const ColumnMap* map : {&numerical_field_hash_map_, &datetime_field_hash_map_,
                               &bool_field_hash_map_, &ip_addr_field_hash_map_,
                               &bytes_field_hash_map_, &str_field_hash_map_}) {
    total += map->mem_usage();
  }
  for (const DictionaryBuilder& dictionary : dictionaries_) total += dictionary.mem_usage();
  return total;
}

io::Result<void> ColumnarWriter::serialize(std::uint32_t num_docs, Write& output) {
  // One column to write. The record is found again through `map` and `addr` at writing time,
  // because its type differs from map to map.
  struct Entry {
    std::span<const std::uint8_t> name;
    ColumnType column_type;
    const ColumnMap* map;
    stacker::Addr addr;
  };
  std::vector<Entry> entries;
  auto collect = [&](const ColumnMap& map, std::optional<ColumnType> fixed_type) {
    if (!map.arena) return;
    auto it = map.table.iter(*map.arena);
    while (auto entry = it.next()) {
      ColumnType type;
      if (fixed_type) {
        type = *fixed_type;
      } else {
        // Numbers of all three types share one map, so the type comes from the values seen or the
        // declaration, not from the map.
        const auto column = map.table.read<NumericalColumnWriter>(entry->second, *map.arena);
        type = column_type_of(column.compatible_numerical_types.to_numerical_type());
      }
      entries.push_back(Entry{entry->first, type, &map, entry->second});
    }
  };
  collect(numerical_field_hash_map_, std::nullopt);
  collect(datetime_field_hash_map_, ColumnType::kDateTime);
  collect(bool_field_hash_map_, ColumnType::kBool);
  collect(ip_addr_field_hash_map_, ColumnType::kIpAddr);
  collect(bytes_field_hash_map_, ColumnType::kBytes);
  collect(str_field_hash_map_, ColumnType::kStr);
  // The serializer needs strictly increasing keys. Name first, then type code, matches the byte
  // order of the finished keys: `a` precedes `ab` because its separator 00 is below 62. No two
  // entries tie, as a map holds a name once and each map yields its own types.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    const auto order = std::lexicographical_compare_three_way(a.name.begin(), a.name.end(),
                                                              b.name.begin(), b.name.end());
    if (order != 0) return order < 0;
    return to_code(a.column_type) < to_code(b.column_type);
  });

  ColumnarSerializer serializer(output);
  std::vector<std::uint8_t> log;
  for (const Entry& entry : entries) {
    const stacker::MemoryArena& arena = shared_arena();
    // A zero byte in the name would be confused with the key's separator, so the column is left
    // out and the call goes on without an error.
    if (std::find(entry.name.begin(), entry.name.end(), 0) != entry.name.end()) continue;
    ColumnWriter column;
    NumericalType numerical = NumericalType::kI64;
    // Set for text and bytes only, the same two cases that dereference it below.
    const StrOrBytesColumnWriter* dictionary_column = nullptr;
    StrOrBytesColumnWriter dictionary_record;
    switch (entry.column_type) {
      case ColumnType::kI64:
      case ColumnType::kU64:
      case ColumnType::kF64: {
        const auto record = entry.map->table.read<NumericalColumnWriter>(entry.addr, *entry.map->arena);
        column = record.column_writer;
        // Gives the same type that `collect` put in the entry, as nothing is recorded in between;
        // the values thus agree with the type code in the key.
        numerical = record.compatible_numerical_types.to_numerical_type();
        break;
      }
      case ColumnType::kBytes:
      case ColumnType::kStr:
        dictionary_record = entry.map->table.read<StrOrBytesColumnWriter>(entry.addr, *entry.map->arena);
        dictionary_column = &dictionary_record;
        column = dictionary_record.column_writer;
        break;
      default: column = entry.map->table.read<ColumnWriter>(entry.addr, *entry.map->arena); break;
    }
    const Cardinality cardinality = column.get_cardinality(num_docs);
    ColumnSerializer column_serializer = serializer.start_serialize_column(entry.name, entry.column_type);
    // Clearing happens even for a column without values, which would otherwise be written with the
    // log of the column before it.
    log.clear();
    if (column.has_last_doc) column.values.read_to_end(arena, log);
    switch (entry.column_type) {
      case ColumnType::kI64:
      case ColumnType::kU64:
      case ColumnType::kF64:
        VX_RETURN_IF_ERROR(serialize_numerical_column(cardinality, num_docs, numerical, log,
                                                      buffers_, column_serializer));
        break;
      case ColumnType::kDateTime:
        VX_RETURN_IF_ERROR(serialize_numerical_column(cardinality, num_docs, NumericalType::kI64,
                                                      log, buffers_, column_serializer));
        break;
      case ColumnType::kBool:
        VX_RETURN_IF_ERROR(serialize_bool_column(cardinality, num_docs, log, buffers_, column_serializer));
        break;
      case ColumnType::kIpAddr:
        VX_RETURN_IF_ERROR(
            serialize_ip_addr_column(cardinality, num_docs, log, buffers_, column_serializer));
        break;
      case ColumnType::kBytes:
      case ColumnType::kStr:
        VX_RETURN_IF_ERROR(serialize_bytes_or_str_column(
            cardinality, num_docs, dictionary_column->sort_values_within_row,
            dictionaries_[dictionary_column->dictionary_id], log, buffers_, arena,
            column_serializer));
        break;
    }
    // Has to run before the next column starts, because that start overwrites the key buffer this
    // call registers.
    VX_RETURN_IF_ERROR(column_serializer.finalize());
  }
  return std::move(serializer).finalize(num_docs);
}

}  // namespace quarnel::columnar
