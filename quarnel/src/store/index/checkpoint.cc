// Checkpoint's debug text.
#include "quarnel/src/store/index/checkpoint.h"

#include <fmt/format.h>

namespace quarnel {

// Renders both half-open ranges as text, which the skip index code puts in its error messages.
std::string Checkpoint::debug() const {
  return fmt::format("(doc=[{}..{}), bytes=[{}..{}))", doc_range.start, doc_range.end,
                     byte_range.start, byte_range.end);
}

}  // namespace quarnel
