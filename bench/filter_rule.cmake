# Filtered search, graph walk against exact scan by admitted count, store
# size and ef: the measurements behind the store's exact-scan rule
# (the program is bench/filter_rule_bench).
string(TOUPPER "${CMAKE_BUILD_TYPE}" vorbix_filter_rule_build_type)
get_directory_property(vorbix_filter_rule_options DIRECTORY ${PROJECT_SOURCE_DIR} COMPILE_OPTIONS)
string(REPLACE ";" " " vorbix_filter_rule_options "${vorbix_filter_rule_options}")
vorbix_bench(filter_rule_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/filter_rule_bench.cc
  DEPS vorbix_store)
target_compile_definitions(filter_rule_bench PRIVATE
  "VORBIX_BUILD_FLAGS=\"${CMAKE_BUILD_TYPE}: ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${vorbix_filter_rule_build_type}} ${vorbix_filter_rule_options}\"")
