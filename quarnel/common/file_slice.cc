// FileHandle defaults and FileSlice. Immutable values; safe to share between threads.
#include "quarnel/common/file_slice.h"

#include <fmt/format.h>

#include "src/util/error.h"

namespace quarnel {

namespace {

// Turns ranges relative to a view into absolute ranges of the underlying handle, then passes reads
// on to that handle. Slicing only narrows the range and shares the handle, so no bytes are read
// until a read method is called. A bad range throws, while a failed read comes back as an
// io::Result. The adapter class closes the loop by letting a view serve as the handle of further
// views.
std::future<io::Result<OwnedBytes>> ready(io::Result<OwnedBytes> value) {
  std::promise<io::Result<OwnedBytes>> promise;
  promise.set_value(std::move(value));
  return promise.get_future();
}

// A FileSlice presented as a FileHandle.
class FileSliceHandle final : public FileHandle {
 public:
  explicit FileSliceHandle(FileSlice slice) : slice_(std::move(slice)) {}

  std::size_t len() const override { return slice_.len(); }
  io::Result<OwnedBytes> read_bytes(ByteRange range) const override {
    return slice_.read_bytes_slice(range);
  }
  std::future<io::Result<OwnedBytes>> read_bytes_async(ByteRange range) const override {
    return slice_.read_bytes_async(range);
  }
  std::string debug() const override { return slice_.debug(); }

 private:
  FileSlice slice_;
};

}  // namespace

// The blocking read finishes before the future is returned, so the caller's thread does the work
// and get() does not wait.
std::future<io::Result<OwnedBytes>> FileHandle::read_bytes_async(ByteRange range) const {
  return ready(read_bytes(range));
}

// data_ is declared before range_ and so is initialized first; the length must come from data_,
// because handle has been moved from by then. The handle must not be null.
FileSlice::FileSlice(std::shared_ptr<const FileHandle> handle)
    : data_(std::move(handle)), range_{0, data_->len()} {}

FileSlice FileSlice::from(std::vector<std::uint8_t> bytes) {
  return from(OwnedBytes::from_vec(std::move(bytes)));
}

FileSlice FileSlice::from(OwnedBytes bytes) {
  return FileSlice(std::make_shared<const OwnedBytesHandle>(std::move(bytes)));
}

FileSlice FileSlice::empty() { return from(OwnedBytes::empty()); }

ByteRange FileSlice::combine(ByteRange relative) const {
  const std::size_t start = range_.start + relative.start;
  VX_INVARIANT(start <= range_.end, "assertion failed: start <= orig_range.end");
  std::size_t end = 0;
  // The checked addition catches an end that would wrap. On a view [2, 8), a relative end of
  // SIZE_MAX overflows and is reported as "end >= start", before the upper bound is looked at.
  const bool overflow = __builtin_add_overflow(range_.start, relative.end, &end);
  VX_INVARIANT(!overflow && end >= start, "assertion failed: end >= start");
  VX_INVARIANT(end <= range_.end, "assertion failed: end <= orig_range.end");
  return {start, end};
}

FileSlice FileSlice::slice(ByteRange relative) const { return FileSlice(data_, combine(relative)); }

FileSlice FileSlice::slice(std::optional<std::size_t> start, std::optional<std::size_t> end) const {
  return slice(ByteRange{start.value_or(0), end.value_or(len())});
}

std::pair<FileSlice, FileSlice> FileSlice::split(std::size_t n) const {
  return {slice_to(n), slice_from(n)};
}

std::pair<FileSlice, FileSlice> FileSlice::split_from_end(std::size_t n) const {
  // Checked before the subtraction below, which would wrap for n > len() and make split report a
  // misleading range.
  VX_INVARIANT(n <= len(), fmt::format("cannot split {} bytes from the end of {}", n, len()));
  return split(len() - n);
}

io::Result<OwnedBytes> FileSlice::read_bytes_slice(ByteRange relative) const {
  VX_INVARIANT(relative.end <= len(),
               fmt::format("end of requested range exceeds the fileslice length ({} > {})",
                           relative.end, len()));
  VX_INVARIANT(relative.start <= relative.end, "assertion failed: end >= start");
  // Shifts the range into the handle's coordinates: on a view [2, 8), relative [1, 3) reads [3,
  // 5).
  return data_->read_bytes(
      ByteRange{range_.start + relative.start, range_.start + relative.end});
}

std::future<io::Result<OwnedBytes>> FileSlice::read_bytes_async(ByteRange relative) const {
  std::size_t end = 0;
  const bool overflow = __builtin_add_overflow(range_.start, relative.end, &end);
  // Range errors throw here, in the calling thread, and are not stored in the future.
  VX_INVARIANT(!overflow && end <= range_.end, "`to` exceeds the fileslice length");
  VX_INVARIANT(relative.start <= relative.end, "assertion failed: end >= start");
  return data_->read_bytes_async(ByteRange{range_.start + relative.start, end});
}

std::shared_ptr<const FileHandle> FileSlice::as_handle() const {
  // The new handle holds a copy of this slice, which keeps the underlying handle alive after the
  // original view is gone.
  return std::make_shared<const FileSliceHandle>(*this);
}

std::string FileSlice::debug() const {
  return fmt::format("FileSlice({}, {}..{})", data_->debug(), range_.start, range_.end);
}

}  // namespace quarnel
