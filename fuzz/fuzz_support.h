// Helpers shared by the fuzz targets: an input splitter whose first byte selects the mode,
// checksum fixers that let mutations reach the decoders behind a CRC, and per-target scratch
// directories for decoders that read files. Not thread-safe: one fuzzing thread per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A property a target checks on a successful decode (a round trip, a bound): its failure is a
// finding, so it aborts like a sanitizer report and libFuzzer keeps the input. Targets define
// only LLVMFuzzerTestOneInput (no LLVMFuzzerInitialize) and keep their helpers in an anonymous
// namespace: the replay build links every target into one program.
#define VORBIX_FUZZ_CHECK(cond)                                            \
  do {                                                                     \
    if (!(cond)) ::vorbix::fuzz::check_failed(#cond, __FILE__, __LINE__); \
  } while (0)

namespace vorbix::fuzz {

[[noreturn]] void check_failed(const char* cond, const char* file, int line);

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// Cuts an input into pieces. Every read succeeds: a read past the end yields zeros or a shorter
// piece, so a target never has to test for exhaustion before taking a field.
class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : bytes_(data, size) {}
  explicit FuzzInput(ByteSpan bytes) : bytes_(bytes) {}

  std::size_t remaining() const { return bytes_.size() - pos_; }
  bool empty() const { return remaining() == 0; }

  // 0 when nothing is left.
  std::uint8_t take_u8();
  // Little-endian; missing bytes read as zero.
  std::uint16_t take_u16();
  std::uint32_t take_u32();
  std::uint64_t take_u64();
  // A value in [0, bound) (0 when bound is 0), from one byte when bound <= 256, else four.
  std::uint32_t take_below(std::uint32_t bound);
  bool take_bool() { return (take_u8() & 1) != 0; }
  // The next `n` bytes, or fewer when the input ends first.
  ByteSpan take_bytes(std::size_t n);
  // A u16 length, then that many bytes (clamped to what is left).
  ByteSpan take_sized();
  // A u32 length, then that many bytes (clamped): for pieces that may exceed 64 KiB.
  ByteSpan take_sized_u32();
  // Everything that is left.
  ByteSpan take_rest();

 private:
  ByteSpan bytes_;
  std::size_t pos_ = 0;
};

// The usual target shape: the first byte is the mode, the rest the payload. Bit 0 of the mode
// asks for checksums to be recomputed (`crc_fixed`); in the text engine's targets, whose reader
// never compares a CRC, it asks for a valid footer to be appended instead (`engine_file`). The
// other bits are the target's own. An empty input gives mode 0 and no payload.
struct ModeInput {
  std::uint8_t mode = 0;
  ByteSpan payload;
  bool crc_fixed() const { return (mode & 1) != 0; }
};
ModeInput split_mode(const std::uint8_t* data, std::size_t size);

// ---- little-endian access and checksums ----
std::uint32_t load_u32(ByteSpan bytes, std::size_t offset);  // 0 when out of range
std::uint64_t load_u64(ByteSpan bytes, std::size_t offset);  // 0 when out of range
// Writes nothing when the four bytes do not fit.
void store_u32(Bytes& bytes, std::size_t offset, std::uint32_t value);
// The CRC-32 of [begin, end) of `bytes` (clamped to the buffer), stored at `crc_offset`; does
// nothing when the CRC field does not fit.
void fix_crc32(Bytes& bytes, std::size_t crc_offset, std::size_t begin, std::size_t end);

// A storage file: the footer's CRC over its first 60 bytes, then, when the footer's manifest
// offset leaves room for the 8-byte prefix, the prefix's CRC over the `length` bytes after it
// (clamped to the file). The footer is fixed again last, so both verify when the layout allows.
void fix_vorb_checksums(Bytes& file);
// A log: each entry's checksum recomputed over its payload (a payload cut short by the end of
// the file is checksummed over what remains), walking the headers as the log's scan does.
void fix_wal_checksums(Bytes& log);

// ---- text engine files ----
// `body` followed by a valid engine footer: the compact JSON of the newest readable version
// with the body's CRC-32, its length as u32 and the magic 1337 (all little-endian). Restated
// here so that the fix does not depend on the footer writer under test.
Bytes with_engine_footer(ByteSpan body);
// The bytes of the engine file a target opens: with bit 0 of `mode` set, `payload` is the body
// and a valid footer is appended, so that mutations reach the decoder behind the footer check;
// with it clear, `payload` is the whole file, its footer (if any) as the input has it.
Bytes engine_file(std::uint8_t mode, ByteSpan payload);
inline Bytes engine_file(const ModeInput& input) { return engine_file(input.mode, input.payload); }

// ---- files ----
// A directory of this process under /dev/shm (or $TMPDIR, or /tmp) for the named target,
// created on first use and removed at exit. The same name always gives the same directory.
const std::string& scratch_dir(std::string_view target);
// Removes everything inside `dir` (the directory stays).
void clear_dir(const std::string& dir);
// Replaces the file with exactly `bytes` (no sync: nothing here must survive a crash).
void write_file(const std::string& path, ByteSpan bytes);
inline void write_file(const std::string& path, std::string_view bytes) {
  write_file(path, ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace vorbix::fuzz
