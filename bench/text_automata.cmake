# Automaton queries (bench/text_automata_bench): term sets, fuzzy terms with and without
# dead-state pruning, and the Levenshtein DFA build beside the dictionary walk it drives.
vorbix_bench(text_automata_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_automata_bench.cc
  DEPS quarnel_indexer quarnel_reader quarnel_query quarnel_levenshtein quarnel_tokenizer
       quarnel_index quarnel_directory quarnel_schema_document quarnel_schema quarnel_core
       quarnel_common vorbix_util fmt::fmt)
