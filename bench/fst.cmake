# FST maps and term dictionaries against a sorted vector and a hash map (bench/fst_bench).
vorbix_bench(fst_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fst_bench.cc
  DEPS quarnel_termdict quarnel_fst quarnel_common vorbix_util fmt::fmt)
