// HNSW benchmark: this index against hnswlib, faiss (IndexHNSWFlat) and
// usearch on the same clustered Gaussian data files, in one run and one table.
// Without arguments it is the driver: it writes the data files once (outside
// the repository), runs this index in a child process per setting, runs the
// peers through bench/hnsw_peers.py, and prints recall, QPS, build times and
// memory as ratios to hnswlib. `--smoke` runs a tiny set in about a second;
// `--build-only --base FILE [--rows N] [--threads T] [--repeat R]` times the
// parallel build alone.
// Single-threaded driver; the index runs its own work on the shared pool.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <oneapi/tbb/global_control.h>

#include "bench/side_bench_common.h"
#include "src/distance/ops.h"
#include "src/util/cpu.h"
#include "src/util/pool.h"
#include "src/vector/hnsw/index.h"

#ifndef VORBIX_SOURCE_DIR
#define VORBIX_SOURCE_DIR "."
#endif
#ifndef VORBIX_PYTHON
#define VORBIX_PYTHON "python3"
#endif

namespace {

namespace fs = std::filesystem;
using vorbix::Metric;
using vorbix::hnsw::HNSWIndex;
using vorbix::hnsw::HNSWParams;
using vorbix::side_bench::cpu_model;
using Json = nlohmann::json;

// ---- data files ----

struct Matrix {
  size_t rows = 0, dim = 0;
  std::vector<float> data;
  std::span<const float> row(size_t i) const { return {data.data() + i * dim, dim}; }
};

void write_fvecs(const fs::path& path, const Matrix& m) {
  std::ofstream out(path, std::ios::binary);
  const int32_t d = static_cast<int32_t>(m.dim);
  for (size_t i = 0; i < m.rows; ++i) {
    out.write(reinterpret_cast<const char*>(&d), 4);
    out.write(reinterpret_cast<const char*>(m.data.data() + i * m.dim), 4 * m.dim);
  }
}

std::optional<Matrix> read_fvecs(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Matrix m;
  int32_t d = 0;
  while (in.read(reinterpret_cast<char*>(&d), 4)) {
    if (d <= 0 || (m.dim != 0 && static_cast<size_t>(d) != m.dim)) return std::nullopt;
    m.dim = static_cast<size_t>(d);
    const size_t at = m.data.size();
    m.data.resize(at + m.dim);
    if (!in.read(reinterpret_cast<char*>(m.data.data() + at), 4 * m.dim)) return std::nullopt;
    ++m.rows;
  }
  return m;
}

void write_ivecs(const fs::path& path, const std::vector<std::vector<int32_t>>& rows) {
  std::ofstream out(path, std::ios::binary);
  for (const auto& r : rows) {
    const int32_t k = static_cast<int32_t>(r.size());
    out.write(reinterpret_cast<const char*>(&k), 4);
    out.write(reinterpret_cast<const char*>(r.data()), 4 * r.size());
  }
}

std::vector<std::vector<int32_t>> read_ivecs(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::vector<int32_t>> rows;
  int32_t k = 0;
  while (in.read(reinterpret_cast<char*>(&k), 4)) {
    if (k < 0 || k > 100000) break;
    std::vector<int32_t> r(static_cast<size_t>(k));
    if (!in.read(reinterpret_cast<char*>(r.data()), 4 * r.size())) break;
    rows.push_back(std::move(r));
  }
  return rows;
}

// A little-endian float32 two-dimensional .npy file.
std::optional<Matrix> read_npy(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[8];
  if (!in.read(magic, 8) || std::memcmp(magic, "\x93NUMPY", 6) != 0) return std::nullopt;
  uint32_t header_len = 0;
  if (magic[6] == 1) {
    uint16_t h;
    in.read(reinterpret_cast<char*>(&h), 2);
    header_len = h;
  } else {
    in.read(reinterpret_cast<char*>(&header_len), 4);
  }
  std::string header(header_len, '\0');
  if (!in.read(header.data(), header_len)) return std::nullopt;
  if (header.find("'<f4'") == std::string::npos ||
      header.find("'fortran_order': False") == std::string::npos) {
    return std::nullopt;
  }
  const auto open = header.find('(', header.find("'shape'"));
  size_t rows = 0, dim = 0;
  if (open == std::string::npos ||
      std::sscanf(header.c_str() + open, "(%zu, %zu)", &rows, &dim) != 2 || dim == 0) {
    return std::nullopt;
  }
  Matrix m{rows, dim, std::vector<float>(rows * dim)};
  if (!in.read(reinterpret_cast<char*>(m.data.data()), 4 * m.data.size())) return std::nullopt;
  return m;
}

struct MixtureSpec {
  size_t base, queries, dim, clusters;
  float centre_scale, spread;
  uint32_t seed;
};

// Clustered Gaussian data: centres ~ N(0, centre_scale^2), points = a random
// centre + N(0, spread^2) per dimension; queries from the same mixture.
std::pair<Matrix, Matrix> make_mixture(const MixtureSpec& s) {
  std::mt19937_64 rng(s.seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> centres(s.clusters * s.dim);
  for (float& c : centres) c = s.centre_scale * g(rng);
  auto fill = [&](size_t rows) {
    Matrix m{rows, s.dim, std::vector<float>(rows * s.dim)};
    for (size_t i = 0; i < rows; ++i) {
      const float* c = centres.data() + (rng() % s.clusters) * s.dim;
      for (size_t j = 0; j < s.dim; ++j) m.data[i * s.dim + j] = c[j] + s.spread * g(rng);
    }
    return m;
  };
  Matrix base = fill(s.base);
  Matrix queries = fill(s.queries);
  return {std::move(base), std::move(queries)};
}

// Exact top-k by the project's kernel (squared L2, ties by id), on the pool.
std::vector<std::vector<int32_t>> ground_truth(const Matrix& base, const Matrix& queries,
                                               size_t k) {
  std::vector<std::vector<int32_t>> out(queries.rows);
  vorbix::util::parallel_for(0, queries.rows, 8, [&](size_t q) {
    std::vector<std::pair<float, int32_t>> heap;
    heap.reserve(k + 1);
    for (size_t i = 0; i < base.rows; ++i) {
      const float d = vorbix::distance::l2_distance_squared(queries.row(q).data(),
                                                            base.row(i).data(), base.dim);
      const std::pair<float, int32_t> e{d, static_cast<int32_t>(i)};
      if (heap.size() < k) {
        heap.push_back(e);
        std::push_heap(heap.begin(), heap.end());
      } else if (e < heap.front()) {
        std::pop_heap(heap.begin(), heap.end());
        heap.back() = e;
        std::push_heap(heap.begin(), heap.end());
      }
    }
    std::sort(heap.begin(), heap.end());
    for (const auto& [d, i] : heap) out[q].push_back(i);
  });
  return out;
}

struct Dataset {
  std::string name;
  fs::path base, queries, gt;
  std::string description;
};

Dataset prepare_synthetic(const fs::path& dir, const std::string& name, const MixtureSpec& spec) {
  Dataset ds{name, dir / (name + "_base.fvecs"), dir / (name + "_query.fvecs"),
             dir / (name + "_gt100.ivecs"),
             fmt::format("{} x {}d base, {} queries; {} Gaussian clusters, centres N(0,{}^2), "
                         "spread {}, seed {}",
                         spec.base, spec.dim, spec.queries, spec.clusters, spec.centre_scale,
                         spec.spread, spec.seed)};
  if (fs::exists(ds.base) && fs::exists(ds.queries) && fs::exists(ds.gt)) return ds;
  fs::create_directories(dir);
  fmt::print("generating {} ...\n", name);
  std::fflush(stdout);
  auto [base, queries] = make_mixture(spec);
  write_fvecs(ds.base, base);
  write_fvecs(ds.queries, queries);
  write_ivecs(ds.gt, ground_truth(base, queries, std::min<size_t>(100, spec.base)));
  return ds;
}

// A real embedding file: its last 1,000 rows are the queries.
std::optional<Dataset> prepare_real(const fs::path& dir, const fs::path& file) {
  std::optional<Matrix> all =
      file.extension() == ".npy" ? read_npy(file) : read_fvecs(file);
  if (!all || all->rows < 2000) return std::nullopt;
  const std::string name = "real_" + file.stem().string();
  Dataset ds{name, dir / (name + "_base.fvecs"), dir / (name + "_query.fvecs"),
             dir / (name + "_gt100.ivecs"),
             fmt::format("{}: {} x {}d, last 1000 rows as queries", file.string(),
                         all->rows - 1000, all->dim)};
  if (fs::exists(ds.gt)) return ds;
  Matrix base{all->rows - 1000, all->dim,
              std::vector<float>(all->data.begin(), all->data.end() - 1000 * all->dim)};
  Matrix queries{1000, all->dim,
                 std::vector<float>(all->data.end() - 1000 * all->dim, all->data.end())};
  fs::create_directories(dir);
  write_fvecs(ds.base, base);
  write_fvecs(ds.queries, queries);
  write_ivecs(ds.gt, ground_truth(base, queries, 100));
  return ds;
}

// ---- measuring ----

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// VmRSS or VmHWM in bytes.
uint64_t status_bytes(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::strlen(key) + 1)) * 1024;
  }
  return 0;
}
// Resets the peak resident set (VmHWM) to the current one.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct MemoryProbe {
  uint64_t before = 0;
  MemoryProbe() {
    reset_peak_rss();
    before = status_bytes("VmRSS:");
  }
  Json finish(size_t n) const {
    const uint64_t after = status_bytes("VmRSS:");
    const uint64_t peak = status_bytes("VmHWM:");
    return {{"rss_growth_per_vector", n ? static_cast<double>(after - std::min(after, before)) / n : 0},
            {"peak_rss_mb", static_cast<double>(peak) / 1e6}};
  }
};

