// The FST's errors: `raw::Error` (the format's own: Version, Format, DuplicateKey, OutOfOrder)
// and `fst::Error`, the error of every FST operation: `Fst(raw::Error)` or `Io(I/O error of the
// destination writer)`. Their messages are part of the interface: callers embed them in their
// own errors. Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "quarnel/common/io_error.h"

namespace quarnel::fst {

namespace raw {

class Error {
 public:
  // Opening data whose version is neither 1 nor 2.
  struct Version {
    std::uint64_t expected = 0;
    std::uint64_t got = 0;
  };
  // Opening data that is too short or has an impossible root.
  struct Format {};
  // Inserting a key equal to the previous one.
  struct DuplicateKey {
    std::vector<std::uint8_t> got;
  };
  // Inserting a key below the previous one.
  struct OutOfOrder {
    std::vector<std::uint8_t> previous;
    std::vector<std::uint8_t> got;
  };
  using Value = std::variant<Version, Format, DuplicateKey, OutOfOrder>;

  Error(Value value) : value_(std::move(value)) {}
  static Error version(std::uint64_t expected, std::uint64_t got) {
    return Error(Value(Version{expected, got}));
  }
  static Error format() { return Error(Value(Format{})); }
  static Error duplicate_key(std::span<const std::uint8_t> got);
  static Error out_of_order(std::span<const std::uint8_t> previous,
                            std::span<const std::uint8_t> got);

  const Value& value() const { return value_; }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }

  std::string message() const;
  // The debug form is the message.
  std::string debug() const { return message(); }

 private:
  Value value_;
};

}  // namespace raw

class Error {
 public:
  Error(raw::Error error) : value_(std::move(error)) {}
  Error(io::Error error) : value_(std::move(error)) {}

  bool is_fst() const { return std::holds_alternative<raw::Error>(value_); }
  const raw::Error* fst() const { return std::get_if<raw::Error>(&value_); }
  const io::Error* io() const { return std::get_if<io::Error>(&value_); }

  // The wrapped error's message.
  std::string message() const;
  // "Fst(<message>)" or "Io(<I/O error debug form>)".
  std::string debug() const;

 private:
  std::variant<raw::Error, io::Error> value_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

}  // namespace quarnel::fst
