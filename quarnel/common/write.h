// The engine's byte-writer interface (`Write`) and a writer into a growable byte vector.
// Writers are used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "quarnel/common/io_error.h"

namespace quarnel {

class Write {
 public:
  virtual ~Write() = default;

  // One write: returns how many of the bytes were accepted (possibly fewer than given).
  [[nodiscard]] virtual io::Result<std::size_t> write(std::span<const std::uint8_t> bytes) = 0;
  [[nodiscard]] virtual io::Result<void> flush() = 0;
  // Writes the first non-empty buffer only (0 when all are empty).
  [[nodiscard]] virtual io::Result<std::size_t> write_vectored(
      std::span<const std::span<const std::uint8_t>> buffers);
  virtual bool is_write_vectored() const { return false; }
  // Loops over `write` until every byte is taken; a write that takes none fails with
  // "failed to write whole buffer".
  [[nodiscard]] virtual io::Result<void> write_all(std::span<const std::uint8_t> bytes);
  [[nodiscard]] io::Result<void> write_all(std::string_view bytes) {
    return write_all(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
};

// Appends everything to a byte vector; never fails.
class VecWrite final : public Write {
 public:
  VecWrite() = default;
  explicit VecWrite(std::vector<std::uint8_t> initial) : bytes_(std::move(initial)) {}

  io::Result<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return bytes.size();
  }
  io::Result<void> flush() override { return {}; }

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::vector<std::uint8_t> into_bytes() && { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace quarnel
