# The steps of a flush after a one-record change on a large store on a path (bench/flush_steps).
vorbix_bench(flush_steps_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/flush_steps_bench.cc
  DEPS vorbix_text vorbix_persist vorbix_store vorbix_util fmt::fmt)
set_target_properties(flush_steps_bench PROPERTIES OUTPUT_NAME flush_steps)
