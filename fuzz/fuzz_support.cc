// Input splitting, checksum fixing and scratch directories for the fuzz targets. Not
// thread-safe: one fuzzing thread per process.
#include "fuzz/fuzz_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "src/util/crc32.h"
#include "src/util/error.h"
#include "src/util/fs.h"

namespace vorbix::fuzz {

// Turns raw fuzz input into something a decoder will look at: it cuts the input into fields,
// recomputes the checksums of mutated storage and log files, appends a footer to text engine
// bodies, and provides scratch files on disk. FuzzInput moves a position forward over bytes it
// does not own. The checksum fixers rest on load_u32 and store_u32, which tolerate offsets out of
// range, so damaged layouts can be walked. Scratch directories share one root, created on first
// request and held by a function-local static. check_failed prints the broken condition and
// aborts.
void check_failed(const char* cond, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, cond);
  std::abort();
}

std::uint8_t FuzzInput::take_u8() {
  if (pos_ >= bytes_.size()) return 0;
  return bytes_[pos_++];
}

std::uint16_t FuzzInput::take_u16() {
  // The low byte is read in its own statement because the operands of | have no fixed evaluation
  // order. Bytes 34 12 give 0x1234, and a lone 34 gives 0x0034.
  const std::uint16_t lo = take_u8();
  return static_cast<std::uint16_t>(lo | (static_cast<std::uint16_t>(take_u8()) << 8));
}

std::uint32_t FuzzInput::take_u32() {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(take_u8()) << (8 * i);
  return v;
}

std::uint64_t FuzzInput::take_u64() {
  const std::uint64_t lo = take_u32();
  return lo | (static_cast<std::uint64_t>(take_u32()) << 32);
}

// Small bounds cost one byte, which leaves more input for later fields: 256 still takes one, 257
// takes four. A zero bound returns before the modulo and consumes nothing.
std::uint32_t FuzzInput::take_below(std::uint32_t bound) {
  if (bound == 0) return 0;
  const std::uint32_t v = bound <= 256 ? take_u8() : take_u32();
  return v % bound;
}

// The result is a view into the input, not a copy, so it is valid as long as the caller's buffer
// is.
ByteSpan FuzzInput::take_bytes(std::size_t n) {
  const std::size_t k = std::min(n, remaining());
  const ByteSpan out = bytes_.subspan(pos_, k);
  pos_ += k;
  return out;
}

ByteSpan FuzzInput::take_sized() { return take_bytes(take_u16()); }

ByteSpan FuzzInput::take_sized_u32() { return take_bytes(take_u32()); }

ByteSpan FuzzInput::take_rest() { return take_bytes(remaining()); }

ModeInput split_mode(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {};
  return {data[0], ByteSpan(data + 1, size - 1)};
}

std::uint32_t load_u32(ByteSpan bytes, std::size_t offset) {
  // Checking offset first and then subtracting avoids computing offset + 4, which could wrap for
  // an offset read from mutated bytes.
  if (offset > bytes.size() || bytes.size() - offset < 4) return 0;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(bytes[offset + i]) << (8 * i);
  return v;
}

std::uint64_t load_u64(ByteSpan bytes, std::size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 8) return 0;
  return load_u32(bytes, offset) | (static_cast<std::uint64_t>(load_u32(bytes, offset + 4)) << 32);
}

void store_u32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
  if (offset > bytes.size() || bytes.size() - offset < 4) return;
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void fix_crc32(Bytes& bytes, std::size_t crc_offset, std::size_t begin, std::size_t end) {
  // end is clamped before begin, so end - begin cannot wrap. For 10 bytes and the range [20, 30)
  // both become 10, and the CRC is that of an empty range.
  end = std::min(end, bytes.size());
  begin = std::min(begin, end);
  store_u32(bytes, crc_offset,
            util::crc32(ByteSpan(bytes.data() + begin, end - begin)));
}

namespace {

// Layout constants of the storage file and the log, restated so that fixing bytes does not
// depend on the decoders under test.
constexpr std::size_t kFooterSize = 64;
// The last four bytes of the footer hold the CRC itself and so are not covered by it.
constexpr std::size_t kFooterCrcCovered = 60;
// A u32 length followed by the u32 CRC of the bytes after the prefix.
constexpr std::size_t kManifestPrefix = 8;
constexpr std::size_t kWalHeader = 20;

}  // namespace

void fix_vorb_checksums(Bytes& file) {
  if (file.size() < kFooterSize) return;
  const std::size_t footer = file.size() - kFooterSize;
  const std::uint64_t offset = load_u64(file, footer + 8);
  // The offset comes from mutated bytes, so it is tested as a 64-bit value before anything is
  // added to it. In a 200-byte file the footer starts at 136; with offset 100 and length 28, the
  // CRC covers [108, 136) and is stored at 104.
  if (offset <= file.size() && file.size() - offset >= kManifestPrefix) {
    const std::size_t start = static_cast<std::size_t>(offset) + kManifestPrefix;
    const std::uint32_t length = load_u32(file, static_cast<std::size_t>(offset));
    const std::size_t end = length > file.size() - start ? file.size() : start + length;
    fix_crc32(file, static_cast<std::size_t>(offset) + 4, start, end);
  }
  // The manifest prefix may overlap the footer in a mutated file: the footer wins.
  fix_crc32(file, footer + kFooterCrcCovered, footer, footer + kFooterCrcCovered);
}

