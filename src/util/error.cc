// Error texts. Thread-safe: strerror_r into a local buffer.
#include "src/util/error.h"

#include <cstring>

#include <fmt/format.h>

namespace vorbix::util {

const char* error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInvalidArgument: return "InvalidArgument";
    case ErrorKind::kNotFound: return "NotFound";
    case ErrorKind::kCorruption: return "Corruption";
    case ErrorKind::kIo: return "Io";
    case ErrorKind::kInternal: return "Internal";
  }
  return "Unknown";
}

std::string os_error_text(int errno_value) {
  if (errno_value == kNotRegularFileErrno) return "Not a regular file or directory";
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* text = strerror_r(errno_value, buf, sizeof buf);
  return std::string(text);
}

std::string IoError::message() const { return os_error_text(errno_); }

std::string IoError::describe() const {
  if (path_.empty()) return fmt::format("{}: {}", operation_, message());
  return fmt::format("{} {}: {}", operation_, path_, message());
}

std::string IoError::debug() const {
  return fmt::format("IoError {{ errno: {}, op: \"{}\", path: \"{}\", message: \"{}\" }}", errno_,
                     operation_, path_, message());
}

void throw_invariant_violation(const char* condition, const char* file, int line,
                               const std::string& detail) {
  (void)condition;
  (void)file;
  (void)line;
  // The text is the violated invariant itself: it reaches users verbatim.
  throw InvariantViolation(detail.empty() ? std::string(condition) : detail);
}

}  // namespace vorbix::util
