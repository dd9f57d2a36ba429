# Text engine analyzers against ICU's word segmentation and lower-casing on the same corpora,
# and the field norm writer's cost per document.
vorbix_bench(quarnel_tokenizer_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/quarnel_tokenizer_bench.cc
  DEPS quarnel_fieldnorm quarnel_tokenizer quarnel_schema quarnel_directory quarnel_core
       quarnel_common vorbix_util ICU::uc fmt::fmt benchmark::benchmark)
