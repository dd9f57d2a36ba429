# Text engine directories: map reuse, the footer check, the commit write and the VInt codec,
# each against a peer or floor measured in the same run.
vorbix_bench(quarnel_directory_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/quarnel_directory_bench.cc
  DEPS quarnel_index quarnel_directory quarnel_core quarnel_common vorbix_util fmt::fmt
       benchmark::benchmark)
