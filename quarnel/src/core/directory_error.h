// The directory error types: opening a directory, opening a file for read or write, deleting,
// locking, and the index-format incompatibility. Every I/O error inside is held by shared
// pointer so that the errors copy cheaply. Plain values; thread-safe.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <variant>

#include "quarnel/common/io_error.h"
#include "quarnel/src/core/version.h"

namespace quarnel {

using SharedIoError = std::shared_ptr<const io::Error>;

// Moves the error into a new shared allocation, so the result is never null, which the text
// functions rely on when they dereference it. The pointee is const because copies of an outer
// error all refer to the same io::Error.
inline SharedIoError share(io::Error error) {
  return std::make_shared<const io::Error>(std::move(error));
}

class Incompatibility {
 public:
  struct IndexMismatch {
    // Order matters in brace initialisation: both members have the same type, so swapped versions
    // would compile and reverse the advice in text().
    Version library_version;
    Version index_version;
  };
  struct CompressionMismatch {
    std::string library_compression_format;
    std::string index_compression_format;
  };

  // Two plain converting constructors instead of the constrained template of the error classes
  // below; either mismatch converts implicitly.
  Incompatibility(IndexMismatch v) : value_(std::move(v)) {}
  Incompatibility(CompressionMismatch v) : value_(std::move(v)) {}

  const std::variant<IndexMismatch, CompressionMismatch>& value() const { return value_; }
  // The two sentences, e.g. "Library version: 7, index version: 3. Change quarnel to a version
  // compatible with index format 3 (e.g. 0.25.x) and rebuild your project."
  std::string text() const;
  // Same as text(), with no struct-like form, so OpenReadError::debug() shows the sentences too.
  std::string debug() const { return text(); }

 private:
  std::variant<IndexMismatch, CompressionMismatch> value_;
};

class OpenDirectoryError {
 public:
  struct DoesNotExist {
    std::string path;
  };
  struct NotADirectory {
    std::string path;
  };
  // Each error class nests its own IoError, so these are distinct types: one made for opening a
  // directory does not match a visitor written for another class. This class has no io() helper,
  // so callers wrap the io::Error with share() themselves.
  struct IoError {
    SharedIoError io_error;
    std::string directory_path;
  };
  using Value = std::variant<DoesNotExist, NotADirectory, IoError>;

  // Lets an alternative, or a complete Value, convert implicitly, as in returning DoesNotExist
  // from a function whose result is OpenDirectoryError. The argument is taken by value and moved
  // into the variant, so passing a temporary copies no string.
  template <typename T>
    requires std::is_constructible_v<Value, T>
  OpenDirectoryError(T v) : value_(std::move(v)) {}

  const Value& value() const { return value_; }
  std::string display() const;
  std::string debug() const;

 private:
  Value value_;
};

class OpenReadError {
 public:
  struct FileDoesNotExist {
    std::string path;
  };
  struct IoError {
    SharedIoError io_error;
    std::string filepath;
  };
  // The cause is held by value and is one of the two mismatches of Incompatibility; no path is
  // kept with it.
  struct IncompatibleIndex {
    Incompatibility incompatibility;
  };
  using Value = std::variant<FileDoesNotExist, IoError, IncompatibleIndex>;

  template <typename T>
    requires std::is_constructible_v<Value, T>
  OpenReadError(T v) : value_(std::move(v)) {}

  // Builds the nested IoError, which the converting constructor turns into an OpenReadError on
  // return. The function shares its name with the namespace io, but the parameter type still
  // resolves, since lookup before :: ignores functions.
  static OpenReadError io(io::Error error, std::string filepath) {
    return IoError{share(std::move(error)), std::move(filepath)};
  }

  const Value& value() const { return value_; }
  // Separates a missing file from an I/O failure or an incompatible index, for which this is
  // false.
  bool is_file_does_not_exist() const { return std::holds_alternative<FileDoesNotExist>(value_); }
  std::string display() const;
  std::string debug() const;

 private:
  Value value_;
};

class OpenWriteError {
 public:
  struct FileAlreadyExists {
    std::string path;
  };
  struct IoError {
    SharedIoError io_error;
    std::string filepath;
  };
  using Value = std::variant<FileAlreadyExists, IoError>;

  template <typename T>
    requires std::is_constructible_v<Value, T>
  OpenWriteError(T v) : value_(std::move(v)) {}

  // Takes both arguments by value and moves them, so a caller that still needs the path must pass
  // a copy.
  static OpenWriteError io(io::Error error, std::string filepath) {
    return IoError{share(std::move(error)), std::move(filepath)};
  }

  const Value& value() const { return value_; }
  // False for an I/O failure, so a false result does not mean that the write could be opened.
  bool is_file_already_exists() const { return std::holds_alternative<FileAlreadyExists>(value_); }
  std::string display() const;
  std::string debug() const;

 private:
  Value value_;
};

// No display text of its own.
class DeleteError {
 public:
  struct FileDoesNotExist {
    std::string path;
  };
  struct IoError {
    SharedIoError io_error;
    std::string filepath;
  };
  using Value = std::variant<FileDoesNotExist, IoError>;

  template <typename T>
    requires std::is_constructible_v<Value, T>
  DeleteError(T v) : value_(std::move(v)) {}

  static DeleteError io(io::Error error, std::string filepath) {
    return IoError{share(std::move(error)), std::move(filepath)};
  }

  const Value& value() const { return value_; }
  bool is_file_does_not_exist() const { return std::holds_alternative<FileDoesNotExist>(value_); }
  std::string debug() const;

 private:
  Value value_;
};

// LockBusy is the only outcome that means another holder has the lock. No display text.
class LockError {
 public:
  // Empty, as being busy needs no further detail; it exists so that the variant can tell this
  // outcome from an I/O failure.
  struct LockBusy {};
  struct IoError {
    SharedIoError io_error;
  };
  using Value = std::variant<LockBusy, IoError>;

  template <typename T>
    requires std::is_constructible_v<Value, T>
  LockError(T v) : value_(std::move(v)) {}

  static LockError busy() { return LockBusy{}; }
  // Takes no path, unlike the io() helpers above, so a caller that wants to name the lock file has
  // to add it to its own message.
  static LockError io(io::Error error) { return IoError{share(std::move(error))}; }

  const Value& value() const { return value_; }
  // Lets a caller treat contention, which may pass, differently from an I/O error.
  bool is_busy() const { return std::holds_alternative<LockBusy>(value_); }
  std::string debug() const;

 private:
  Value value_;
};

}  // namespace quarnel
