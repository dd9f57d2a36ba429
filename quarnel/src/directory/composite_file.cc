// Composite files. A CompositeWrite belongs to one thread; CompositeFile is immutable.
#include "quarnel/src/directory/composite_file.h"

#include <fmt/format.h>

#include "quarnel/common/binary_serializable.h"
#include "quarnel/common/vint.h"
#include "src/util/error.h"

namespace quarnel {

// Packs several sub-files into one file and finds them again by field and idx. The data comes
// first, then a table of starts, then the table's length in 4 bytes. The writer notes where each
// sub-file starts and never where it ends, so one must be fully written before the next is begun.
// open() works backwards from the length to the table and takes each end from the following start.
CompositeWrite::Writer& CompositeWrite::for_field_with_idx(std::uint32_t field, std::size_t idx) {
  const FileAddr addr{field, idx};
  for (const auto& [started, offset] : offsets_) {
    VX_INVARIANT(!(started == addr),
                 fmt::format("composite sub-file (field {}, idx {}) started twice", field, idx));
  }
  offsets_.emplace_back(addr, write_.written_bytes());
  return write_;
}

io::Result<void> CompositeWrite::close() && {
  const std::uint64_t table_start = write_.written_bytes();
  VX_RETURN_IF_ERROR(VInt::serialize(offsets_.size(), write_));
  std::uint64_t previous = 0;
  for (const auto& [addr, start] : offsets_) {
    // Starts are stored as differences: 0, 10 and 25 become 0, 10 and 15. They cannot be negative,
    // because entries are kept in the order they were begun.
    VX_RETURN_IF_ERROR(VInt::serialize(start - previous, write_));
    VX_RETURN_IF_ERROR(binary_serialize(addr.field, write_));
    VX_RETURN_IF_ERROR(VInt::serialize(addr.idx, write_));
    previous = start;
  }
  // Measured before the length itself is written, so the trailer's 4 bytes are not counted; open()
  // subtracts them separately.
  const auto table_len = static_cast<std::uint32_t>(write_.written_bytes() - table_start);
  VX_RETURN_IF_ERROR(binary_serialize(table_len, write_));
  WritePtr writer = std::move(write_).finish();
  return writer->terminate();
}

CompositeFile CompositeFile::empty() { return CompositeFile(FileSlice::empty(), {}); }

namespace {

// The smallest table entry: a one-byte delta, the 4-byte field and a one-byte idx.
constexpr std::size_t kMinEntryBytes = 6;

}  // namespace

// Checks each number from the file before using it as a size or a position, and reads only the
// trailer and the table, not the sub-files.
io::Result<CompositeFile> CompositeFile::open(const FileSlice& file) {
  const std::size_t len = file.len();
  if (len < 4) return std::unexpected(io::Error::unexpected_eof());
  auto trailer = file.read_bytes_slice(ByteRange{len - 4, len});
  if (!trailer) return std::unexpected(std::move(trailer).error());
  std::span<const std::uint8_t> trailer_view = trailer->as_slice();
  const std::uint32_t table_len = *binary_deserialize<std::uint32_t>(trailer_view);
  // Must come before the subtraction below, which would wrap around for a table longer than the
  // file.
  if (table_len > len - 4) return std::unexpected(io::Error::unexpected_eof());
  const std::size_t table_start = len - 4 - table_len;
  auto table = file.read_bytes_slice(ByteRange{table_start, len - 4});
  if (!table) return std::unexpected(std::move(table).error());
  std::span<const std::uint8_t> in = table->as_slice();

  auto count = VInt::deserialize(in);
  if (!count) return std::unexpected(std::move(count).error());
  // Bounds the reserve() below by what the table can hold: 20 remaining bytes allow at most 3
  // entries.
  if (*count > in.size() / kMinEntryBytes) {
    return std::unexpected(io::Error::invalid_data(fmt::format(
        "composite table announces {} sub-files but holds only {} bytes", *count, in.size())));
  }
  std::vector<std::pair<FileAddr, std::size_t>> entries;
  entries.reserve(static_cast<std::size_t>(*count));
  std::uint64_t start = 0;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto delta = VInt::deserialize(in);
    if (!delta) return std::unexpected(std::move(delta).error());
    // A start equal to table_start is accepted: it is an empty sub-file at the end.
    if (__builtin_add_overflow(start, *delta, &start) || start > table_start) {
      return std::unexpected(io::Error::invalid_data(fmt::format(
          "composite sub-file {} starts past the end of the data ({} bytes)", i, table_start)));
    }
    auto field = binary_deserialize<std::uint32_t>(in);
    if (!field) return std::unexpected(std::move(field).error());
    auto idx = VInt::deserialize(in);
    if (!idx) return std::unexpected(std::move(idx).error());
    entries.emplace_back(FileAddr{*field, static_cast<std::size_t>(*idx)},
                         static_cast<std::size_t>(start));
  }
  std::unordered_map<FileAddr, ByteRange, FileAddrHash> index;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // With starts 0, 10 and 25 and the table at 40, the ranges are 0 to 10, 10 to 25 and 25 to 40.
    const std::size_t end = i + 1 < entries.size() ? entries[i + 1].second : table_start;
    // If an address is repeated in the table, the later entry wins.
    index.insert_or_assign(entries[i].first, ByteRange{entries[i].second, end});
  }
  return CompositeFile(file.slice_to(table_start), std::move(index));
}

std::optional<FileSlice> CompositeFile::open_read_with_idx(std::uint32_t field,
                                                           std::size_t idx) const {
  auto it = offsets_index_.find(FileAddr{field, idx});
  // An unknown address gives nullopt, which differs from the empty slice of a sub-file that was
  // begun but got no bytes.
  if (it == offsets_index_.end()) return std::nullopt;
  return data_.slice(it->second);
}

}  // namespace quarnel