double recall_at_10(const std::vector<std::vector<uint32_t>>& found,
                    const std::vector<std::vector<int32_t>>& gt) {
  size_t hit = 0, total = 0;
  for (size_t q = 0; q < found.size(); ++q) {
    const size_t k = std::min<size_t>(10, gt[q].size());
    for (uint32_t id : found[q]) {
      hit += std::find(gt[q].begin(), gt[q].begin() + k, static_cast<int32_t>(id)) !=
             gt[q].begin() + k;
    }
    total += k;
  }
  return total ? static_cast<double>(hit) / total : 0.0;
}

Json sweep(const HNSWIndex& index, const Matrix& queries,
           const std::vector<std::vector<int32_t>>& gt, const std::vector<uint64_t>& efs) {
  Json points = Json::array();
  for (uint64_t ef : efs) {
    std::vector<std::vector<uint32_t>> found(queries.rows);
    double t0 = now_seconds();
    for (size_t q = 0; q < queries.rows; ++q) {
      auto r = index.search(queries.row(q), 10, std::max<uint64_t>(ef, 10));
      for (const auto& h : *r) found[q].push_back(h.id);
    }
    const double single = queries.rows / (now_seconds() - t0);
    const double recall = recall_at_10(found, gt);
    t0 = now_seconds();
    vorbix::util::parallel_for(0, queries.rows, 16, [&](size_t q) {
      auto r = index.search(queries.row(q), 10, std::max<uint64_t>(ef, 10));
      found[q].clear();
      for (const auto& h : *r) found[q].push_back(h.id);
    });
    const double batch = queries.rows / (now_seconds() - t0);
    points.push_back({{"ef", ef}, {"recall", recall}, {"qps_1t", single}, {"qps_batch", batch}});
  }
  return points;
}

