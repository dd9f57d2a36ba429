# Background merges of the text engine: merge throughput against re-indexing, write
# amplification and commit latency while merges run (bench/text_merge_bench). Its corpus is the
# one `make bench-corpus` writes for the text index benchmark.
vorbix_bench(text_merge_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_merge_bench.cc
  DEPS quarnel_indexer quarnel_reader quarnel_query quarnel_index quarnel_directory quarnel_schema_document
       quarnel_schema quarnel_core quarnel_common vorbix_util fmt::fmt)
