// ColumnarReader and ColumnsIter. Immutable reader; an iterator belongs to one thread.
#include "quarnel/columnar/columnar/columnar_reader.h"

#include <fmt/format.h>

#include "src/util/coding.h"
#include "src/util/error.h"

namespace quarnel::columnar {

namespace {

// Opens a column file from its tail and hands out handles to the byte ranges of its columns.
// `open` decodes the little-endian footer, then splits the bytes before it into the column data
// and, last, the dictionary. Both lookup paths, `read_columns` for one name and
// `ColumnsIter::next` for the whole file, walk a dictionary stream and pass each key and range to
// `handle_of`, which checks them before slicing the column data. An iterator keeps a plain pointer
// to its reader, so the reader must outlive it and stay at its address.
std::uint64_t load_le(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{bytes[at + i]} << (8 * i);
  return value;
}

io::Error unknown_code(std::uint8_t code) {
  return io::Error::invalid_data(fmt::format("Unknown column code `{}`", code));
}

// The width of the sequence a lead byte announces, 0 for a byte that leads none.
std::size_t utf8_width(std::uint8_t lead) {
  // Only the high bits are tested, so 0xC0 still gets width 2 and 0xF5 width 4; the caller must
  // validate the whole sequence. Continuation bytes, 0x80 to 0xBF, give 0.
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

}  // namespace

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (vorbix::util::is_valid_utf8(text)) return std::string(text);
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t width = utf8_width(bytes[i]);
    if (width != 0 && i + width <= text.size() &&
        vorbix::util::is_valid_utf8(text.substr(i, width))) {
      out.append(text.substr(i, width));
      i += width;
    } else {
      out.append("\xEF\xBF\xBD");
      // Moving on by one byte, not by the announced width, keeps a valid character that directly
      // follows a bad lead byte.
      ++i;
    }
  }
  return out;
}

std::vector<std::uint8_t> column_key(std::string_view name, ColumnType type) {
  std::vector<std::uint8_t> key(name.begin(), name.end());
  // Zero sorts below the other byte values, so for names without a zero byte the columns of `ab`
  // come before those of `abc`, and the types of one name stay adjacent.
  key.push_back(0);
  key.push_back(to_code(type));
  return key;
}

io::Result<ColumnarReader> ColumnarReader::open(const FileSlice& file) {
  const std::size_t len = file.len();
  // Has to precede the subtraction, which would wrap around for a shorter file.
  if (len < kColumnarFooterLen) return std::unexpected(invalid_data_error());
  const std::size_t body_len = len - kColumnarFooterLen;
  VX_ASSIGN_OR_RETURN(const OwnedBytes footer, file.read_bytes_slice(ByteRange{body_len, len}));
  const std::uint64_t dictionary_len = load_le(footer.as_slice(), 0, 8);
  const auto num_docs = static_cast<std::uint32_t>(load_le(footer.as_slice(), 8, 4));
  const auto version = static_cast<std::uint32_t>(load_le(footer.as_slice(), 12, 4));
  const auto magic = static_cast<std::uint32_t>(load_le(footer.as_slice(), 16, 4));
  if (magic != kColumnarMagic || (version != 1 && version != 2)) {
    return std::unexpected(invalid_data_error());
  }
  // Guards the next subtraction from wrapping. With a 52-byte file body_len is 32, so a dictionary
  // length of 32 leaves no column data and 33 is refused.
  if (dictionary_len > body_len) return std::unexpected(invalid_data_error());
  const std::size_t data_len = body_len - static_cast<std::size_t>(dictionary_len);
  VX_ASSIGN_OR_RETURN(sstable::Dictionary dictionary,
                      sstable::Dictionary::open<sstable::RangeSSTable>(
                          file.slice(ByteRange{data_len, body_len})));
  // The data slice starts at byte 0 of the file, so the offsets stored in the dictionary index it
  // directly.
  return ColumnarReader(std::move(dictionary), file.slice_to(data_len),
                        static_cast<Version>(version), num_docs);
}

