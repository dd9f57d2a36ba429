// Postings into a bit set. Stateless.
#include "quarnel/src/query/postings_bit_set.h"

#include <fmt/format.h>

#include "src/util/error.h"

namespace quarnel {

Result<void> insert_term_docs(const InvertedIndexReader& inverted, const TermInfo& term_info,
                              std::string_view field_name, BitSet& docs) {
  VX_ASSIGN_OR_RETURN(BlockSegmentPostings block_postings,
                      inverted.read_block_postings_from_terminfo(term_info, IndexRecordOption::kBasic));
  const std::uint32_t max_doc = docs.max_value();
  while (true) {
    const std::span<const DocId> block = block_postings.docs();
    if (block.empty()) return {};
    for (const DocId doc : block) {
      // The bit set holds max_doc bits: a larger number can only come from damaged postings.
      if (doc >= max_doc) {
        return std::unexpected(QuarnelError(DataCorruption::comment_only(fmt::format(
            "document {} of a postings list of field {} is not below the segment's max_doc {}",
            doc, field_name, max_doc))));
      }
      docs.insert(doc);
    }
    block_postings.advance();
  }
}

}  // namespace quarnel
