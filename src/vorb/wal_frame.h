// The log's structure as the writer lays it down (doc/wal.md): every append is one frame — a
// header that records where the append starts, how long the log was at its last sync, and
// checksums over itself and its entries, then the entries — and a log written before frames is
// a plain run of entries. The walk reads that structure back: it finds where the intact log
// ends and tells a torn last append from damage. Plain functions; a file handle is used by one
// caller at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/util/fs.h"
#include "src/vorb/storage_error.h"
#include "src/vorb/wal.h"

namespace vorbix::vorb {

inline constexpr std::size_t kWalFrameHeaderSize = 36;
// The most entry bytes one frame holds; a larger append is written as several frames.
inline constexpr std::uint32_t kWalMaxFrameBody = 256u << 20;

// Where one append lies in the log and what the writer knew when it wrote it.
struct WalFramePlace {
  std::uint64_t offset = 0;  // where the append starts
  std::uint64_t synced = 0;  // the log's length at its last successful sync (at most `offset`)
};

// Appends the frames of `entries`, their timestamps counting up from `first_timestamp`, to
// `out`, laid out to be written at `place.offset`.
void frame_entries(std::span<const WalEntry> entries, std::uint64_t first_timestamp,
                   WalFramePlace place, std::vector<std::uint8_t>& out);

// What the walk found: where the intact log ends (the rest is a torn last append, to be cut),
// and its entries' count and largest timestamp.
struct WalExtent {
  std::uint64_t end = 0;
  std::uint64_t entry_count = 0;
  std::optional<std::uint64_t> max_timestamp;
};

// Walks the first `size` bytes of the log at `path`. Bytes the writer would not have written
// end the intact log there: they are a torn last append, unless the log provably holds an
// acknowledged append after them — a frame written once the log had been synced past them, or,
// in a log written before frames, a complete entry — which makes them damage: the walk then
// fails with an invalid-data error naming the log, and nothing is changed. A complete entry of
// a log without frames whose length exceeds the reader's limit fails the walk as well.
[[nodiscard]] StorageResult<WalExtent> walk_log(util::File& file, std::uint64_t size,
                                                const std::string& path);

// The entries of the first `end` bytes of a log that walk_log accepted, in log order.
[[nodiscard]] StorageResult<std::vector<WalEntry>> read_log_entries(util::File& file,
                                                                    std::uint64_t end);

}  // namespace vorbix::vorb