io::Result<DynamicColumnHandle> ColumnarReader::handle_of(std::span<const std::uint8_t> key,
                                                          const sstable::RangeValue& range) const {
  // Comes first because `back()` on an empty span is undefined.
  if (key.empty()) return std::unexpected(io::Error::invalid_data("Empty column name."));
  const auto type = column_type_try_from_code(key.back());
  if (!type) return std::unexpected(unknown_code(key.back()));
  // Once both tests pass, the casts to size_t below lose nothing, as neither bound exceeds the
  // data length. An empty range, start equal to end, is accepted.
  if (range.start > range.end || range.end > column_data_.len()) {
    return std::unexpected(io::Error::invalid_data(
        fmt::format("Column byte range {}..{} lies outside the {} bytes of column data",
                    range.start, range.end, column_data_.len())));
  }
  return DynamicColumnHandle(
      column_data_.slice(ByteRange{static_cast<std::size_t>(range.start),
                                   static_cast<std::size_t>(range.end)}),
      *type, format_version_);
}

io::Result<std::vector<DynamicColumnHandle>> ColumnarReader::read_columns(
    std::string_view name) const {
  // The half-open range from name 00 to name 01 holds the keys where the separator follows the
  // name. For `ab` the bounds are 61 62 00 and 61 62 01, which leaves out `abc` (61 62 63 ...). An
  // unknown name gives an empty vector, not an error.
  std::vector<std::uint8_t> start(name.begin(), name.end());
  start.push_back(0);
  std::vector<std::uint8_t> end = start;
  end.back() = 1;
  VX_ASSIGN_OR_RETURN(sstable::Streamer stream,
                      column_dictionary_.range().ge(start).lt(end).into_stream());
  std::vector<DynamicColumnHandle> handles;
  while (stream.advance()) {
    VX_ASSIGN_OR_RETURN(DynamicColumnHandle handle, handle_of(stream.key(), stream.value()));
    handles.push_back(std::move(handle));
  }
  // `advance` returns false both at the end and on a failure; only the status tells a complete
  // list from a cut one.
  if (!stream.status()) return std::unexpected(io::Error::invalid_data(stream.status().error().message()));
  return handles;
}

io::Result<ColumnsIter> ColumnarReader::iter_columns() const {
  VX_ASSIGN_OR_RETURN(sstable::Streamer stream, column_dictionary_.stream());
  return ColumnsIter(this, std::move(stream));
}

io::Result<std::vector<std::pair<std::string, DynamicColumnHandle>>> ColumnarReader::list_columns()
    const {
  VX_ASSIGN_OR_RETURN(ColumnsIter columns, iter_columns());
  std::vector<std::pair<std::string, DynamicColumnHandle>> all;
  while (true) {
    VX_ASSIGN_OR_RETURN(auto column, columns.next());
    if (!column) return all;
    all.push_back(std::move(*column));
  }
}

io::Result<std::optional<std::pair<std::string, DynamicColumnHandle>>> ColumnsIter::next() {
  if (!streamer_.advance()) {
    if (!streamer_.status()) {
      return std::unexpected(io::Error::invalid_data(streamer_.status().error().message()));
    }
    return std::nullopt;
  }
  const std::span<const std::uint8_t> key = streamer_.key();
  // The name is cut at size - 2, which would wrap for one byte. An empty key needs no test here,
  // since `handle_of` refuses it before the cut.
  if (key.size() == 1) {
    return std::unexpected(
        io::Error::invalid_data("Column key of one byte has no room for its name separator"));
  }
  VX_ASSIGN_OR_RETURN(DynamicColumnHandle handle, reader_->handle_of(key, streamer_.value()));
  return std::pair{utf8_lossy(key.first(key.size() - 2)), std::move(handle)};
}

}  // namespace quarnel::columnar
