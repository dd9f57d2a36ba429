// The engine's I/O error: a kind, a message and, for operating-system failures, the errno.
// Every engine reader and writer fails with it. Plain value; safe to copy between threads.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "src/util/error.h"

namespace quarnel::io {

enum class ErrorKind {
  kInvalidData,
  kUnexpectedEof,
  kNotFound,
  kAlreadyExists,
  kUnsupported,
  kInvalidInput,
  kOther,
};

// "InvalidData", "UnexpectedEof", ...: the names the debug form shows.
const char* error_kind_name(ErrorKind kind);

// Texts that later readers compare against; keep them in one place.
inline constexpr const char* kFailedToFillWholeBuffer = "failed to fill whole buffer";
inline constexpr const char* kVIntEndOfBuffer = "Reach end of buffer while reading VInt";
inline constexpr const char* kFailedToWriteWholeBuffer = "failed to write whole buffer";

class Error {
 public:
  Error(ErrorKind kind, std::string message, std::optional<int> os_errno = std::nullopt)
      : kind_(kind), message_(std::move(message)), errno_(os_errno) {}

  // An operating-system error: the kind follows the errno, the message is the OS text.
  static Error from_errno(int errno_value);
  // The one conversion of the foundation's file-seam error.
  static Error from_util(const vorbix::util::IoError& error);

  static Error unexpected_eof() { return {ErrorKind::kUnexpectedEof, kFailedToFillWholeBuffer}; }
  static Error invalid_data(std::string message) {
    return {ErrorKind::kInvalidData, std::move(message)};
  }
  static Error other(std::string message) { return {ErrorKind::kOther, std::move(message)}; }

  ErrorKind kind() const { return kind_; }
  std::optional<int> os_errno() const { return errno_; }
  // The display text: the message alone.
  const std::string& message() const { return message_; }
  // Diagnostic form: Error { kind: NotFound, errno: Some(2), message: "No such file or directory" }
  std::string debug() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  ErrorKind kind_;
  std::string message_;
  std::optional<int> errno_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

}  // namespace quarnel::io
