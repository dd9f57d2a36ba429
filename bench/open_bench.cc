// Open benchmark: a family of 1,000,000 records of dimension 128 (P.vorb, 512 MB of P.vecs,
// P.records and 10,000 pending log entries), built through create, the row writer and the
// rewrite; then the warm-cache median of 5 opens, each running VorbFile::open,
// load_records_snapshot, load_persisted_snapshot_with_live_slots and pending_wal_entries with
// parsing. Floor: sequential 1 MiB reads of every byte of the family.
// Usage: open_bench [--dir D] [--records N]
#include "bench/vorb_bench_common.h"
#include "src/vorb/vorb_file.h"

using namespace vorbix;

// The writer lives in its own block, so its handle and the generated records are gone before the
// first timed open. Exits with 1 when a build step fails or when the opens yielded nothing to
// count.
int main(int argc, char** argv) {
  bench::ScratchDir dir(argc, argv);
  const std::uint32_t n = bench::records_flag(argc, argv);
  const std::uint32_t dims = 128;
  const std::string base = dir.file("db");
  {
    const double t0 = bench::now_s();
    const bench::GeneratedRecords records(n, dims);
    auto vf = vorb::VorbFile::create(base, dims).value();
    // Four bytes per float: 1,000,000 x 128 x 4 = 512,000,000 bytes. Widening n first keeps the
    // product in 64 bits; in 32 bits it would wrap from n = 8,388,608.
    const std::uint64_t length = std::uint64_t{n} * dims * 4;
    if (!vf->ensure_vector_file(length)) return 1;
    if (!vorb::write_all_vector_rows(*vf->vec_file(), dims, records, n)) return 1;
    if (!vf->sync_vector_file()) return 1;
    if (!vf->ensure_vector_file(length)) return 1;  // maps the written rows
    if (!vf->write_vorb_manifest(records, {})) return 1;
    if (!vf->write_records_snapshot(records, util::Bitmap(), vf->wal_truncation_epoch())) return 1;
    std::vector<float> v(dims, 0.5f);
    // Logged after the records snapshot is written, with ids numbered from n up, so these entries
    // are left for the timed opens to parse.
    for (std::uint32_t i = 0; i < 10000; ++i) {
      if (!vf->wal_append_insert(bench::record_id(n + i), v, R"({"category":"new"})")) return 1;
    }
    if (!vf->wal_sync()) return 1;
    fmt::print("open_bench: {} records built in {:.1f} s in {}\n", n, bench::now_s() - t0,
               dir.path());
  }
  const std::vector<std::string> files = {base + ".vorb", base + ".vecs", base + ".records",
                                          base + ".wal"};
  std::uint64_t family_bytes = 0;
  for (const auto& f : files) family_bytes += util::default_file_system().stat(f).value().size;

  (void)bench::read_files_s(files);  // warm the cache
  std::vector<double> floor, open_t, records_t, snapshot_t, wal_t, total_t;
  std::size_t check = 0;
  for (int run = 0; run < 5; ++run) {
    // Read in each run right before the open, so floor and open meet the same machine state and
    // the pages have just been touched.
    floor.push_back(bench::read_files_s(files));
    const double t0 = bench::now_s();
    auto vf = vorb::VorbFile::open(base).value();
    const double t1 = bench::now_s();
    auto slim = vf->load_records_snapshot().value();
    // Stays empty when there is no records snapshot; the loader below gets a pointer to it either
    // way. Collecting the slots counts towards the records stage, as t2 is taken after it.
    util::Bitmap live;
    if (slim) {
      std::vector<std::uint32_t> slots;
      slots.reserve(slim->id_to_slot.size());
      for (const auto& [id, slot] : slim->id_to_slot) slots.push_back(slot);
      live.add_many(slots);
    }
    const double t2 = bench::now_s();
    const vorb::VorbSnapshot snap = vf->load_persisted_snapshot_with_live_slots(&live);
    const double t3 = bench::now_s();
    const auto pending = vf->pending_wal_entries().value();
    // Parsing belongs to the log stage. Summing the sizes uses each parsed vector: 10,000 entries
    // of 128 floats add 1,280,000 per run.
    for (const auto& e : pending) check += vorb::parse_wal_insert(e.data).value().vector.size();
    const double t4 = bench::now_s();
    check += snap.vectors.size() + (slim ? slim->metadata.size() : 0);
    // The stages share their boundary times, so within one run they add up to the total; their
    // separate medians need not.
    open_t.push_back(t1 - t0);
    records_t.push_back(t2 - t1);
    snapshot_t.push_back(t3 - t2);
    wal_t.push_back(t4 - t3);
    total_t.push_back(t4 - t0);
  }
  const double f = bench::median(floor);
  bench::info("family size", family_bytes / 1e6, "MB");
  bench::info("VorbFile::open", bench::median(open_t), "s");
  bench::info("load_records_snapshot", bench::median(records_t), "s");
  bench::info("load_persisted_snapshot", bench::median(snapshot_t), "s");
  bench::info("pending_wal_entries + parse", bench::median(wal_t), "s");
  bench::measure("open total (warm cache)", bench::median(total_t), "s", f, "<= 2 s");
  return check == 0 ? 1 : 0;
}
