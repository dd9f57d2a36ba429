# Sorted-string tables against a binary search over a sorted vector (bench/sstable_bench).
vorbix_bench(sstable_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sstable_bench.cc
  DEPS quarnel_sstable quarnel_common vorbix_util fmt::fmt)
