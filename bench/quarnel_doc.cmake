# Text engine documents: encoding and decoding store-shaped records and building text terms,
# each against a hand-written floor timed in the same run.
vorbix_bench(quarnel_doc_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/quarnel_doc_bench.cc
  DEPS quarnel_schema_document quarnel_schema quarnel_tokenizer quarnel_core quarnel_common
       vorbix_util fmt::fmt benchmark::benchmark)
