// Log append benchmark: 10,000 InsertNode entries appended and synced one by one, against a raw
// loop of pwrite + fdatasync of the identical bytes in the same directory; and unsynced append
// throughput over 100,000 entries. Usage: wal_bench [--dir D] [--entries N]
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "bench/vorb_bench_common.h"
#include "src/vorb/vorb_file.h"

using namespace vorbix;

namespace {

// Times log appends against the same bytes written straight to a file, so the log's overhead shows
// as a ratio. main builds the entries once and serializes them with raw_bytes, then hands the
// entries to wal_loop_s and the bytes to raw_loop_s, both working in one scratch directory. The
// medians of the raw loop are passed to bench::measure as the reference beside the log's own. A
// failed open, append, write or sync ends the process with status 1 instead of yielding a time.
std::vector<vorb::WalEntry> make_entries(std::size_t n) {
  std::vector<vorb::WalEntry> out;
  out.reserve(n);
  std::vector<float> v(128);
  for (std::size_t i = 0; i < n; ++i) {
    // Entry i holds i, i+1, up to i+127. The largest value main produces is 100126, which a float
    // still represents exactly.
    for (std::size_t d = 0; d < v.size(); ++d) v[d] = static_cast<float>(i + d);
    const std::string id = fmt::format("id-{:013d}", i);  // 16 bytes
    // Fixed-width fields keep the metadata equally long for each i below 10^8. For i = 12345 they
    // are c381, 0.2345 and entry-00012345.
    const std::string meta =
        fmt::format(R"({{"category":"c{:03d}","score":{:.4f},"tag":"entry-{:08d}"}})", i % 997,
                    (i % 10000) / 10000.0, i);  // about 64 bytes
    out.push_back(vorb::WalEntry::insert_node(id, v, meta));
  }
  return out;
}

// The bytes the log holds for the entries (header with timestamp i, then the payload).
std::vector<std::vector<std::uint8_t>> raw_bytes(const std::vector<vorb::WalEntry>& entries) {
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::vector<std::uint8_t> b;
    util::write_u8(b, 1);
    util::write_u8(b, 0);
    util::write_u16(b, 0);
    util::write_u64(b, i);
    // Length and checksum are copied from the entry, so the raw loop pays for no checksum work.
    // The fixed fields add up to 1+1+2+8+4+4 = 20 bytes before the payload.
    util::write_u32(b, entries[i].header.data_len);
    util::write_u32(b, entries[i].header.checksum);
    b.insert(b.end(), entries[i].data.begin(), entries[i].data.end());
    out.push_back(std::move(b));
  }
  return out;
}

// The timer covers just the writes and syncs: opening, closing and unlinking stay outside. O_TRUNC
// makes each run start from an empty file, so the writes extend it as an append does.
double raw_loop_s(const std::string& path, const std::vector<std::vector<std::uint8_t>>& bytes,
                  bool sync) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) std::exit(1);
  off_t off = 0;
  const double t0 = bench::now_s();
  for (const auto& b : bytes) {
    // A short write counts as a failure, because continuing would time fewer bytes than the log
    // wrote.
    if (::pwrite(fd, b.data(), b.size(), off) != static_cast<ssize_t>(b.size())) std::exit(1);
    off += static_cast<off_t>(b.size());
    if (sync && ::fdatasync(fd) != 0) std::exit(1);
  }
  const double t = bench::now_s() - t0;
  ::close(fd);
  ::unlink(path.c_str());
  return t;
}

double wal_loop_s(const std::string& base, const std::vector<vorb::WalEntry>& entries, bool sync) {
  (void)util::default_file_system().remove_all(base + ".vorb");
  (void)util::default_file_system().remove_all(base + ".wal");
  (void)util::default_file_system().remove_all(base + ".wal.meta");
  auto vf = vorb::VorbFile::create(base, 0);
  if (!vf) std::exit(1);
  vorb::Wal& wal = (*vf)->wal();
  // Started after the old files are removed and the new ones created, so setup isn't charged to
  // the log.
  const double t0 = bench::now_s();
  for (const auto& e : entries) {
    vorb::WalEntry copy = e;  // append consumes its entry
    if (!wal.append(std::move(copy))) std::exit(1);
    if (sync && !wal.sync()) std::exit(1);
  }
  return bench::now_s() - t0;
}

}  // namespace

int main(int argc, char** argv) {
  bench::ScratchDir dir(argc, argv);
  std::size_t synced_n = 10000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--entries") synced_n = std::stoul(argv[i + 1]);
  }
  const auto entries = make_entries(100000);
  const auto raw = raw_bytes(entries);
  std::size_t bytes = 0;
  for (const auto& b : raw) bytes += b.size();
  fmt::print("wal_bench: dir {}, entry {} bytes\n", dir.path(), raw[0].size());

  const std::vector<vorb::WalEntry> synced(entries.begin(), entries.begin() + synced_n);
  const std::vector<std::vector<std::uint8_t>> synced_raw(raw.begin(), raw.begin() + synced_n);
  std::vector<double> ours, floor;
  // Raw and log runs alternate, so a slow phase of the device tends to touch both sides, and the
  // median drops a single outlier.
  for (int run = 0; run < 3; ++run) {
    floor.push_back(raw_loop_s(dir.file("raw.bin"), synced_raw, true));
    ours.push_back(wal_loop_s(dir.file("db"), synced, true));
  }
  const double t = bench::median(ours), f = bench::median(floor);
  // Seconds per run become microseconds per entry: 2 s over 10,000 entries is 200 us.
  bench::measure("wal append+sync per entry", t / synced_n * 1e6, "us", f / synced_n * 1e6,
                 "<= 1.1");
  bench::info("wal append+sync entries/s", synced_n / t, "1/s");

  std::vector<double> unsynced, unsynced_floor;
  for (int run = 0; run < 5; ++run) {
    unsynced_floor.push_back(raw_loop_s(dir.file("raw.bin"), raw, false));
    unsynced.push_back(wal_loop_s(dir.file("db"), entries, false));
  }
  // The size of the raw bytes, headers included, serves as the numerator for both throughputs, so
  // their ratio depends on time alone.
  const double mb = bytes / 1e6;
  bench::measure("wal unsynced append throughput", mb / bench::median(unsynced), "MB/s",
                 mb / bench::median(unsynced_floor), ">= 500 MB/s");
  return 0;
}
