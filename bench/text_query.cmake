# Text queries, over the corpus of `make bench-corpus` and WordNet glosses: BM25 scores written
# for bench/bm25_oracle.py to check against independent transcriptions (bench/bm25_oracle).
vorbix_bench(bm25_oracle
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bm25_oracle.cc
  DEPS quarnel_indexer quarnel_reader quarnel_query quarnel_tokenizer quarnel_index
       quarnel_directory quarnel_schema_document quarnel_schema quarnel_core quarnel_common
       vorbix_util fmt::fmt)

# Text query latency (bench/text_query_bench): single-term top-10 with block skipping against
# the plain loop, per document-frequency band; OR queries by block-max WAND against exhaustive
# scoring, AND and AND-NOT queries, larger limits.
vorbix_bench(text_query_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_query_bench.cc
  DEPS quarnel_indexer quarnel_collector quarnel_reader quarnel_query quarnel_tokenizer quarnel_index
       quarnel_directory quarnel_schema_document quarnel_schema quarnel_core quarnel_common
       vorbix_util fmt::fmt)
