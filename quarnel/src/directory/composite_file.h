// Composite files: one file holding one sub-file per (field, idx) address back to back, then a
// table (VInt count; per entry VInt start delta, u32 field, VInt idx) and its u32 length.
// CompositeWrite writes one through a single sequential writer; CompositeFile opens its body
// and hands out sub-files as slices without copying. A CompositeWrite belongs to one thread;
// a CompositeFile is immutable and may be shared.
// Byte layout: doc/text-engine-files.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quarnel/common/counting_writer.h"
#include "quarnel/common/file_slice.h"
#include "quarnel/common/terminating_write.h"

namespace quarnel {

struct FileAddr {
  std::uint32_t field = 0;
  std::size_t idx = 0;

  friend bool operator==(const FileAddr&, const FileAddr&) = default;
};

struct FileAddrHash {
  std::size_t operator()(const FileAddr& addr) const {
    return std::hash<std::uint64_t>()((static_cast<std::uint64_t>(addr.field) << 32) ^ addr.idx);
  }
};

class CompositeWrite {
 public:
  using Writer = CountingWriter<WritePtr>;

  // Over the writer of one file (normally from a managed directory's open_write).
  static CompositeWrite wrap(WritePtr writer) { return CompositeWrite(std::move(writer)); }

  // Starts the sub-file (field, 0) at the current offset; write its bytes into the result.
  Writer& for_field(std::uint32_t field) { return for_field_with_idx(field, 0); }
  // Starting an address twice throws InvariantViolation.
  Writer& for_field_with_idx(std::uint32_t field, std::size_t idx);

  // Writes the table and its length, then flushes and terminates the file. The first failing
  // step's error is returned.
  [[nodiscard]] io::Result<void> close() &&;

 private:
  explicit CompositeWrite(WritePtr writer) : write_(std::move(writer)) {}

  Writer write_;
  std::vector<std::pair<FileAddr, std::uint64_t>> offsets_;
};

class CompositeFile {
 public:
  // A composite with no sub-file (what a missing positions file reads as).
  static CompositeFile empty();
  // Reads the trailer and the table of `file`. A table that cannot be what it claims fails:
  // a cut field number or a table longer than the file as "failed to fill whole buffer"
  // (unexpected end), an entry count the table cannot hold or starts past the table as
  // invalid data.
  [[nodiscard]] static io::Result<CompositeFile> open(const FileSlice& file);

  std::optional<FileSlice> open_read(std::uint32_t field) const { return open_read_with_idx(field, 0); }
  // The sub-file (sharing the file's bytes), or none when the address is absent.
  std::optional<FileSlice> open_read_with_idx(std::uint32_t field, std::size_t idx) const;

  const FileSlice& data() const { return data_; }
  std::size_t num_sub_files() const { return offsets_index_.size(); }

 private:
  CompositeFile(FileSlice data, std::unordered_map<FileAddr, ByteRange, FileAddrHash> index)
      : data_(std::move(data)), offsets_index_(std::move(index)) {}

  FileSlice data_;
  std::unordered_map<FileAddr, ByteRange, FileAddrHash> offsets_index_;
};

}  // namespace quarnel
