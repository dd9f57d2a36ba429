# Segment manager: open by mapping, search fan-out, merge write amplification
# (the program is bench/segments).
vorbix_bench(segments_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/segments_bench.cc
  DEPS vorbix_hnsw vorbix_util fmt::fmt)
set_target_properties(segments_bench PROPERTIES OUTPUT_NAME segments)
string(TOUPPER "${CMAKE_BUILD_TYPE}" vorbix_segments_build_type)
get_directory_property(vorbix_segments_options DIRECTORY ${PROJECT_SOURCE_DIR} COMPILE_OPTIONS)
string(REPLACE ";" " " vorbix_segments_options "${vorbix_segments_options}")
target_compile_definitions(segments_bench PRIVATE
  "VORBIX_BUILD_FLAGS=\"${CMAKE_BUILD_TYPE}: ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${vorbix_segments_build_type}} ${vorbix_segments_options}\"")
