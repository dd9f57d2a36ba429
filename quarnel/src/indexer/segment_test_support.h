// Test support: the store's two-field schema, its documents, indexes in memory, and segments
// written straight through a SegmentWriter and published with save_metas, for tests that need
// a written index without an index writer; and a bounded wait for what another thread does.
// Single-threaded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "quarnel/src/index/index.h"
#include "quarnel/src/index/index_meta.h"
#include "quarnel/src/index/segment.h"
#include "quarnel/src/indexer/segment_writer.h"

namespace quarnel::segment_test {

// A budget whose term map starts small, so that tests stay light.
inline constexpr std::uint64_t kSmallBudget = 1'000'000;

struct StoreSchema {
  Schema schema;
  Field id;
  Field text;
};

// The record id's field: raw, documents only, norms, stored.
inline TextOptions store_id_options() {
  TextOptions id_options;
  id_options.indexing =
      TextFieldIndexing().set_tokenizer("raw").set_index_option(IndexRecordOption::kBasic);
  id_options.stored = true;
  return id_options;
}

// "id" with store_id_options(); "text": default analyzer, positions, norms.
inline StoreSchema store_schema() {
  SchemaBuilder builder = Schema::builder();
  const TextOptions id_options = store_id_options();
  TextOptions text_options;
  text_options.indexing =
      TextFieldIndexing().set_index_option(IndexRecordOption::kWithFreqsAndPositions);
  const Field id = builder.add_text_field("id", id_options);
  const Field text = builder.add_text_field("text", text_options);
  return {std::move(builder).build(), id, text};
}

inline CompactDoc store_doc(const StoreSchema& s, std::string_view id, std::string_view text) {
  CompactDoc doc;
  EXPECT_TRUE(doc.add_field_value(s.id, id));
  EXPECT_TRUE(doc.add_field_value(s.text, text));
  return doc;
}

inline IndexSettings inline_compression() {
  IndexSettings settings;
  settings.docstore_compress_dedicated_thread = false;
  return settings;
}

inline Index ram_index(const Schema& schema, IndexSettings settings = inline_compression()) {
  auto index = IndexBuilder().schema(schema).settings(settings).create_in_ram();
  EXPECT_TRUE(index) << index.error().display();
  return std::move(*index);
}

// Waits until `done` holds, for 30 seconds at most (a loaded machine may be slow, a fault must
// not hang the run); returns whether it held.
inline bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// The documents as one finished segment, stamped first_opstamp, first_opstamp + 1, ...
inline Segment write_segment(const Index& index, const std::vector<CompactDoc>& docs,
                             std::uint64_t first_opstamp = 0) {
  Segment segment = index.new_segment();
  auto writer = SegmentWriter::for_segment(kSmallBudget, segment);
  EXPECT_TRUE(writer) << writer.error().display();
  for (std::size_t i = 0; i < docs.size(); ++i) {
    auto added = writer->add_document(first_opstamp + i, docs[i]);
    EXPECT_TRUE(added) << added.error().display();
  }
  auto opstamps = std::move(*writer).finalize();
  EXPECT_TRUE(opstamps) << opstamps.error().display();
  return segment.with_max_doc(static_cast<std::uint32_t>(docs.size()));
}

// Publishes these segments as the index's commit point.
inline void commit(const Index& index, std::vector<SegmentMeta> segments, std::uint64_t opstamp) {
  IndexMeta meta;
  meta.index_settings = index.settings();
  meta.schema = index.schema();
  meta.segments = std::move(segments);
  meta.opstamp = opstamp;
  auto saved = save_metas(meta, index.directory());
  ASSERT_TRUE(saved) << saved.error().display();
}

}  // namespace quarnel::segment_test
