// Inputs of the storage-file, log, records-snapshot and store-open fuzz targets, and of the text
// engine's file targets, made through the real writers: valid seeds and the damaged files whose
// outcomes the regression tests pin down.
// Shared by the seed writer and the replay program. Single-threaded tool code.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace vorbix::fuzz {

// The files the store-open target lays out, in its input order.
inline constexpr std::size_t kStoreFileCount = 8;
inline constexpr std::array<const char*, kStoreFileCount> kStoreFileNames = {
    "store.vorb",    "store.wal",
    "store.wal.meta", "store.vecs",
    "store.records", "store.segments/manifest.json",
    "store.segments/segment_0.bin", "store.segments/pending_merge.meta"};
using StoreFiles = std::array<std::optional<Bytes>, kStoreFileCount>;

// The store-open target's input for `files`: mode, presence bits, then a u32 length and the
// bytes of each present file.
Bytes encode_store_open_input(std::uint8_t mode, const StoreFiles& files);
// The files of the store "store" in `dir` (absent files stay absent).
StoreFiles read_store_files(const std::string& dir);

// A storage file as a new store of dimension 4 writes it.
Bytes new_storage_file();
// A rewritten storage file: records with and without metadata, a replaced id, tombstones, the
// quantization key when asked.
Bytes storage_file_with_records(bool quantized);
// The first 4159 bytes of a new storage file: one byte short of header plus footer.
Bytes short_storage_file();
// A storage file whose manifest prefix records a length one byte too long.
Bytes manifest_length_off_by_one();

// "VREC", version 2, 100,000,000 ids and nothing else (12 bytes).
Bytes records_claiming_many_ids();
// A records snapshot of a few records, with tombstones, metadata and changed slots.
Bytes records_snapshot();

// A log holding every entry kind, with a Checkpoint entry in the middle.
Bytes log_with_every_kind();
// Three complete entries, then a fourth whose payload is cut short by 3 bytes.
Bytes log_with_cut_payload();
inline constexpr std::size_t kCutLogCompleteEntries = 3;

// A flushed store of kFlushedRecords records of dimension 4 with metadata and saved segments; with
// `later_changes`, plus a log of single changes made after the flush.
inline constexpr int kFlushedRecords = 120;
StoreFiles flushed_store(bool later_changes);
// The flushed store without later changes, with one upper-level neighbour id of segment_0.bin raised beyond the node
// count (the load must refuse the segment and the open rebuild the graph). Nothing when the
// segment has no upper-level lists.
std::optional<StoreFiles> store_with_bad_upper_neighbour();
// The flushed store without later changes, with one level-0 neighbour id of segment_0.bin raised beyond the node count
// (searches skip it).
StoreFiles store_with_bad_level0_neighbour();

// ---- text engine files ----

// A delete file of `max_doc` documents, every third one deleted, as the managed directory stores
// it (the engine footer included).
Bytes engine_delete_file(std::uint32_t max_doc);
// That file with the footer's magic changed from 1337 to 1338.
Bytes engine_delete_file_with_wrong_magic(std::uint32_t max_doc);
// The body of that delete file with its last word cut off: ceil(max_doc / 64) - 1 words.
Bytes delete_body_missing_a_word(std::uint32_t max_doc);
// An uncompressed document store of one document, the text "hello" of field 0, whose length is
// raised to announce 100 bytes: past the end of the document and of its block.
Bytes docstore_with_string_past_its_block();

// 100,000 opening parentheses and nothing else: a query the grammar must refuse without
// recursing once per parenthesis.
std::string open_parentheses_query();
// Queries nested as deep as the grammar allows (parentheses, field groups), each with a flat
// query of the same length beside it (words, fielded words).
struct DeepAndFlatQuery {
  const char* name;
  std::string deep;
  std::string flat;
};
std::vector<DeepAndFlatQuery> deep_and_flat_queries();

}  // namespace vorbix::fuzz
