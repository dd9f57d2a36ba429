// TermInfo's debug form.
#include "quarnel/src/termdict/term_info.h"

#include <fmt/format.h>

namespace quarnel {

// Formats the info on one line, ranges as start..end; the doubled braces are fmt's escape for
// single ones.
std::string TermInfo::debug() const {
  return fmt::format("TermInfo {{ doc_freq: {}, postings_range: {}..{}, positions_range: {}..{} }}",
                     doc_freq, postings_range.start, postings_range.end, positions_range.start,
                     positions_range.end);
}

}  // namespace quarnel
