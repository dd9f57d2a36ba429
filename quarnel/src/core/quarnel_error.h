// QuarnelError: the text engine's one error type, a variant over 18 payloads in a fixed order,
// with the display texts that reach Python through the store's errors and the diagnostic
// (debug) form. Plain value; safe to copy between threads.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "quarnel/common/io_error.h"
#include "quarnel/src/core/aggregation_error.h"
#include "quarnel/src/core/deserialize_error.h"
#include "quarnel/src/core/directory_error.h"

namespace quarnel {

// A damaged file or value: a comment and, when known, the file it was found in.
struct DataCorruption {
  std::optional<std::string> filepath;
  std::string comment;

  static DataCorruption comment_only(std::string comment) {
    return {std::nullopt, std::move(comment)};
  }
  DataCorruption(std::optional<std::string> path, std::string text)
      : filepath(std::move(path)), comment(std::move(text)) {}

  // "Data corruption (in file `"meta.json"`): <comment>." (the part in brackets only with a
  // path).
  std::string debug() const;
};

class QuarnelError {
 public:
  struct IndexAlreadyExists {};
  struct LockFailure {
    LockError error;
    std::optional<std::string> message;
  };
  struct IoError {
    SharedIoError error;
  };
  struct Poisoned {};
  struct FieldNotFound {
    std::string name;
  };
  struct InvalidArgument {
    std::string text;
  };
  struct ErrorInThread {
    std::string text;
  };
  struct IndexBuilderMissingArgument {
    const char* name;
  };
  struct SchemaError {
    std::string text;
  };
  struct SystemError {
    std::string text;
  };
  struct IncompatibleIndex {
    Incompatibility incompatibility;
  };
  struct InternalError {
    std::string text;
  };

  // In declaration order; `kind()` is the index.
  using Value = std::variant<::quarnel::AggregationError, ::quarnel::OpenDirectoryError,
                             ::quarnel::OpenReadError, ::quarnel::OpenWriteError,
                             IndexAlreadyExists, LockFailure, IoError, ::quarnel::DataCorruption,
                             Poisoned, FieldNotFound, InvalidArgument, ErrorInThread,
                             IndexBuilderMissingArgument, SchemaError, SystemError,
                             IncompatibleIndex, InternalError, ::quarnel::DeserializeError>;

  enum class Kind : std::size_t {
    kAggregationError = 0,
    kOpenDirectoryError,
    kOpenReadError,
    kOpenWriteError,
    kIndexAlreadyExists,
    kLockFailure,
    kIoError,
    kDataCorruption,
    kPoisoned,
    kFieldNotFound,
    kInvalidArgument,
    kErrorInThread,
    kIndexBuilderMissingArgument,
    kSchemaError,
    kSystemError,
    kIncompatibleIndex,
    kInternalError,
    kDeserializeError,
  };

  template <typename T>
    requires std::is_constructible_v<Value, T>
  QuarnelError(T v) : value_(std::move(v)) {}
  // An I/O error becomes the IoError variant.
  QuarnelError(io::Error error) : value_(IoError{share(std::move(error))}) {}
  static QuarnelError from(io::Error error) { return QuarnelError(std::move(error)); }

  static QuarnelError invalid_argument(std::string text) { return InvalidArgument{std::move(text)}; }
  static QuarnelError system_error(std::string text) { return SystemError{std::move(text)}; }
  static QuarnelError internal_error(std::string text) { return InternalError{std::move(text)}; }
  static QuarnelError schema_error(std::string text) { return SchemaError{std::move(text)}; }
  static QuarnelError error_in_thread(std::string text) { return ErrorInThread{std::move(text)}; }
  static QuarnelError lock_failure(LockError error, std::optional<std::string> message) {
    return LockFailure{std::move(error), std::move(message)};
  }
  static QuarnelError data_corruption(std::string path, std::string comment) {
    return ::quarnel::DataCorruption(std::move(path), std::move(comment));
  }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Value& value() const { return value_; }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }

  // The user-visible text, e.g. "Failed to acquire Lockfile: LockBusy. None".
  std::string display() const;
  // The diagnostic form, e.g. LockFailure(LockBusy, None).
  std::string debug() const;
  // The display text of the cause: only the three open errors and an aggregation error holding
  // a date histogram parse error have one.
  std::optional<std::string> source() const;

 private:
  Value value_;
};

template <typename T = void>
using Result = std::expected<T, QuarnelError>;

// `error`, met while reading the file `path` (relative to the index's folder), naming that file
// when it names none: a data corruption takes it as its file, an I/O error (bytes that do not
// decode) ends its text with " (in file `\"path\"`)". Any other error, and one naming a file
// already, comes back as it was.
QuarnelError naming_file(QuarnelError error, const std::string& path);

}  // namespace quarnel
