// FileHandle: anything that hands out bytes by range (a mapped file, shared bytes, a slice).
// FileSlice: a cheap view [start, end) of one FileHandle; copies share the handle. Handles must
// be safe to use from several threads at once; a FileSlice is an immutable value.
#pragma once

#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarnel/common/io_error.h"
#include "quarnel/common/owned_bytes.h"

namespace quarnel {

class FileHandle {
 public:
  virtual ~FileHandle() = default;

  virtual std::size_t len() const = 0;
  bool is_empty() const { return len() == 0; }
  // The bytes of `range` (which must lie inside the handle), or the reader's I/O error.
  [[nodiscard]] virtual io::Result<OwnedBytes> read_bytes(ByteRange range) const = 0;
  // The same read as a deferred result; this default computes it at once.
  [[nodiscard]] virtual std::future<io::Result<OwnedBytes>> read_bytes_async(
      ByteRange range) const;
  virtual std::string debug() const = 0;
};

// A FileHandle over shared bytes (a vector, a memory map or static bytes).
class OwnedBytesHandle final : public FileHandle {
 public:
  explicit OwnedBytesHandle(OwnedBytes bytes) : bytes_(std::move(bytes)) {}

  std::size_t len() const override { return bytes_.len(); }
  io::Result<OwnedBytes> read_bytes(ByteRange range) const override {
    return bytes_.read_bytes(range);
  }
  std::string debug() const override { return bytes_.debug(); }
  const OwnedBytes& bytes() const { return bytes_; }

 private:
  OwnedBytes bytes_;
};

class FileSlice {
 public:
  // The whole of `handle`.
  explicit FileSlice(std::shared_ptr<const FileHandle> handle);
  FileSlice(std::shared_ptr<const FileHandle> handle, ByteRange range)
      : data_(std::move(handle)), range_(range) {}

  // Takes over the vector (no copy); range [0, size).
  static FileSlice from(std::vector<std::uint8_t> bytes);
  static FileSlice from(OwnedBytes bytes);
  static FileSlice empty();

  std::size_t len() const { return range_.len(); }
  std::size_t num_bytes() const { return len(); }
  bool is_empty() const { return range_.start >= range_.end; }
  ByteRange range() const { return range_; }
  const std::shared_ptr<const FileHandle>& handle() const { return data_; }

  // Sub-views, relative to this one. Out-of-range arguments throw InvariantViolation with
  // "assertion failed: start <= orig_range.end", "assertion failed: end >= start" or
  // "assertion failed: end <= orig_range.end", checked in that order.
  FileSlice slice(ByteRange relative) const;
  // Absent bounds mean the start or the end of this view.
  FileSlice slice(std::optional<std::size_t> start, std::optional<std::size_t> end) const;
  FileSlice slice_to(std::size_t n) const { return slice(ByteRange{0, n}); }
  FileSlice slice_from(std::size_t n) const { return slice(n, std::nullopt); }
  // The first n bytes and the rest.
  std::pair<FileSlice, FileSlice> split(std::size_t n) const;
  // All but the last n bytes, and the last n bytes.
  std::pair<FileSlice, FileSlice> split_from_end(std::size_t n) const;

  // The whole view, or the handle's I/O error unchanged.
  [[nodiscard]] io::Result<OwnedBytes> read_bytes() const {
    return read_bytes_slice(ByteRange{0, len()});
  }
  // A relative range whose end passes the view throws InvariantViolation "end of requested
  // range exceeds the fileslice length ({end} > {len})".
  [[nodiscard]] io::Result<OwnedBytes> read_bytes_slice(ByteRange relative) const;
  // Throws InvariantViolation "`to` exceeds the fileslice length" past the end.
  [[nodiscard]] std::future<io::Result<OwnedBytes>> read_bytes_async(ByteRange relative) const;

  // This view as a FileHandle of its own.
  std::shared_ptr<const FileHandle> as_handle() const;

  // "FileSlice(<handle>, start..end)".
  std::string debug() const;

 private:
  ByteRange combine(ByteRange relative) const;

  std::shared_ptr<const FileHandle> data_;
  ByteRange range_;
};

}  // namespace quarnel
