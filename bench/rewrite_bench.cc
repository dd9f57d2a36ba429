// Rewrite benchmark: write_vorb_manifest of 1,000,000 records of dimension 128 (ids, metadata
// texts, tombstones) plus 64 MB of side-index blobs, in MB/s of storage file written; floor:
// writing and syncing the same byte count in 1 MiB chunks. Median of 5.
// Usage: rewrite_bench [--dir D] [--records N]
#include <fcntl.h>
#include <unistd.h>

#include "bench/vorb_bench_common.h"
#include "src/vorb/vorb_file.h"

using namespace vorbix;

namespace {

double plain_write_s(const std::string& path, std::uint64_t bytes) {
  std::vector<char> chunk(1 << 20, 0x5A);
  const double t0 = bench::now_s();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) std::exit(1);
  for (std::uint64_t done = 0; done < bytes;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), bytes - done));
    if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) std::exit(1);
    done += n;
  }
  if (::fsync(fd) != 0) std::exit(1);
  ::close(fd);
  const double t = bench::now_s() - t0;
  ::unlink(path.c_str());
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  bench::ScratchDir dir(argc, argv);
  const std::uint32_t n = bench::records_flag(argc, argv);
  const bench::GeneratedRecords records(n, 128);
  const std::vector<std::uint8_t> metadata_index(32u << 20, 0x11), sparse(16u << 20, 0x22),
      edges(16u << 20, 0x33);
  vorb::CheckpointOptions options;
  options.metadata_index_bytes = vorb::ByteView(metadata_index);
  options.sparse_index_bytes = vorb::ByteView(sparse);
  options.edge_store_bytes = vorb::ByteView(edges);
  const std::string base = dir.file("db");
  auto vf = vorb::VorbFile::create(base, 128).value();
  fmt::print("rewrite_bench: {} records + 64 MB of blobs in {}\n", n, dir.path());

  std::vector<double> ours, floor;
  std::uint64_t bytes = 0;
  for (int run = 0; run < 5; ++run) {
    const double t0 = bench::now_s();
    if (!vf->write_vorb_manifest(records, options)) return 1;
    ours.push_back(bench::now_s() - t0);
    vf->wait_for_replaced_files();  // the floor runs alone
    bytes = util::default_file_system().stat(base + ".vorb").value().size;
    floor.push_back(plain_write_s(dir.file("plain.bin"), bytes));
  }
  const double mb = bytes / 1e6;
  bench::info("storage file size", mb, "MB");
  bench::info("rewrite time", bench::median(ours), "s");
  bench::measure("rewrite throughput", mb / bench::median(ours), "MB/s",
                 mb / bench::median(floor), ">= 0.5x floor");
  return 0;
}
