// OwnedBytes. Immutable values; safe to share between threads.
#include "quarnel/common/owned_bytes.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "src/util/error.h"

namespace quarnel {

// Hands out views of shared storage: a vector is moved into a reference-counted owner, and later
// pieces copy only that reference and a narrower span. The span is taken after the move, from the
// vector's final place, and before the owner is handed on. Cutting outside the view breaks an
// invariant, while front reads that run short return an error.
OwnedBytes OwnedBytes::from_vec(std::vector<std::uint8_t> bytes) {
  auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  std::span<const std::uint8_t> view(owner->data(), owner->size());
  return {std::move(owner), view};
}

std::pair<OwnedBytes, OwnedBytes> OwnedBytes::split(std::size_t n) const {
  VX_INVARIANT(n <= data_.size(), "mid > len");
  return {OwnedBytes(owner_, data_.first(n)), OwnedBytes(owner_, data_.subspan(n))};
}

OwnedBytes OwnedBytes::slice(std::size_t start, std::size_t end) const {
  // Checking start <= end first keeps the unsigned end - start below from wrapping around.
  VX_INVARIANT(start <= end && end <= data_.size(),
               fmt::format("range {}..{} out of bounds of {} bytes", start, end, data_.size()));
  return {owner_, data_.subspan(start, end - start)};
}

void OwnedBytes::advance(std::size_t n) {
  VX_INVARIANT(n <= data_.size(),
               fmt::format("cannot advance {} bytes past the end of {} bytes", n, data_.size()));
  data_ = data_.subspan(n);
}

namespace {

template <typename T>
io::Result<T> read_le(std::span<const std::uint8_t>& data) {
  // Tested before anything is consumed, so a short read leaves the caller's span as it was.
  if (data.size() < sizeof(T)) return std::unexpected(io::Error::unexpected_eof());
  T value = 0;
  // The lowest byte comes first, whatever the host's byte order: 01 02 00 00 reads as 1 + 2 * 256
  // = 513.
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(data[i]) << (8 * i);
  data = data.subspan(sizeof(T));
  return value;
}

}  // namespace

io::Result<std::uint8_t> OwnedBytes::read_u8() { return read_le<std::uint8_t>(data_); }
io::Result<std::uint32_t> OwnedBytes::read_u32() { return read_le<std::uint32_t>(data_); }
io::Result<std::uint64_t> OwnedBytes::read_u64() { return read_le<std::uint64_t>(data_); }

io::Result<OwnedBytes> OwnedBytes::read_prefix(std::size_t n) {
  if (n > data_.size()) return std::unexpected(io::Error::unexpected_eof());
  OwnedBytes prefix(owner_, data_.first(n));
  data_ = data_.subspan(n);
  return prefix;
}

std::string OwnedBytes::debug() const {
  // Capped at the length because first() must not be asked for more bytes than the span has.
  const std::size_t shown = std::min<std::size_t>(data_.size(), 10);
  return fmt::format("OwnedBytes([{}], len={})", fmt::join(data_.first(shown), ", "),
                     data_.size());
}

}  // namespace quarnel
