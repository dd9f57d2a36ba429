# Text queries: BM25 scores written for bench/bm25_oracle.py to check against independent
# transcriptions (bench/bm25_oracle), over the corpus of `make bench-corpus` and WordNet glosses.
vorbix_bench(bm25_oracle
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bm25_oracle.cc
  DEPS quarnel_indexer quarnel_reader quarnel_query quarnel_tokenizer quarnel_index
       quarnel_directory quarnel_schema_document quarnel_schema quarnel_core quarnel_common
       vorbix_util fmt::fmt)
