// The engine's I/O error. Pure; thread-safe.
#include "quarnel/common/io_error.h"

#include <cerrno>

#include <fmt/format.h>

#include "quarnel/common/debug_text.h"

namespace quarnel::io {

// Maps between errno values, error kinds and their printed names. An OS failure enters through
// from_errno, which derives the kind and text and keeps the number; from_util goes the same way,
// so both give equal errors for one errno.
const char* error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInvalidData: return "InvalidData";
    case ErrorKind::kUnexpectedEof: return "UnexpectedEof";
    case ErrorKind::kNotFound: return "NotFound";
    case ErrorKind::kAlreadyExists: return "AlreadyExists";
    case ErrorKind::kUnsupported: return "Unsupported";
    case ErrorKind::kInvalidInput: return "InvalidInput";
    case ErrorKind::kOther: return "Other";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "Other";
}

namespace {

ErrorKind kind_of_errno(int value) {
  switch (value) {
    case ENOENT: return ErrorKind::kNotFound;
    case EEXIST: return ErrorKind::kAlreadyExists;
    case ENOTSUP: return ErrorKind::kUnsupported;
    case EINVAL: return ErrorKind::kInvalidInput;
    // An errno without a kind of its own, such as EACCES, is still identifiable by the stored
    // number.
    default: return ErrorKind::kOther;
  }
}

}  // namespace

Error Error::from_errno(int errno_value) {
  return Error(kind_of_errno(errno_value), vorbix::util::os_error_text(errno_value), errno_value);
}

Error Error::from_util(const vorbix::util::IoError& error) {
  return from_errno(error.errno_value());
}

std::string Error::debug() const {
  // Doubled braces print as single ones; an absent errno shows as None.
  return fmt::format("Error {{ kind: {}, errno: {}, message: {} }}", error_kind_name(kind_),
                     debug_option(errno_, [](int v) { return std::to_string(v); }),
                     debug_str(message_));
}

}  // namespace quarnel::io
