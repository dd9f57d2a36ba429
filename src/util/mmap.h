// Read-only memory maps: an RAII view of a file's bytes, mapped with PROT_READ only (the system
// has no writable shared mapping). A map is immutable once made and safe for concurrent readers;
// moving or destroying it is not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "src/util/error.h"

namespace vorbix::util {

// madvise hints. A refused hint never fails a mapping.
enum class MapAdvice { kNormal, kSequential, kRandom, kWillNeed, kDontNeed };

class Mmap {
 public:
  // An empty view: no mapping, size 0.
  Mmap() = default;
  Mmap(Mmap&& other) noexcept;
  Mmap& operator=(Mmap&& other) noexcept;
  Mmap(const Mmap&) = delete;
  Mmap& operator=(const Mmap&) = delete;
  ~Mmap();

  // Maps [offset, offset + length) of the open descriptor `fd` read-only and shared. The offset
  // need not be page-aligned. A zero length maps nothing and gives an empty view. The descriptor
  // may be closed afterwards; the map stays valid. `path` only labels errors.
  [[nodiscard]] static Result<Mmap, IoError> map_fd(int fd, std::uint64_t offset,
                                                    std::uint64_t length, MapAdvice advice,
                                                    const std::string& path);

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

  // Applies a hint to [offset, offset + length) of the view (clamped to it).
  [[nodiscard]] Result<void, IoError> advise(MapAdvice advice, std::size_t offset = 0,
                                             std::size_t length = SIZE_MAX) const;

 private:
  void reset();

  void* base_ = nullptr;        // what mmap returned (page-aligned)
  std::size_t map_length_ = 0;  // what munmap needs
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace vorbix::util
