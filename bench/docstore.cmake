# The document store against bare LZ4, a vector lookup and a plain file copy (bench/docstore_bench).
vorbix_bench(docstore_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/docstore_bench.cc
  DEPS quarnel_store quarnel_directory quarnel_common vorbix_util fmt::fmt LZ4::lz4)
