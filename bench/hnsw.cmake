# HNSW index against hnswlib, faiss and usearch on the same data files (the
# peers run through bench/hnsw_peers.py with the project's python3).
vorbix_bench(hnsw_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hnsw_bench.cc
  DEPS vorbix_hnsw vorbix_util nlohmann_json::nlohmann_json fmt::fmt)
if(Python_EXECUTABLE)
  set(vorbix_bench_python "${Python_EXECUTABLE}")
else()
  set(vorbix_bench_python "python3")
endif()
target_compile_definitions(hnsw_bench PRIVATE
  VORBIX_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VORBIX_PYTHON="${vorbix_bench_python}")
