// Engine file footer. FooterProxy is used by one thread at a time; the rest is pure.
#include "quarnel/src/directory/footer.h"

#include <fmt/format.h>

#include "quarnel/common/binary_serializable.h"
#include "quarnel/common/json.h"
#include "src/util/error.h"

namespace quarnel {

// Doubled braces are fmt's escape for literal ones. Version 1.2.3 with format 4 and CRC 5 gives
// {"version":{"major":1,"minor":2,"patch":3,"index_format_version":4},"crc":5}.
std::string Footer::to_json() const {
  return fmt::format(
      R"({{"version":{{"major":{},"minor":{},"patch":{},"index_format_version":{}}},"crc":{}}})",
      version.major, version.minor, version.patch, version.index_format_version, crc);
}

namespace {

// Text that ends too early keeps its own error kind, so a cut footer can be told from a malformed
// one.
io::Error json_io_error(const JsonError& error) {
  const auto kind = error.category == JsonError::Category::kEof ? io::ErrorKind::kUnexpectedEof
                                                                : io::ErrorKind::kInvalidData;
  return io::Error(kind, error.message());
}

// Splits failures by kind: -1 and 4294967296 are numbers out of range and give "invalid value",
// while a string or a fraction gives "invalid type".
io::Result<std::uint32_t> read_u32_value(const OrderedJson& value) {
  if (!value.is_number_unsigned()) {
    if (value.is_number_integer()) {
      return std::unexpected(io::Error::invalid_data(
          fmt::format("invalid value: {}, expected u32", json_kind_text(value))));
    }
    return std::unexpected(io::Error::invalid_data(
        fmt::format("invalid type: {}, expected u32", json_kind_text(value))));
  }
  // Read at 64 bits first so that the range test sees the whole number; narrowed directly,
  // 4294967296 would turn into 0.
  const std::uint64_t number = value.get<std::uint64_t>();
  if (number > UINT32_MAX) {
    return std::unexpected(io::Error::invalid_data(
        fmt::format("invalid value: {}, expected u32", json_kind_text(value))));
  }
  return static_cast<std::uint32_t>(number);
}

// The order of the keys fixes the index of each field, and the Version below is filled by the same
// positions. Reordering one without the other would swap numbers silently.
io::Result<Version> read_version(const OrderedJson& value) {
  static constexpr RecordKey kKeys[] = {
      {"major", true}, {"minor", true}, {"patch", true}, {"index_format_version", true}};
  auto fields = json_read_record(value, kKeys, "Version", true);
  if (!fields) return std::unexpected(json_io_error(fields.error()));
  std::uint32_t numbers[4];
  for (int i = 0; i < 4; ++i) {
    auto number = read_u32_value(*(*fields)[i]);
    if (!number) return std::unexpected(std::move(number).error());
    numbers[i] = *number;
  }
  return Version{numbers[0], numbers[1], numbers[2], numbers[3]};
}

}  // namespace

io::Result<Footer> Footer::from_json(std::span<const std::uint8_t> text) {
  auto value = json_read_strict(
      std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  if (!value) return std::unexpected(json_io_error(value.error()));
  static constexpr RecordKey kKeys[] = {{"version", true}, {"crc", true}};
  auto fields = json_read_record(*value, kKeys, "Footer", true);
  if (!fields) return std::unexpected(json_io_error(fields.error()));
  auto version = read_version(*(*fields)[0]);
  if (!version) return std::unexpected(std::move(version).error());
  auto crc = read_u32_value(*(*fields)[1]);
  if (!crc) return std::unexpected(std::move(crc).error());
  return Footer{*version, *crc};
}

TerminatingWrite& FooterProxy::writer() {
  VX_INVARIANT(writer_ != nullptr, "footer writer used after terminate");
  return *writer_;
}

// Hashes just the part the inner writer accepted. If it takes 3 of 5 bytes, the caller offers the
// other 2 again, and hashing all 5 now would count those twice. A failed write adds nothing to the
// checksum.
io::Result<std::size_t> FooterProxy::write(std::span<const std::uint8_t> bytes) {
  auto written = writer().write(bytes);
  if (written) hasher_.update(bytes.first(*written));
  return written;
}

io::Result<void> FooterProxy::flush() { return writer().flush(); }

io::Result<void> FooterProxy::terminate_ref(AntiCallToken token) {
  // Called for its check alone: a second terminate fails here instead of using a null writer.
  writer();
  // Taking the writer out first closes the proxy even when a later step fails, so no bytes can
  // follow a half-written footer through it.
  std::unique_ptr<TerminatingWrite> inner = std::move(writer_);
  const Footer footer{kEngineVersion, hasher_.value()};
  const std::string json = footer.to_json();
  // The footer goes straight to the inner writer, past the hasher, so the checksum covers the body
  // alone.
  VX_RETURN_IF_ERROR(inner->write_all(json));
  // The length and the magic come last, in this order, because read_footer finds the JSON by
  // starting from the final 8 bytes.
  VX_RETURN_IF_ERROR(binary_serialize(static_cast<std::uint32_t>(json.size()), *inner));
  VX_RETURN_IF_ERROR(binary_serialize(kFooterMagic, *inner));
  return inner->terminate_ref(token);
}

namespace {

struct CheckedFile {
  FileSlice body;
  Footer footer;
};

// Works backwards from the end of the file: trailer, then JSON, then the body as what remains. The
// body's bytes are not read here, so its checksum is left to verify_checksum.
std::expected<CheckedFile, OpenReadError> read_footer(const FileSlice& file,
                                                      const std::string& path) {
  const std::size_t len = file.len();
  auto damaged = [&](io::ErrorKind kind, std::string message) {
    return std::unexpected(OpenReadError::io(io::Error(kind, std::move(message)), path));
  };
  if (len < 4) {
    return damaged(io::ErrorKind::kUnexpectedEof,
                   fmt::format("File corrupted. The file is smaller than 4 bytes (len={}).", len));
  }
  // Has to come before the subtraction of 8 below, which would wrap around for a shorter file.
  if (len < 8) {
    return damaged(io::ErrorKind::kUnexpectedEof,
                   fmt::format("File corrupted. The file is smaller than 8 bytes (len={}).", len));
  }
  auto trailer = file.read_bytes_slice(ByteRange{len - 8, len});
  if (!trailer) return std::unexpected(OpenReadError::io(std::move(trailer).error(), path));
  std::span<const std::uint8_t> view = trailer->as_slice();
  // Each call consumes 4 bytes of the view, so the length must be read before the magic. The view
  // holds exactly 8 bytes, which is why neither result is tested.
  const std::uint32_t json_len = *binary_deserialize<std::uint32_t>(view);
  const std::uint32_t magic = *binary_deserialize<std::uint32_t>(view);
  if (magic != kFooterMagic) {
    return damaged(io::ErrorKind::kInvalidData,
                   "Footer magic byte mismatch. File corrupted or index was created using old an "
                   "quarnel version which is not supported anymore. Please use quarnel 0.15 or "
                   "above to recreate the index.");
  }
  // Bounds the length before it is used, so a damaged value cannot ask for a huge read.
  if (json_len > kFooterMaxJsonLen) {
    return damaged(io::ErrorKind::kInvalidData,
                   fmt::format("Footer seems invalid as it suggests a footer len of {}. File is "
                               "corrupted, or the index was created with a different & old "
                               "version of quarnel.",
                               json_len));
  }
  const std::size_t footer_len = static_cast<std::size_t>(json_len) + 8;
  // Keeps the offsets below from wrapping: a 50-byte file that announces 60 bytes of JSON would
  // need 68 for its footer.
  if (len < footer_len) {
    return damaged(io::ErrorKind::kUnexpectedEof,
                   fmt::format("File corrupted. The file is smaller than it's footer bytes (len={}).",
                               footer_len));
  }
  // For a 198-byte file with 90 bytes of JSON the footer takes 98, so the JSON lies at 100 to 190
  // and the body is the first 100 bytes.
  auto json = file.read_bytes_slice(ByteRange{len - footer_len, len - 8});
  if (!json) return std::unexpected(OpenReadError::io(std::move(json).error(), path));
  auto footer = Footer::from_json(json->as_slice());
  if (!footer) return std::unexpected(OpenReadError::io(std::move(footer).error(), path));
  const std::uint32_t format = footer->version.index_format_version;
  // Both bounds are inclusive, and the index format alone decides: the major, minor and patch
  // numbers play no part in whether a file is readable.
  if (format < kOldestReadableIndexFormat || format > kNewestReadableIndexFormat) {
    return std::unexpected(OpenReadError::IncompatibleIndex{
        Incompatibility(Incompatibility::IndexMismatch{kEngineVersion, footer->version})});
  }
  return CheckedFile{file.slice_to(len - footer_len), *footer};
}

}  // namespace

// Returns the body without comparing its checksum, so opening a file costs the same whatever its
// size.
std::expected<FileSlice, OpenReadError> check_footer(const FileSlice& file,
                                                     const std::string& path) {
  auto checked = read_footer(file, path);
  if (!checked) return std::unexpected(std::move(checked).error());
  return std::move(checked->body);
}

// Reads the whole body to recompute its CRC, so the cost grows with the file. Footer errors are
// reported first, as in check_footer.
std::expected<void, OpenReadError> verify_checksum(const FileSlice& file,
                                                   const std::string& path) {
  auto checked = read_footer(file, path);
  if (!checked) return std::unexpected(std::move(checked).error());
  auto body = checked->body.read_bytes();
  if (!body) return std::unexpected(OpenReadError::io(std::move(body).error(), path));
  const std::uint32_t crc = vorbix::util::crc32(body->as_slice());
  if (crc != checked->footer.crc) {
    return std::unexpected(OpenReadError::io(
        io::Error(io::ErrorKind::kInvalidData,
                  fmt::format("File corrupted: its checksum is {}, its footer says {}.", crc,
                              checked->footer.crc)),
        path));
  }
  return {};
}

}  // namespace quarnel