void fix_wal_checksums(Bytes& log) {
  std::size_t at = 0;
  // at never passes log.size(), since end is clamped to it, so the subtraction cannot wrap. Each
  // round advances by at least the 20 header bytes, which guarantees the loop ends. A first entry
  // with length 5 puts the next header at 25.
  while (log.size() - at >= kWalHeader) {
    const std::uint32_t len = load_u32(log, at + 12);
    const std::size_t start = at + kWalHeader;
    const std::size_t end = len > log.size() - start ? log.size() : start + len;
    // Every kind is framed alike, Checkpoint and unknown codes included: fix them all.
    if (end == start) {
      store_u32(log, at + 16, 0);
    } else {
      fix_crc32(log, at + 16, start, end);
    }
    at = end;
  }
}

namespace {

// The engine's footer magic and the newest version its readers accept.
constexpr std::uint32_t kEngineFooterMagic = 1337;
// Spliced into the footer unquoted, so it has to remain a complete JSON object.
constexpr std::string_view kEngineFooterVersion =
    R"({"major":0,"minor":25,"patch":0,"index_format_version":7})";

void append_u32(Bytes& bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

Bytes with_engine_footer(ByteSpan body) {
  Bytes file(body.begin(), body.end());
  std::string json = "{\"version\":";
  json += kEngineFooterVersion;
  // The CRC covers the body alone and is printed in decimal. It is taken before the footer is
  // appended, and the length written next counts just the JSON, not the eight bytes that follow
  // it.
  json += ",\"crc\":" + std::to_string(util::crc32(body)) + "}";
  file.insert(file.end(), json.begin(), json.end());
  append_u32(file, static_cast<std::uint32_t>(json.size()));
  append_u32(file, kEngineFooterMagic);
  return file;
}

Bytes engine_file(std::uint8_t mode, ByteSpan payload) {
  if ((mode & 1) != 0) return with_engine_footer(payload);
  return Bytes(payload.begin(), payload.end());
}

namespace {

// Owns the per-target directories and removes them when the process exits normally.
class ScratchRoot {
 public:
  // An empty root_ means no directory was requested, and there is nothing to remove. Abort runs no
  // static destructors, so after a failed check the directory stays behind.
  ~ScratchRoot() {
    if (!root_.empty()) (void)util::default_file_system().remove_all(root_);
  }

  // The returned reference stays valid when other targets are added, because std::map doesn't move
  // its nodes. A name enters the map after its directory has been created.
  const std::string& dir(std::string_view target) {
    auto it = dirs_.find(target);
    if (it != dirs_.end()) return it->second;
    if (root_.empty()) root_ = make_root();
    std::string path = util::join_path(root_, std::string(target));
    auto made = util::default_file_system().create_dirs(path);
    VX_INVARIANT(made.has_value(), "cannot create a fuzz scratch directory");
    return dirs_.emplace(std::string(target), std::move(path)).first->second;
  }

 private:
  static std::string make_root() {
    std::string base = "/dev/shm";
    if (::access(base.c_str(), W_OK) != 0) {
      const char* tmp = std::getenv("TMPDIR");
      base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    }
    std::string templ = base + "/vorbix-fuzz-XXXXXX";
    // mkdtemp replaces the X characters inside templ itself, which is why templ can be returned as
    // the finished path.
    const char* made = ::mkdtemp(templ.data());
    VX_INVARIANT(made != nullptr, "mkdtemp failed for the fuzz scratch root");
    return templ;
  }

  std::string root_;
  std::map<std::string, std::string, std::less<>> dirs_;
};

ScratchRoot& scratch_root() {
  static ScratchRoot root;
  return root;
}

}  // namespace

const std::string& scratch_dir(std::string_view target) { return scratch_root().dir(target); }

// Best effort: an unreadable directory is left as it is, and failures to remove single entries are
// ignored.
void clear_dir(const std::string& dir) {
  util::FileSystem& fs = util::default_file_system();
  auto names = fs.list_dir(dir);
  if (!names) return;
  for (const std::string& name : *names) (void)fs.remove_all(util::join_path(dir, name));
}

void write_file(const std::string& path, ByteSpan bytes) {
  util::FileSystem& fs = util::default_file_system();
  auto file = fs.open(path, util::OpenOptions::create_truncate());
  VX_INVARIANT(file.has_value(), "cannot write a fuzz scratch file");
  auto written = (*file)->write_all(bytes);
  VX_INVARIANT(written.has_value(), "cannot write a fuzz scratch file");
}

}  // namespace vorbix::fuzz
