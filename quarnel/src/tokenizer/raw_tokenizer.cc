/*
 * Fills the one token completely up front; the stream's advance only reports it once.
 */
#include "quarnel/src/tokenizer/raw_tokenizer.h"

namespace quarnel {

RawTokenStream RawTokenizer::token_stream(std::string_view text) {
  token_.reset();
  token_.position = 0;
  token_.offset_to = text.size();
  token_.text.assign(text);
  return RawTokenStream(token_);
}

}  // namespace quarnel
