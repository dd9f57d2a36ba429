# Distance kernel throughput: every tier against a plain loop, in cache and in
# a scan bound by memory bandwidth.
vorbix_bench(kernels_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernels_bench.cc
  DEPS vorbix_distance vorbix_util benchmark::benchmark)
