// make fuzz-seeds: writes valid seeds, made by the real writers, and the damaged files the
// regression tests pin down into fuzz/corpus/<t>/ (or the folder given as the first argument).
// Single-threaded tool.
#include <cstdio>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/regression_inputs.h"
#include "fuzz/seeds.h"
#include "src/util/fs.h"

namespace vorbix::fuzz {

// Replaced by the definition in fuzz/seeds_indexes.cc when that file is built in.
[[gnu::weak]] void write_index_seeds(const std::string&) {}
// Replaced by the definition in fuzz/seeds_text_termdict.cc when that file is built in.
[[gnu::weak]] void write_text_termdict_seeds(const std::string&) {}
// Replaced by the definition in fuzz/seeds_text_store.cc when that file is built in.
[[gnu::weak]] void write_text_store_seeds(const std::string&) {}
// Replaced by the definition in fuzz/seeds_text_columnar.cc when that file is built in.
[[gnu::weak]] void write_text_columnar_seeds(const std::string&) {}
// Replaced by the definition in fuzz/seeds_text_postings.cc when that file is built in.
[[gnu::weak]] void write_text_postings_seeds(const std::string&) {}
// Replaced by the definition in fuzz/seeds_text.cc when that file is built in.
[[gnu::weak]] void write_text_seeds(const std::string&) {}

namespace {

class SeedWriter {
 public:
  SeedWriter(std::string root, std::string target)
      : dir_(util::join_path(root, target)) {
    auto made = util::default_file_system().create_dirs(dir_);
    if (!made) {
      std::fprintf(stderr, "cannot create %s: %s\n", dir_.c_str(), made.error().message().c_str());
      std::exit(1);
    }
  }

  // Stores `mode` followed by `bytes` as seed-<name>.
  void put(const std::string& name, std::optional<std::uint8_t> mode, const Bytes& bytes) {
    Bytes out;
    if (mode) out.push_back(*mode);
    out.insert(out.end(), bytes.begin(), bytes.end());
    write_file(util::join_path(dir_, "seed-" + name), out);
    ++count_;
  }
  ~SeedWriter() { std::printf("%s: %d seeds\n", dir_.c_str(), count_); }

 private:
  std::string dir_;
  int count_ = 0;
};

// The manifest bytes of a storage file (what the manifest-only mode of vorb_file takes).
Bytes manifest_of(const Bytes& file) {
  const std::uint64_t offset = load_u64(file, file.size() - 64 + 8);
  const std::uint32_t length = load_u32(file, offset);
  return Bytes(file.begin() + offset + 8, file.begin() + offset + 8 + length);
}

void write_storage_seeds(const std::string& root) {
  SeedWriter vorb(root, "vorb_file");
  const Bytes empty = new_storage_file();
  const Bytes records = storage_file_with_records(false);
  const Bytes quantized = storage_file_with_records(true);
  vorb.put("new-store", 0, empty);
  vorb.put("records", 0, records);
  vorb.put("records-crc-fixed", 1, records);
  vorb.put("quantized", 1, quantized);
  vorb.put("manifest", 2, manifest_of(records));
  vorb.put("manifest-quantized", 3, manifest_of(quantized));
  vorb.put("short-4159", 0, short_storage_file());
  vorb.put("manifest-length-off-by-one", 0, manifest_length_off_by_one());

  SeedWriter wal(root, "wal");
  const Bytes log = log_with_every_kind();
  Bytes meta(32, 0);
  meta[24] = 3;  // epoch 3
  Bytes with_meta = meta;
  with_meta.insert(with_meta.end(), log.begin(), log.end());
  wal.put("every-kind", 0, log);
  wal.put("every-kind-crc-fixed", 1, log);
  wal.put("every-kind-meta", 2, with_meta);
  wal.put("torn-tail", 0, log_with_cut_payload());

  SeedWriter snapshot(root, "records_snapshot");
  const Bytes snap = records_snapshot();
  snapshot.put("records", std::nullopt, snap);
  snapshot.put("no-epoch", std::nullopt, Bytes(snap.begin(), snap.end() - 8));
  snapshot.put("claims-1e8-ids", std::nullopt, records_claiming_many_ids());

  SeedWriter store(root, "store_open");
  StoreFiles mixed;
  mixed[0] = records;
  mixed[1] = log;
  mixed[4] = snap;
  store.put("flushed", std::nullopt, encode_store_open_input(0, flushed_store(false)));
  store.put("flushed-then-logged", std::nullopt, encode_store_open_input(1, flushed_store(true)));
  store.put("records-log-snapshot", std::nullopt, encode_store_open_input(1, mixed));
  if (auto bad = store_with_bad_upper_neighbour()) {
    store.put("upper-neighbour-beyond-count", std::nullopt, encode_store_open_input(0, *bad));
  }
  store.put("level0-neighbour-beyond-count", std::nullopt,
            encode_store_open_input(0, store_with_bad_level0_neighbour()));
}

}  // namespace
}  // namespace vorbix::fuzz

int main(int argc, char** argv) {
  const std::string root = argc > 1 ? argv[1] : std::string(VORBIX_FUZZ_DIR) + "/corpus";
  vorbix::fuzz::write_storage_seeds(root);
  vorbix::fuzz::write_index_seeds(root);
  vorbix::fuzz::write_text_termdict_seeds(root);
  vorbix::fuzz::write_text_store_seeds(root);
  vorbix::fuzz::write_text_columnar_seeds(root);
  vorbix::fuzz::write_text_postings_seeds(root);
  vorbix::fuzz::write_text_seeds(root);
  vorbix::fuzz::write_text_query_seeds(root);
  return 0;
}
