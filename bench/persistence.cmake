# Store persistence at 1M records: flushes, checkpoints and opens against raw writes and reads.
vorbix_bench(persistence_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/persistence_bench.cc
  DEPS vorbix_persist vorbix_util fmt::fmt)
