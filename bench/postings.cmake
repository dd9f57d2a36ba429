# Postings: reading terms of 10^6 documents (advance, seek, block bounds, positions, open) and
# writing a synthetic corpus (index_text against a std::unordered_map inverted index, then
# serialize_postings) (bench/postings_bench).
vorbix_bench(postings_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/postings_bench.cc
  DEPS quarnel_postings quarnel_directory vorbix_util fmt::fmt)
string(TOUPPER "${CMAKE_BUILD_TYPE}" vorbix_postings_build_type)
target_compile_definitions(postings_bench PRIVATE
  "VORBIX_BUILD_FLAGS=\"${CMAKE_BUILD_TYPE}: ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${vorbix_postings_build_type}}\"")
