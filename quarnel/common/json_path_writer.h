// JSON paths inside the terms of JSON fields: segments joined by the byte 0x01, ended by 0x00
// where a value follows. JsonPathWriter builds such a path segment by segment;
// split_json_path splits a user-written dotted path ("a.b", "a\.b") into segments.
// A writer belongs to one thread; split_json_path is pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel {

// Separates two segments of a path.
inline constexpr char kJsonPathSegmentSep = '\x01';
// Ends a path inside a term; never part of a segment.
inline constexpr char kJsonEndOfPath = '\x00';

class JsonPathWriter {
 public:
  JsonPathWriter() = default;
  // An empty writer that turns every '.' of a pushed segment into a separator when
  // `expand_dots` is true.
  static JsonPathWriter with_expand_dots(bool expand_dots);

  void set_expand_dots(bool expand_dots) { expand_dots_ = expand_dots; }
  bool expand_dots() const { return expand_dots_; }

  // Appends a separator (unless the path is empty of segments) and the segment.
  void push(std::string_view segment);
  // Removes the last pushed segment with its separator; nothing when none is pushed.
  void pop();
  // Appends kJsonEndOfPath.
  void set_end();
  // Empties the path; keeps the dot setting.
  void clear();

  std::string_view as_str() const { return path_; }
  std::string into_string() && { return std::move(path_); }

 private:
  std::string path_;
  // The length of path_ before each pushed segment.
  std::vector<std::size_t> indices_;
  bool expand_dots_ = false;
};

// Splits at every '.' that is not escaped: a '\' makes the next character literal and is
// dropped itself (a trailing lone '\' too). Always at least one segment, possibly empty.
std::vector<std::string> split_json_path(std::string_view text);

}  // namespace quarnel
