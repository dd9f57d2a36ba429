// Small text indexes for the query and whole-index fuzz targets and their seeds: the store's
// two-field schema and a rich schema with a field of every kind, documents for each, and an
// index in memory written through the real index writer (one segment per commit). Failures
// here are faults of the fixture and throw InvariantViolation. Single-threaded.
#pragma once

#include <cstdint>
#include <vector>

#include "quarnel/src/index/index.h"
#include "quarnel/src/query/query.h"
#include "quarnel/src/reader/searcher.h"
#include "quarnel/src/schema/document/compact_doc.h"
#include "quarnel/src/schema/schema.h"
#include "quarnel/src/schema/term.h"

namespace vorbix::fuzz {

// The store's schema: "id" raw and stored, "text" with the default analyzer and positions.
quarnel::Schema store_text_schema();
// A few store documents: ids "0", "1", ... with short texts sharing their words.
std::vector<quarnel::CompactDoc> store_text_docs(const quarnel::Schema& schema);

// Every field kind: raw and analysed text (positions, freqs only, fast, pre-tokenized), u64,
// i64, f64, bool, date, facet, bytes, JSON and IP, indexed, fast and stored in various ways.
quarnel::Schema rich_text_schema();
std::vector<quarnel::CompactDoc> rich_text_docs(const quarnel::Schema& schema);

// One commit of documents and the deletes that follow them.
struct FixtureCommit {
  std::vector<quarnel::CompactDoc> docs;
  std::vector<quarnel::Term> deletes;
};

// An index in memory with these commits, compressed on the writer's own thread.
quarnel::Index build_text_index(const quarnel::Schema& schema, std::vector<FixtureCommit> commits);

// Runs `query` as a search does: its top `limit` hits, each read back from the document store, and
// its unscored matches on every segment. Errors are results (a damaged index may give them);
// only a crash or a throw is a finding.
void search_and_read(const quarnel::Searcher& searcher, const quarnel::Query& query,
                     std::uint64_t limit);

}  // namespace vorbix::fuzz
