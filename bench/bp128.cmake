# BP128 block packing and fused strict-delta unpacking against a plain bit-by-bit loop over the
# same layout and a plain u32 copy (bench/bp128_bench).
vorbix_bench(bp128_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bp128_bench.cc
  DEPS quarnel_bitpacker vorbix_util fmt::fmt)
string(TOUPPER "${CMAKE_BUILD_TYPE}" vorbix_bp128_build_type)
target_compile_definitions(bp128_bench PRIVATE
  "VORBIX_BUILD_FLAGS=\"${CMAKE_BUILD_TYPE}: ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${vorbix_bp128_build_type}}\"")
