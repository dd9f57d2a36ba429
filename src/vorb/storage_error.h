// The error value of the storage file family: an I/O error with a kind (an operating-system
// failure, invalid data, would block, unexpected end of data, not found) and the text the store
// keeps. Plain values; safe to use from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "src/util/error.h"

namespace vorbix::vorb {

enum class StorageErrorKind {
  kOs,             // the operating system refused; the text is its error text
  kInvalidData,    // bytes in a file that do not decode, or a value that cannot be written
  kWouldBlock,     // the storage file is locked by another handle
  kUnexpectedEof,  // data ends inside a record
  kNotFound,       // a file the operation needs is not open
  kOther,          // misuse, such as a handle inherited across fork
};

const char* storage_error_kind_name(StorageErrorKind kind);

inline constexpr std::string_view kLockedMessage = "Database is locked by another process";
inline constexpr std::string_view kOpenInThisProcessMessage =
    "Database is already open in this process: close it first";
inline constexpr std::string_view kFillBufferMessage = "failed to fill whole buffer";
// A store's handles (and so its locks) are the opening process's alone; a forked child gets
// copies it must not use.
inline constexpr std::string_view kForeignProcessMessage =
    "The database belongs to the process that opened it (inherited across fork): this process "
    "holds no lock on its store and may not use it; open the store in this process instead";

class StorageError {
 public:
  StorageError() = default;
  StorageError(StorageErrorKind kind, std::string message)
      : kind_(kind), message_(std::move(message)) {}

  // An operating-system failure: the text is the OS error text alone.
  static StorageError os(const util::IoError& error);
  // The same, its text naming the operation and the file ("open P.wal.meta: Is a directory"),
  // for a file that is refused as a whole rather than a write that failed.
  static StorageError os_naming_file(const util::IoError& error);
  static StorageError invalid_data(std::string message) {
    return {StorageErrorKind::kInvalidData, std::move(message)};
  }
  static StorageError would_block(std::string message = std::string(kLockedMessage)) {
    return {StorageErrorKind::kWouldBlock, std::move(message)};
  }
  static StorageError unexpected_eof(std::string message = std::string(kFillBufferMessage)) {
    return {StorageErrorKind::kUnexpectedEof, std::move(message)};
  }
  static StorageError not_found(std::string message) {
    return {StorageErrorKind::kNotFound, std::move(message)};
  }
  static StorageError other(std::string message) {
    return {StorageErrorKind::kOther, std::move(message)};
  }
  static StorageError locked() { return would_block(); }

  StorageErrorKind kind() const { return kind_; }
  // The text the store reports.
  const std::string& message() const { return message_; }
  // errno of an operating-system failure, 0 otherwise.
  int errno_value() const { return io_.errno_value(); }
  // The OS error with operation and path (empty for other kinds).
  const util::IoError& io_error() const { return io_; }
  // "kind: message", with operation and path for OS failures; for diagnostics.
  std::string describe() const;

 private:
  StorageErrorKind kind_ = StorageErrorKind::kOther;
  std::string message_;
  util::IoError io_;
};

template <typename T = void>
using StorageResult = std::expected<T, StorageError>;

// Wraps a seam result's error as an operating-system StorageError.
template <typename T>
StorageResult<T> from_io(util::Result<T, util::IoError>&& result) {
  if (result) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  return std::unexpected(StorageError::os(result.error()));
}

}  // namespace vorbix::vorb

// VX_TRY_IO(expr): evaluates a seam call and returns its error as a StorageError.
#define VX_TRY_IO(expr) VX_RETURN_IF_ERROR(::vorbix::vorb::from_io((expr)))
// VX_ASSIGN_IO(lhs, expr): binds the value of a seam call or returns its error.
#define VX_ASSIGN_IO(lhs, expr) VX_ASSIGN_OR_RETURN(lhs, ::vorbix::vorb::from_io((expr)))
