# The two roads of a segment merge (a copy of the largest graph extended, a full rebuild) on
# the same sources: their times, the rule's choice and the recall of each (bench/merge_roads).
vorbix_bench(merge_roads_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/merge_roads_bench.cc
  DEPS vorbix_hnsw vorbix_util fmt::fmt)
set_target_properties(merge_roads_bench PROPERTIES OUTPUT_NAME merge_roads)
