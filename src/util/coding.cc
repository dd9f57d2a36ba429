// Compact binary coding: varints, bounded readers and writers.
// Stateless functions; safe from any thread.
#include "src/util/coding.h"

namespace vorbix::util {

std::string CodingError::debug() const {
  std::string out = "CodingError(\"";
  for (char c : message_) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  out += "\")";
  return out;
}

}  // namespace vorbix::util
