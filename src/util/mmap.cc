// Read-only maps over mmap/munmap/madvise. A map is immutable after creation.
#include "src/util/mmap.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace vorbix::util {
namespace {

// Maps a byte range of an open file read-only and gives a view that need not start on a page.
// map_fd rounds the offset down, maps the wider range and keeps both that mapping, for munmap, and
// the view inside it. A move empties its source, so only one object unmaps a mapping.
int advice_flag(MapAdvice advice) {
  switch (advice) {
    case MapAdvice::kNormal: return MADV_NORMAL;
    case MapAdvice::kSequential: return MADV_SEQUENTIAL;
    case MapAdvice::kRandom: return MADV_RANDOM;
    case MapAdvice::kWillNeed: return MADV_WILLNEED;
    case MapAdvice::kDontNeed: return MADV_DONTNEED;
  }
  return MADV_NORMAL;
}

std::uint64_t page_size() {
  static const std::uint64_t size = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

Mmap::Mmap(Mmap&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      map_length_(std::exchange(other.map_length_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

Mmap& Mmap::operator=(Mmap&& other) noexcept {
  if (this != &other) {
    // Unmaps the current mapping first; overwriting base_ would leak it.
    reset();
    base_ = std::exchange(other.base_, nullptr);
    map_length_ = std::exchange(other.map_length_, 0);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Mmap::~Mmap() { reset(); }

void Mmap::reset() {
  if (base_ != nullptr) munmap(base_, map_length_);
  base_ = nullptr;
  map_length_ = 0;
  data_ = nullptr;
  size_ = 0;
}

Result<Mmap, IoError> Mmap::map_fd(int fd, std::uint64_t offset, std::uint64_t length,
                                   MapAdvice advice, const std::string& path) {
  Mmap map;
  // mmap itself refuses a zero length.
  if (length == 0) return map;
  // With 4096-byte pages, offset 5000 and length 5 give aligned 4096 and lead 904: 909 bytes are
  // mapped and data_ is base + 904.
  const std::uint64_t aligned = offset - offset % page_size();
  const std::uint64_t lead = offset - aligned;
  // Tested by subtraction, because length + lead could wrap.
  if (length > SIZE_MAX - lead) return std::unexpected(IoError(ENOMEM, "mmap", path));
  const std::size_t map_length = static_cast<std::size_t>(length + lead);
  void* base = ::mmap(nullptr, map_length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(aligned));
  if (base == MAP_FAILED) return std::unexpected(IoError::from_errno("mmap", path));
  map.base_ = base;
  map.map_length_ = map_length;
  map.data_ = static_cast<const std::uint8_t*>(base) + lead;
  map.size_ = static_cast<std::size_t>(length);
  if (advice != MapAdvice::kNormal) {
    // Only a hint: a kernel that refuses it still gives a correct map.
    (void)madvise(base, map_length, advice_flag(advice));
  }
  return map;
}

Result<void, IoError> Mmap::advise(MapAdvice advice, std::size_t offset, std::size_t length) const {
  if (base_ == nullptr || offset >= size_) return {};
  // offset is below size_ here, so the subtraction cannot wrap, and the default SIZE_MAX means up
  // to the end.
  length = std::min(length, size_ - offset);
  if (length == 0) return {};
  const auto start = reinterpret_cast<std::uintptr_t>(data_ + offset);
  // madvise needs a page-aligned start. Rounding down cannot pass base_, which is itself aligned.
  const std::uintptr_t aligned = start - start % page_size();
  if (madvise(reinterpret_cast<void*>(aligned), length + (start - aligned), advice_flag(advice)) !=
      0) {
    return std::unexpected(IoError::from_errno("madvise"));
  }
  return {};
}

}  // namespace vorbix::util