std::vector<std::vector<float>> rows_of(const Matrix& m) {
  std::vector<std::vector<float>> out(m.rows);
  for (size_t i = 0; i < m.rows; ++i) out[i].assign(m.row(i).begin(), m.row(i).end());
  return out;
}

// CPU seconds of the whole process: on a shared machine a steadier figure
// of the work a build does than its wall time.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// The parallel build alone on a given data file (.fvecs or .npy), `repeat`
// times in this process: one JSON line per build with its seconds and vectors
// per second. Alternating two module builds side by side is the caller's job.
int run_build_only(const std::map<std::string, std::string>& args) {
  const fs::path path = args.at("base");
  const std::optional<Matrix> base =
      path.extension() == ".npy" ? read_npy(path) : read_fvecs(path);
  if (!base) {
    fmt::print(stderr, "cannot read {}\n", path.string());
    return 1;
  }
  const HNSWParams params = HNSWParams::for_store(
      args.count("m") ? std::stoull(args.at("m")) : 16,
      args.count("efc") ? std::stoull(args.at("efc")) : 100);
  const int repeat = args.count("repeat") ? std::stoi(args.at("repeat")) : 1;
  std::optional<tbb::global_control> threads;
  if (args.count("threads")) {
    threads.emplace(tbb::global_control::max_allowed_parallelism, std::stoull(args.at("threads")));
  }
  const size_t rows_used =
      args.count("rows") ? std::min<size_t>(base->rows, std::stoull(args.at("rows"))) : base->rows;
  for (int r = 0; r < repeat; ++r) {
    auto rows = rows_of(*base);
    rows.resize(rows_used);
    const double c0 = cpu_seconds();
    const double t0 = now_seconds();
    auto index = HNSWIndex::build_parallel(base->dim, params, Metric::L2, false, std::move(rows));
    const double seconds = now_seconds() - t0;
    const double cpu = cpu_seconds() - c0;
    if (!index) return 1;
    fmt::print("BUILD {}\n", Json{{"rows", rows_used},
                                  {"dim", base->dim},
                                  {"threads", vorbix::util::pool_concurrency()},
                                  {"build_s", seconds},
                                  {"cpu_s", cpu},
                                  {"vec_per_s", rows_used / seconds}}
                                 .dump());
    std::fflush(stdout);
  }
  return 0;
}

