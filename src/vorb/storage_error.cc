// The storage error's constructors and diagnostics. Stateless; safe from any thread.
#include "src/vorb/storage_error.h"

namespace vorbix::vorb {

// Maps error kinds to fixed text and builds operating-system errors that keep their source
// IoError, which describe() later reads.
const char* storage_error_kind_name(StorageErrorKind kind) {
  switch (kind) {
    case StorageErrorKind::kOs: return "os";
    case StorageErrorKind::kInvalidData: return "invalid data";
    case StorageErrorKind::kWouldBlock: return "would block";
    case StorageErrorKind::kUnexpectedEof: return "unexpected end of file";
    case StorageErrorKind::kNotFound: return "not found";
    case StorageErrorKind::kOther: return "other";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "unknown";
}

StorageError StorageError::os(const util::IoError& error) {
  StorageError out(StorageErrorKind::kOs, error.message());
  out.io_ = error;
  return out;
}

// Differs from os() only in what message() returns; describe() reads io_, so it gives the same
// text for both.
StorageError StorageError::os_naming_file(const util::IoError& error) {
  StorageError out(StorageErrorKind::kOs, error.describe());
  out.io_ = error;
  return out;
}

// Other kinds join name and message: locked() gives "would block: Database is locked by another
// process".
std::string StorageError::describe() const {
  if (kind_ == StorageErrorKind::kOs) return io_.describe();
  return std::string(storage_error_kind_name(kind_)) + ": " + message_;
}

}  // namespace vorbix::vorb
