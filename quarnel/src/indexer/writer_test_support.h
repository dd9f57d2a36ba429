// Test support for the index writer: store-schema indexes in memory or in a folder over the
// file seam (with a writer, over a fault seam), a delete query matching fixed document
// numbers, updates made the store's way, and reading back the committed state (opstamp, live
// ids). The helpers are used from the test's own thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quarnel/src/directory/mmap_directory.h"
#include "quarnel/src/index/index.h"
#include "quarnel/src/index/segment.h"
#include "quarnel/src/indexer/index_writer.h"
#include "quarnel/src/indexer/segment_test_support.h"
#include "quarnel/src/query/query.h"
#include "quarnel/src/reader/segment_reader.h"
#include "src/util/fault_fs.h"
#include "src/util/temp_dir.h"

namespace quarnel::writer_test {

using segment_test::store_doc;
using segment_test::StoreSchema;

inline constexpr std::uint64_t kBudget = 15'000'000;

// Matches these document numbers of every segment.
class FixedDocsWeight final : public Weight {
 public:
  explicit FixedDocsWeight(std::vector<DocId> docs) : docs_(std::move(docs)) {}
  // Only the delete path runs these weights.
  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader&, float) const override {
    return std::unexpected(QuarnelError::internal_error("no scorer in this test"));
  }
  Result<void> for_each_no_score(const SegmentReader& reader,
                                 const DocBufferCallback& callback) const override {
    std::vector<DocId> in_segment;
    for (DocId doc : docs_) {
      if (doc < reader.max_doc()) in_segment.push_back(doc);
    }
    callback(in_segment);
    return {};
  }

 private:
  std::vector<DocId> docs_;
};

class FixedDocsQuery final : public Query {
 public:
  explicit FixedDocsQuery(std::vector<DocId> docs) : docs_(std::move(docs)) {}
  std::unique_ptr<Query> box_clone() const override {
    return std::make_unique<FixedDocsQuery>(docs_);
  }
  std::string debug() const override { return "FixedDocsQuery"; }
  Result<std::unique_ptr<Weight>> weight(const EnableScoring&) const override {
    return std::make_unique<FixedDocsWeight>(docs_);
  }

 private:
  std::vector<DocId> docs_;
};

inline Index ram_index(const StoreSchema& schema, bool dedicated_compressor = false) {
  IndexSettings settings;
  settings.docstore_compress_dedicated_thread = dedicated_compressor;
  auto index = IndexBuilder().schema(schema.schema).settings(settings).create_in_ram();
  EXPECT_TRUE(index) << index.error().display();
  return std::move(*index);
}

inline Result<Index> open_folder(const std::string& path,
                                 std::shared_ptr<vorbix::util::FileSystem> fs) {
  auto folder = MmapDirectory::open(path, std::move(fs));
  if (!folder) return std::unexpected(QuarnelError(std::move(folder).error()));
  return Index::open(folder->box_clone());
}

inline Result<Index> create_folder(const std::string& path,
                                   std::shared_ptr<vorbix::util::FileSystem> fs,
                                   const StoreSchema& schema) {
  auto folder = MmapDirectory::open(path, std::move(fs));
  if (!folder) return std::unexpected(QuarnelError(std::move(folder).error()));
  return IndexBuilder().schema(schema.schema).create(folder->box_clone());
}

// A fresh folder over a fault seam of its own; create() makes the index in it and a writer
// of `workers` threads with kBudget each. Call create() under ASSERT_NO_FATAL_FAILURE: a
// failure on the way is fatal. The writer is declared last, so it goes first.
struct FaultFolder {
  void create(const StoreSchema& schema, std::size_t workers = 1) {
    auto created = create_folder(dir.path(), fault, schema);
    ASSERT_TRUE(created) << created.error().display();
    index.emplace(std::move(*created));
    auto made = index->writer_with_num_threads(workers, workers * kBudget);
    ASSERT_TRUE(made) << made.error().display();
    writer.emplace(std::move(*made));
  }