// One system run of this index: prints one JSON line per variant.
int run_vorbix(const std::map<std::string, std::string>& args) {
  const Matrix base = *read_fvecs(args.at("base"));
  const Matrix queries = *read_fvecs(args.at("queries"));
  const auto gt = read_ivecs(args.at("gt"));
  const HNSWParams params =
      HNSWParams::for_store(std::stoull(args.at("m")), std::stoull(args.at("efc")));
  std::vector<uint64_t> efs;
  std::stringstream ss(args.at("efs"));
  for (std::string t; std::getline(ss, t, ',');) efs.push_back(std::stoull(t));
  const bool single_build = args.count("single-build") && args.at("single-build") == "1";

  Json out = {{"system", "vorbix"}, {"threads", vorbix::util::pool_concurrency()}};
  if (single_build) {
    MemoryProbe probe;
    const double t0 = now_seconds();
    auto index = HNSWIndex::create(base.dim, params, Metric::L2, false);
    for (size_t i = 0; i < base.rows; ++i) (void)index->insert(base.row(i));
    out["build_1t_s"] = now_seconds() - t0;
    out["memory_1t"] = probe.finish(base.rows);
  }
  {
    auto rows = rows_of(base);
    MemoryProbe probe;
    const double t0 = now_seconds();
    auto index =
        HNSWIndex::build_parallel(base.dim, params, Metric::L2, false, std::move(rows));
    out["build_nt_s"] = now_seconds() - t0;
    out["memory"] = probe.finish(base.rows);
    out["memory"]["index_bytes_per_vector"] =
        static_cast<double>(index->storage().memory_usage()) / base.rows;
    out["sweep"] = sweep(*index, queries, gt, efs);
  }
  fmt::print("RESULT {}\n", out.dump());
  std::fflush(stdout);

  Json sq8 = {{"system", "vorbix-sq8"}};
  {
    auto rows = rows_of(base);
    MemoryProbe probe;
    const double t0 = now_seconds();
    auto index = HNSWIndex::build_parallel(base.dim, params, Metric::L2, true, std::move(rows));
    sq8["build_nt_s"] = now_seconds() - t0;
    sq8["memory"] = probe.finish(base.rows);
    sq8["memory"]["index_bytes_per_vector"] =
        static_cast<double>(index->storage().memory_usage()) / base.rows;
    sq8["sweep"] = sweep(*index, queries, gt, efs);
  }
  fmt::print("RESULT {}\n", sq8.dump());
  return 0;
}

