# The text search bridge (bench/text_bridge_bench): writes with text against plain writes,
# commit and reload, text and hybrid search latency against their parts run separately, the
# fusion alone, and a flush with nothing queued.
vorbix_bench(text_bridge_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_bridge_bench.cc
  DEPS vorbix_text vorbix_persist vorbix_store vorbix_util fmt::fmt)
string(TOUPPER "${CMAKE_BUILD_TYPE}" text_bridge_build_type)
target_compile_definitions(text_bridge_bench PRIVATE
  VORBIX_BENCH_FLAGS="${CMAKE_BUILD_TYPE}: ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${text_bridge_build_type}} -ffp-contract=off -fno-fast-math")
