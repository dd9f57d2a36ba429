# Column store: codec writing, value reads against a plain array, range filtering on both
# paths, column index lookups, the column writer, merges, and opening the empty column file
# against its dictionary's own open (bench/columnar_bench).
vorbix_bench(columnar_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/columnar_bench.cc
  DEPS quarnel_columnar quarnel_dynamic_column quarnel_column quarnel_column_index
       quarnel_column_values_u128 quarnel_column_values_u64 quarnel_sstable quarnel_bitpacker
       quarnel_core quarnel_common vorbix_util fmt::fmt benchmark::benchmark)