// ---- driver ----

std::vector<Json> run_child(const std::string& command) {
  std::vector<Json> results;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return results;
  char buf[1 << 16];
  std::string text;
  while (fgets(buf, sizeof buf, p)) {
    std::string line(buf);
    if (line.rfind("RESULT ", 0) == 0) {
      results.push_back(Json::parse(line.substr(7), nullptr, false));
    } else {
      std::fputs(buf, stdout);  // peers' "not installed" notes and errors
    }
  }
  pclose(p);
  return results;
}

// QPS at a recall target, interpolated linearly along the ef sweep.
std::optional<double> qps_at(const Json& sweep, double target, const char* key) {
  for (size_t i = 0; i < sweep.size(); ++i) {
    const double r = sweep[i]["recall"];
    if (r < target) continue;
    if (i == 0) return sweep[i][key].get<double>();
    const double r0 = sweep[i - 1]["recall"], q0 = sweep[i - 1][key], q1 = sweep[i][key];
    if (r == r0) return q1;
    return q0 + (q1 - q0) * (target - r0) / (r - r0);
  }
  return std::nullopt;
}

std::string ratio(std::optional<double> a, std::optional<double> b) {
  if (!a || !b || *b == 0) return "-";
  return fmt::format("{:.2f}", *a / *b);
}
std::string num(std::optional<double> a, const char* f = "{:.0f}") {
  return a ? fmt::format(fmt::runtime(f), *a) : std::string("-");
}
std::optional<double> field(const Json& j, std::initializer_list<const char*> path) {
  const Json* cur = &j;
  for (const char* k : path) {
    if (!cur->is_object() || !cur->contains(k)) return std::nullopt;
    cur = &(*cur)[k];
  }
  if (!cur->is_number()) return std::nullopt;
  return cur->get<double>();
}

std::string tier() {
  const auto& f = vorbix::util::cpu_features();
  if (f.avx && f.avx2 && f.avx512f && f.f16c && f.fma && f.sse3 && f.ssse3 && f.sse41) {
    return "avx512";
  }
  if (f.avx && f.avx2 && f.sse3 && f.ssse3 && f.sse41) return "avx2";
  if (f.sse3 && f.ssse3 && f.sse41) return "sse4.1";
  return "default";
}

struct Setting {
  uint64_t m, efc;
};

