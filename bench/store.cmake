# Store search, filtered search, inserts and memory per record on a Gaussian
# mixture with metadata, against an exact filtered scan in the same run.
string(TOUPPER "${CMAKE_BUILD_TYPE}" store_bench_build_type)
vorbix_bench(store_search
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/store_search.cc
  DEPS vorbix_store vorbix_persist)
target_compile_definitions(store_search PRIVATE
  VORBIX_BENCH_FLAGS="${CMAKE_BUILD_TYPE}: ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${store_bench_build_type}} -ffp-contract=off -fno-fast-math")
