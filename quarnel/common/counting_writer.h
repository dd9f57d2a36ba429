// CountingWriter: forwards to a byte writer (held by value or by pointer) and counts the bytes
// that writer accepted, from 0 when it wraps. Used by one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "quarnel/common/write.h"

namespace quarnel {

template <typename W>
class CountingWriter final : public Write {
 public:
  explicit CountingWriter(W underlying) : underlying_(std::move(underlying)) {}
  static CountingWriter wrap(W underlying) { return CountingWriter(std::move(underlying)); }

  io::Result<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    auto written = target().write(bytes);
    if (written) written_bytes_ += *written;
    return written;
  }
  io::Result<void> write_all(std::span<const std::uint8_t> bytes) override {
    auto result = target().write_all(bytes);
    if (result) written_bytes_ += bytes.size();
    return result;
  }
  using Write::write_all;
  io::Result<void> flush() override { return target().flush(); }

  std::uint64_t written_bytes() const { return written_bytes_; }
  W& get_mut() { return underlying_; }
  // The wrapped writer, given back.
  W finish() && { return std::move(underlying_); }

 private:
  decltype(auto) target() {
    if constexpr (requires(W& w) { *w; }) {
      return (*underlying_);
    } else {
      return (underlying_);
    }
  }

  W underlying_;
  std::uint64_t written_bytes_ = 0;
};

}  // namespace quarnel
