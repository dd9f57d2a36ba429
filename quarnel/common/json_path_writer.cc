// JSON path building and splitting. Pure apart from the writer's own state.
#include "quarnel/common/json_path_writer.h"

#include <algorithm>

namespace quarnel {

// Builds a separator-joined path in one string while a parallel stack keeps the length before each
// push, so a pop is a plain truncation; the splitter is independent and works on user-written
// text.
JsonPathWriter JsonPathWriter::with_expand_dots(bool expand_dots) {
  JsonPathWriter writer;
  writer.expand_dots_ = expand_dots;
  return writer;
}

void JsonPathWriter::push(std::string_view segment) {
  const std::size_t start = path_.size();
  indices_.push_back(start);
  // Counts pushes, not path bytes, so an empty first segment is still followed by a separator:
  // pushing "" and then "a" gives the byte 0x01 and "a".
  if (indices_.size() > 1) path_ += kJsonPathSegmentSep;
  path_.append(segment);
  if (expand_dots_) std::replace(path_.begin() + start, path_.end(), '.', kJsonPathSegmentSep);
}

void JsonPathWriter::pop() {
  if (indices_.empty()) return;
  path_.resize(indices_.back());
  indices_.pop_back();
}

void JsonPathWriter::set_end() { path_ += kJsonEndOfPath; }

void JsonPathWriter::clear() {
  path_.clear();
  indices_.clear();
}

std::vector<std::string> split_json_path(std::string_view text) {
  std::vector<std::string> segments;
  std::string current;
  bool escaped = false;
  for (const char c : text) {
    if (escaped) {
      current += c;
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '.') {
      segments.push_back(std::move(current));
      // A moved-from string has unspecified contents, so it is emptied before the next segment.
      current.clear();
    } else {
      current += c;
    }
  }
  segments.push_back(std::move(current));
  return segments;
}

}  // namespace quarnel
