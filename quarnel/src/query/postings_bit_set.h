// Gathering the documents of one term's postings into a segment's bit set, for the queries that
// match many terms without scoring them (ranges, term sets, fuzzy terms). Reads document
// numbers only, block by block. Stateless; safe from any thread.
#pragma once

#include <string_view>

#include "quarnel/common/bit_set.h"
#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/reader/inverted_index_reader.h"
#include "quarnel/src/termdict/term_info.h"

namespace quarnel {

// Sets the bit of every document of the term. A document at or past the bit set's max_value
// (damaged postings) is DataCorruption naming the document, max_doc and `field_name`.
[[nodiscard]] Result<void> insert_term_docs(const InvertedIndexReader& inverted,
                                            const TermInfo& term_info, std::string_view field_name,
                                            BitSet& docs);

}  // namespace quarnel
