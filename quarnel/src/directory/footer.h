// The footer every streamed engine file ends with: the compact JSON of {version, crc}, its
// length J as u32 and the magic 1337 as u32 (little-endian), and FooterProxy, the writer that
// appends it. The CRC-32 covers the body only; readers check magic, lengths, the JSON and the
// index format; only verify_checksum compares the CRC. A FooterProxy is used by one thread at a time.
// Byte layout: doc/text-engine-files.md.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "quarnel/common/file_slice.h"
#include "quarnel/common/terminating_write.h"
#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/core/version.h"
#include "src/util/crc32.h"

namespace quarnel {

inline constexpr std::uint32_t kFooterMagic = 1337;
inline constexpr std::uint32_t kFooterMaxJsonLen = 50'000;

struct Footer {
  Version version;
  std::uint32_t crc = 0;

  // {"version":{"major":0,"minor":25,"patch":0,"index_format_version":7},"crc":N}
  std::string to_json() const;
  // Keys in any order, unknown keys ignored, each key exactly once, or the array forms. A parse
  // failure is invalid data (unexpected end when the text is cut short).
  [[nodiscard]] static io::Result<Footer> from_json(std::span<const std::uint8_t> text);
};

// Feeds exactly the bytes the inner writer accepted into the CRC; terminate writes the footer
// (bypassing the CRC) and then terminates the inner writer. Any use after terminate throws
// InvariantViolation.
class FooterProxy final : public TerminatingWrite {
 public:
  explicit FooterProxy(std::unique_ptr<TerminatingWrite> writer) : writer_(std::move(writer)) {}

  io::Result<std::size_t> write(std::span<const std::uint8_t> bytes) override;
  io::Result<void> flush() override;
  io::Result<void> terminate_ref(AntiCallToken token) override;

 private:
  TerminatingWrite& writer();

  vorbix::util::Crc32 hasher_;
  std::unique_ptr<TerminatingWrite> writer_;
};

// The footer check of an opened file: returns the body (sharing the file's bytes), or
// OpenReadError::IoError naming `path` for a damaged footer, or IncompatibleIndex for an index
// format outside 4 to 7. Reads only the last 8 + J bytes.
[[nodiscard]] std::expected<FileSlice, OpenReadError> check_footer(const FileSlice& file,
                                                                   const std::string& path);

// The footer check, then the CRC-32 of the whole body against the footer's: invalid data naming
// `path` when they differ. Reads the whole file, so callers choose the files worth it.
[[nodiscard]] std::expected<void, OpenReadError> verify_checksum(const FileSlice& file,
                                                                 const std::string& path);

}  // namespace quarnel