void print_tables(const Dataset& ds, const Setting& s, const std::vector<Json>& results) {
  std::map<std::string, Json> by;
  for (const Json& r : results) {
    if (r.is_object() && r.contains("system")) by[r["system"].get<std::string>()] = r;
  }
  fmt::print("\n## {}  M={} ef_construction={}\n", ds.name, s.m, s.efc);
  const Json none;
  const Json& ref = by.count("hnswlib") ? by["hnswlib"] : none;
  const auto ref_qps = ref.is_null() ? std::nullopt : qps_at(ref["sweep"], 0.95, "qps_1t");
  const auto ref_bqps = ref.is_null() ? std::nullopt : qps_at(ref["sweep"], 0.95, "qps_batch");
  fmt::print("{:<11} {:>9} {:>7} {:>9} {:>7} {:>9} {:>7} {:>9} {:>7} {:>9} {:>9} {:>9}\n",
             "system", "qps@.95", "x", "bqps@.95", "x", "build1t", "x", "buildNt", "x",
             "B/vec", "rss/vec", "peakMB");
  for (const char* name : {"hnswlib", "vorbix", "faiss", "usearch"}) {
    if (!by.count(name)) {
      fmt::print("{:<11} (not run)\n", name);
      continue;
    }
    const Json& r = by[name];
    const auto qps = qps_at(r["sweep"], 0.95, "qps_1t");
    const auto bqps = qps_at(r["sweep"], 0.95, "qps_batch");
    const auto b1 = field(r, {"build_1t_s"}), bn = field(r, {"build_nt_s"});
    fmt::print("{:<11} {:>9} {:>7} {:>9} {:>7} {:>9} {:>7} {:>9} {:>7} {:>9} {:>9} {:>9}\n",
               name, num(qps), ratio(qps, ref_qps), num(bqps), ratio(bqps, ref_bqps),
               num(b1, "{:.2f}"), ratio(b1, field(ref, {"build_1t_s"})), num(bn, "{:.2f}"),
               ratio(bn, field(ref, {"build_nt_s"})),
               num(field(r, {"memory", "index_bytes_per_vector"})),
               num(field(r, {"memory", "rss_growth_per_vector"})),
               num(field(r, {"memory", "peak_rss_mb"})));
  }
  // Per ef: recall (difference to hnswlib) and single-thread QPS (ratio).
  fmt::print("{:<11} {:>5} {:>8} {:>8} {:>9} {:>7} {:>9}\n", "system", "ef", "recall", "d-hnsw",
             "qps_1t", "x", "qps_batch");
  for (const char* name : {"hnswlib", "vorbix", "faiss", "usearch"}) {
    if (!by.count(name)) continue;
    const Json& sw = by[name]["sweep"];
    for (size_t i = 0; i < sw.size(); ++i) {
      std::optional<double> ref_recall, ref_q;
      if (!ref.is_null() && i < ref["sweep"].size()) {
        ref_recall = ref["sweep"][i]["recall"].get<double>();
        ref_q = ref["sweep"][i]["qps_1t"].get<double>();
      }
      const double rec = sw[i]["recall"], q = sw[i]["qps_1t"], bq = sw[i]["qps_batch"];
      fmt::print("{:<11} {:>5} {:>8.4f} {:>8} {:>9.0f} {:>7} {:>9.0f}\n", name,
                 sw[i]["ef"].get<uint64_t>(), rec,
                 ref_recall ? fmt::format("{:+.4f}", rec - *ref_recall) : "-", q,
                 ratio(q, ref_q), bq);
    }
  }
  if (by.count("vorbix-sq8") && by.count("vorbix")) {
    const Json& q8 = by["vorbix-sq8"]["sweep"];
    const Json& f32 = by["vorbix"]["sweep"];
    fmt::print("SQ8 (raw graph search, recall against the float ground truth; ratios to this "
               "index's float32; build {:.2f}s, {:.0f} B/vec)\n",
               field(by["vorbix-sq8"], {"build_nt_s"}).value_or(0),
               field(by["vorbix-sq8"], {"memory", "index_bytes_per_vector"}).value_or(0));
    fmt::print("{:>5} {:>8} {:>9} {:>7} {:>14}\n", "ef", "recall", "qps_1t", "x", "rescored x");
    for (size_t i = 0; i < q8.size() && i < f32.size(); ++i) {
      const double q = q8[i]["qps_1t"];
      fmt::print("{:>5} {:>8.4f} {:>9.0f} {:>7} {:>14}\n", q8[i]["ef"].get<uint64_t>(),
                 q8[i]["recall"].get<double>(), q, ratio(q, f32[i]["qps_1t"].get<double>()),
                 "(store)");
    }
  }
  std::fflush(stdout);
}

