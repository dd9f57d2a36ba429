// The seed writers of `make fuzz-seeds`: valid files made through the real writers, stored as
// inputs of the fuzz targets under <corpus_root>/<t>/. Single-threaded tool code.
#pragma once

#include <string>

namespace vorbix::fuzz {

// Seeds of segment_file, segment_manifest, metadata_index, edge_store, sparse_index and
// multivec. Defined in fuzz/seeds_indexes.cc; until that file exists, fuzz/seeds.cc supplies a
// weak definition that writes nothing (the strong one replaces it at link time).
void write_index_seeds(const std::string& corpus_root);

// Seeds of text_termdict: terms files written by the engine's term dictionary builder. Defined in
// fuzz/seeds_text_termdict.cc; fuzz/seeds.cc supplies a weak definition that writes nothing.
void write_text_termdict_seeds(const std::string& corpus_root);

// Seeds of text_docstore and text_sstable: document stores and sorted-string tables written by the
// engine's writers. Defined in fuzz/seeds_text_store.cc; fuzz/seeds.cc supplies a weak definition
// that writes nothing.
void write_text_store_seeds(const std::string& corpus_root);

// Seeds of text_columnar: column files, single columns and a delete file written by the column
// store's writers. Defined in fuzz/seeds_text_columnar.cc; fuzz/seeds.cc supplies a weak
// definition that writes nothing.
void write_text_columnar_seeds(const std::string& corpus_root);

// Seeds of text_postings: term postings and positions written by the engine's field serializer.
// Defined in fuzz/seeds_text_postings.cc; fuzz/seeds.cc supplies a weak definition that writes
// nothing.
void write_text_postings_seeds(const std::string& corpus_root);

// Seeds of text_meta, text_managed, text_composite, text_alive and text_fieldnorms, and the
// whole-index seeds of text_columnar: the files of indexes written by the engine's index writer.
// Defined in fuzz/seeds_text.cc; fuzz/seeds.cc supplies a weak definition that writes nothing.
void write_text_seeds(const std::string& corpus_root);

// Seeds of text_query (query texts) and text_index_open (whole indexes written by the engine's
// index writer). Defined in fuzz/seeds_text_query.cc.
void write_text_query_seeds(const std::string& corpus_root);

}  // namespace vorbix::fuzz