  vorbix::util::TempDir dir;
  std::shared_ptr<vorbix::util::FaultFileSystem> fault =
      std::make_shared<vorbix::util::FaultFileSystem>();
  std::optional<Index> index;
  std::optional<IndexWriter> writer;
};

// How many updates a run of the store's updates makes: the full 10,000 when
// VORBIX_TEXT_STRESS is set, 2,000 otherwise.
inline int store_update_count() {
  return std::getenv("VORBIX_TEXT_STRESS") != nullptr ? 10'000 : 2'000;
}

// `count` updates the store's way (delete_term on the record id, then an add; all at once
// through replace_documents when `batched`) of ids drawn by `rng` from "rec-0" to
// "rec-<ids - 1>", the u-th with the text `text_prefix` followed by u; `last_text` gets each
// id's last text. Call under ASSERT_NO_FATAL_FAILURE.
inline void apply_store_updates(IndexWriter& writer, const StoreSchema& schema, std::mt19937& rng,
                                int count, int ids, const std::string& text_prefix,
                                std::map<std::string, std::string>& last_text,
                                bool batched = false) {
  std::vector<DocumentReplacement> replacements;
  for (int u = 0; u < count; ++u) {
    const std::string id = "rec-" + std::to_string(rng() % ids);
    const std::string text = text_prefix + std::to_string(u);
    if (batched) {
      replacements.push_back({Term::from_field_text(schema.id, id), store_doc(schema, id, text)});
    } else {
      writer.delete_term(Term::from_field_text(schema.id, id));
      ASSERT_TRUE(writer.add_document(store_doc(schema, id, text)));
    }
    last_text[id] = text;
  }
  if (!batched) return;
  const ReplaceOutcome outcome = writer.replace_documents(std::move(replacements));
  ASSERT_FALSE(outcome.error) << outcome.error->display();
  ASSERT_EQ(outcome.sent, static_cast<std::size_t>(count));
}

// The committed state as a fresh reader sees it.
struct Committed {
  Opstamp opstamp = 0;
  std::size_t num_segments = 0;
  std::multiset<std::string> live_ids;
};

inline Result<Committed> read_committed(const Index& index, Field id_field) {
  // Opened as a searcher opens them, under META_LOCK: a merge that a live writer finishes
  // meanwhile may otherwise have the file collector delete a segment between reading meta.json
  // and opening that segment's files.
  std::vector<std::pair<SegmentReader, StoreReader>> segments;
  Committed out;
  {
    auto lock = index.directory().acquire_lock(META_LOCK());
    if (!lock) {
      return std::unexpected(QuarnelError::lock_failure(std::move(lock).error(), std::nullopt));
    }
    VX_ASSIGN_OR_RETURN(IndexMeta meta, index.load_metas());
    out = Committed{meta.opstamp, meta.segments.size(), {}};
    for (const SegmentMeta& segment_meta : meta.segments) {
      VX_ASSIGN_OR_RETURN(SegmentReader reader, SegmentReader::open(index.segment(segment_meta)));
      VX_ASSIGN_OR_RETURN(StoreReader store, reader.get_store_reader(1));
      segments.emplace_back(std::move(reader), std::move(store));
    }
  }
  for (auto& [reader, store] : segments) {
    for (DocId doc : reader.doc_ids_alive()) {
      VX_ASSIGN_OR_RETURN(CompactDoc stored, store.get(doc));
      auto value = stored.get_first(id_field);
      out.live_ids.insert(value && value->as_str() ? std::string(*value->as_str()) : "<none>");
    }
  }
  return out;
}

inline std::size_t count_names(const std::vector<std::string>& names, const std::string& prefix) {
  return static_cast<std::size_t>(
      std::ranges::count_if(names, [&](const std::string& n) { return n.starts_with(prefix); }));
}

}  // namespace quarnel::writer_test
