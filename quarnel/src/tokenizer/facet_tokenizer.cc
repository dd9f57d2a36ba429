#include "quarnel/src/tokenizer/facet_tokenizer.h"

namespace quarnel {

bool FacetTokenStream::advance() {
  switch (state_) {
    case State::kRootFacetNotEmitted:
      state_ = text_.empty() ? State::kTerminated : State::kUpToPosition;
      up_to_ = 0;
      return true;
    case State::kUpToPosition: {
      // The search starts one past the current index, so the prefix up to a separator at
      // index i reaches the next separator after it.
      const std::size_t separator = text_.find('\0', up_to_ + 1);
      const std::size_t end = separator == std::string_view::npos ? text_.size() : separator;
      token_->text.append(text_.substr(up_to_, end - up_to_));
      if (separator == std::string_view::npos) {
        state_ = State::kTerminated;
      } else {
        up_to_ = separator;
      }
      return true;
    }
    case State::kTerminated:
      return false;
  }
  return false;
}

}  // namespace quarnel
