// The store's one error kind: a human-readable message. The Python layer picks
// the exception type from substrings of the message, so message wording is
// part of the interface. A plain value; safe to copy between threads.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace vorbix {

class StoreError {
 public:
  StoreError() = default;
  explicit StoreError(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }

  friend bool operator==(const StoreError&, const StoreError&) = default;

 private:
  std::string message_;
};

template <typename T>
using StoreResult = std::expected<T, StoreError>;

// `return store_error("...")` from a function returning StoreResult.
inline std::unexpected<StoreError> store_error(std::string message) {
  return std::unexpected(StoreError(std::move(message)));
}

}  // namespace vorbix
