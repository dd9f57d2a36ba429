# Text index writing: indexing rate, peak memory, commit latency against the raw sync floor, and
# reader reload (bench/text_index_bench). Its corpus comes from bench/tools/gen_corpus, a tool
# kept outside the benchmark folder so that bench/run_all.py does not run it; `make bench-corpus`
# builds it and writes build/bench-data/text_corpus.tsv.
vorbix_bench(text_index_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_index_bench.cc
  DEPS quarnel_indexer quarnel_reader quarnel_query quarnel_index quarnel_directory quarnel_schema_document
       quarnel_schema quarnel_core quarnel_common vorbix_util fmt::fmt)

add_executable(gen_corpus ${CMAKE_CURRENT_LIST_DIR}/tools/gen_corpus.cc)
set_target_properties(gen_corpus PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tools)
