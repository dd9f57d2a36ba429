// A read position in a JSON text, for the readers that walk a stored text without building a
// value (the compact-form check, the hit conversion). A plain value: one reader, one thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace vorbix::util {

class JsonTextCursor {
 public:
  explicit JsonTextCursor(std::string_view text) : text_(text) {}

  bool at_end() const { return at_ == text_.size(); }

 protected:
  // Steps over `word` when the text continues with it.
  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }
  // Steps over `c` when it is next.
  bool consume(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  // The run of number characters (digits, "-", "+", ".", "e", "E") from here, stepped over;
  // `integral` tells whether it has none of "+", ".", "e", "E". Empty when none is next.
  std::string_view number_token(bool& integral) {
    const std::size_t begin = at_;
    integral = true;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '.' || c == 'e' || c == 'E' || c == '+') {
        integral = false;
      } else if (c != '-' && (c < '0' || c > '9')) {
        break;
      }
      ++at_;
    }
    return text_.substr(begin, at_ - begin);
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace vorbix::util
