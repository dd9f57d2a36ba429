// Compact binary coding: LEB128 varints, bounded little-endian readers and
// writers, the coding error type and the count check used by every decoder.
// Plain functions and values; a ByteReader is not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vorbix::util {

// The error of the compact binary serialisation: bytes that do not decode.
// The vector index wraps it as its Serialization error.
class CodingError {
 public:
  CodingError() = default;
  explicit CodingError(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }
  // CodingError("...") with the text quoted and escaped.
  std::string debug() const;

  friend bool operator==(const CodingError&, const CodingError&) = default;

 private:
  std::string message_;
};

template <typename T>
using CodingResult = std::expected<T, CodingError>;

}  // namespace vorbix::util
