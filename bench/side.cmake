# Side-index benchmarks of the vector store: sparse search, multi-vector
# search and inserts, edge walks and bytes, compaction against a rebuild
# (programs bench/sparse_bench, bench/multivec_bench, bench/edge_bench,
# bench/compaction_bench).
string(TOUPPER "${CMAKE_BUILD_TYPE}" vorbix_side_build_type)
get_directory_property(vorbix_side_options DIRECTORY ${PROJECT_SOURCE_DIR} COMPILE_OPTIONS)
string(REPLACE ";" " " vorbix_side_options "${vorbix_side_options}")
foreach(vorbix_side_bench sparse_bench multivec_bench edge_bench compaction_bench)
  vorbix_bench(${vorbix_side_bench}
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${vorbix_side_bench}.cc
    DEPS vorbix_store)
  target_compile_definitions(${vorbix_side_bench} PRIVATE
    "VORBIX_BUILD_FLAGS=\"${CMAKE_BUILD_TYPE}: ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${vorbix_side_build_type}} ${vorbix_side_options}\"")
endforeach()