int driver(bool smoke, bool quick) {
  const char* env_dir = std::getenv("VORBIX_BENCH_DATA");
  const fs::path data_dir =
      smoke ? fs::temp_directory_path() / fmt::format("vorbix-hnsw-smoke-{}", getpid())
            : fs::path(env_dir ? env_dir : "/tmp/vorbix-bench-data");
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string peers = std::string(VORBIX_SOURCE_DIR) + "/bench/hnsw_peers.py";

  std::vector<std::pair<Dataset, std::vector<Setting>>> plan;
  std::vector<uint64_t> efs = {10, 20, 40, 80, 120, 200, 400};
  if (smoke) {
    plan.push_back({prepare_synthetic(data_dir, "smoke",
                                      {3000, 100, 32, 20, 1.0f, 1.0f, 7}),
                    {{16, 100}}});
    efs = {10, 40};
  } else {
    // 100 clusters whose spread equals the centres' scale: neighbourhoods
    // overlap, so small ef misses neighbours (recall@10 at ef 10 well below
    // 0.95) while ef 400 nearly reaches 1.
    plan.push_back({prepare_synthetic(data_dir, "gauss128",
                                      {100000, 10000, 128, 100, 1.0f, 1.0f, 128001}),
                    quick ? std::vector<Setting>{{16, 100}}
                          : std::vector<Setting>{{16, 100}, {16, 200}}});
    plan.push_back({prepare_synthetic(data_dir, "gauss384",
                                      {100000, 10000, 384, 100, 1.0f, 1.0f, 384001}),
                    quick ? std::vector<Setting>{{16, 100}}
                          : std::vector<Setting>{{16, 100}, {16, 200}, {32, 100}, {32, 200}}});
    const fs::path real_dir = fs::path(VORBIX_SOURCE_DIR) / ".." / "shared" / "data";
    if (fs::is_directory(real_dir)) {
      for (const auto& e : fs::directory_iterator(real_dir)) {
        const auto ext = e.path().extension();
        if (ext != ".fvecs" && ext != ".npy") continue;
        if (auto ds = prepare_real(data_dir, e.path())) plan.push_back({*ds, {{16, 100}}});
      }
    }
  }

  std::string efs_text;
  for (uint64_t ef : efs) efs_text += (efs_text.empty() ? "" : ",") + std::to_string(ef);
  std::string versions = "peers not run";
  if (!smoke) {
    FILE* p = popen(fmt::format("{} {} --versions 2>&1", VORBIX_PYTHON, peers).c_str(), "r");
    if (p) {
      char buf[512];
      versions.clear();
      while (fgets(buf, sizeof buf, p)) versions += buf;
      pclose(p);
      if (!versions.empty() && versions.back() == '\n') versions.pop_back();
    }
  }
  fmt::print("# HNSW benchmark\n# cpu: {} | cores: {} | kernel tier: {} | pool threads: {}\n",
             cpu_model(), std::thread::hardware_concurrency(), tier(),
             vorbix::util::pool_concurrency());
  fmt::print("# peers: {}\n# metric L2, k 10, ef sweep {}; QPS at recall 0.95 interpolated "
             "along each system's sweep; x = ratio to hnswlib\n",
             versions, efs_text);
  for (const auto& [ds, settings] : plan) {
    fmt::print("# dataset {}: {}\n", ds.name, ds.description);
    for (const Setting& s : settings) {
      const std::string common = fmt::format("--base {} --queries {} --gt {} --m {} --efc {} --efs {}",
                                             ds.base.string(), ds.queries.string(),
                                             ds.gt.string(), s.m, s.efc, efs_text);
      std::vector<Json> results =
          run_child(fmt::format("{} --run-vorbix {} --single-build 1", self, common));
      if (!smoke) {
        for (const char* peer : {"hnswlib", "faiss", "usearch"}) {
          auto r = run_child(fmt::format("{} {} --system {} {} --single-build 1", VORBIX_PYTHON,
                                         peers, peer, common));
          results.insert(results.end(), r.begin(), r.end());
        }
      }
      print_tables(ds, s, results);
      if (smoke && results.size() != 2) {
        fmt::print(stderr, "smoke run produced {} results\n", results.size());
        return 1;
      }
    }
  }
  if (smoke) fs::remove_all(data_dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  bool run = false, smoke = false, quick = false, build_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--run-vorbix") {
      run = true;
    } else if (a == "--smoke") {
      smoke = true;
    } else if (a == "--quick") {
      quick = true;
    } else if (a == "--build-only") {
      build_only = true;
    } else if (a.rfind("--", 0) == 0 && i + 1 < argc) {
      args[a.substr(2)] = argv[++i];
    }
  }
  if (build_only) return run_build_only(args);
  if (run) return run_vorbix(args);
  return driver(smoke, quick);
}
