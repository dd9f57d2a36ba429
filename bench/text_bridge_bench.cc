// The text search bridge over the generated corpus (its first --docs documents; make
// bench-corpus) with random 128-d vectors, side by side in one run:
//   - set_with_text against set of the same records in memory (target <= 1.1x);
//   - commit + reload after all documents, and after one more (reported);
//   - TextIndex::search at k 10, p50 and p99 (reported);
//   - search_hybrid with and without a 10 % filter against the vector search plus the text
//     search with the same k' run separately (target <= 1.2x);
//   - the fusion alone for k 10 and 1000 (reported);
//   - a flush with nothing queued ("meta.json" must stay unchanged) against the same flush of a
//     store without a text index (reported).
// Prints a table and one JSON line per figure. A missing corpus gives a skip line.
// Usage: text_bridge_bench [--corpus PATH] [--docs N (100000)] [--queries N (1000)]
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/text_query_support.h"
#include "src/text/install.h"
#include "src/text/rank_fusion.h"
#include "src/text/text_search.h"
#include "src/util/fs.h"
#include "src/util/temp_dir.h"
#include "src/vector/store/store_parts.h"
#include "src/vorb/store/persistence.h"

namespace {

using text_bench::Clock;
using text_bench::Doc;
using vorbix::VectorStore;
namespace text = vorbix::text;

constexpr const char* kProgram = "text_bridge_bench";
constexpr std::size_t kDims = 128;

struct Options {
  // Filled by the parser shared with the other query benchmarks; the callback in main adds only
  // the query count.
  text_query_bench::CorpusOptions corpora;
  std::size_t queries = 1000;
};

// The generator depends on nothing but the seed, so a repeated run gets the same vectors. Records
// and queries use different seeds, which keeps the query vectors from being copies of the first
// records.
std::vector<std::vector<float>> random_vectors(std::size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<std::vector<float>> out(n, std::vector<float>(kDims));
  for (auto& v : out) {
    for (float& x : v) x = dist(rng);
  }
  return out;
}

// 1 to 3 words of the corpus texts.
std::vector<std::string> random_queries(const std::vector<Doc>& docs, std::size_t n) {
  // A fixed seed again, so that repeated runs over the same corpus ask the same queries. The
  // documents must not be empty, since their count is the divisor below; main returns before this
  // point when they are.
  std::mt19937 rng(11);
  std::vector<std::string> out;
  while (out.size() < n) {
    const std::string& text = docs[rng() % docs.size()].text;
    std::vector<std::string> words;
    std::size_t start = 0;
    // The loop runs one step past the last character so that the final word is closed too. In "red
    // fox", i = 3 pushes "red" and moves start to 4, and i = 7, the end, pushes "fox". Two blanks
    // in a row push nothing, because i is then equal to start.
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (i == text.size() || text[i] == ' ') {
        if (i > start) words.push_back(text.substr(start, i - start));
        start = i + 1;
      }
    }
    // A text without words yields no query; another document is drawn, so the result still reaches
    // exactly n queries.
    if (words.empty()) continue;
    std::string q;
    // The word count is drawn once, in the loop's initialiser. The words are drawn with
    // replacement, so a query can hold the same word twice.
    for (std::size_t w = 0, count = 1 + rng() % 3; w < count; ++w) {
      if (!q.empty()) q += ' ';
      q += words[rng() % words.size()];
    }
    out.push_back(q);
  }
  return out;
}

// The name goes into the JSON line unescaped, so it must hold no quotes or backslashes. A percent
// sign is fine, because the name is an argument and not part of the format. The extra text appears
// only in the table row.
void figure(const char* name, double value, const char* unit, const std::string& extra = "") {
  std::printf("  %-44s %12.3f %s%s\n", name, value, unit, extra.c_str());
  std::printf("{\"bench\":\"%s\",\"figure\":\"%s\",\"value\":%.6f,\"unit\":\"%s\",\"cpu\":\"%s\","
              "\"cores\":%u,\"flags\":\"%s\"}\n",
              kProgram, name, value, unit, text_bench::cpu_model().c_str(),
              std::thread::hardware_concurrency(), VORBIX_BENCH_FLAGS);
}

// Runs fn(0) to fn(n - 1) and keeps one sample in milliseconds for each call. The space is
// reserved up front, and each sample is read before it is appended, so the bookkeeping stays out
// of the times.
template <typename F>
std::vector<double> timed(std::size_t n, F&& fn) {
  std::vector<double> ms;
  ms.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto start = Clock::now();
    fn(i);
    ms.push_back(text_bench::ms_since(start));
  }
  return ms;
}

// Ends the process on the first failure, so no figure is worked out from an operation that failed.
void check(bool ok, const std::string& what) {
  if (!ok) text_bench::die(kProgram, what);
}

void run(const Options& o, const std::vector<Doc>& docs) {
  // Vectors and queries are made before any clock starts, so generating them counts towards no
  // figure.
  const auto vectors = random_vectors(docs.size(), 7);
  const auto queries = random_queries(docs, o.queries);
  const auto query_vectors = random_vectors(o.queries, 13);
  std::printf("%s: %zu records of %zu dims, %zu queries, cpu %s, %u cores\n", kProgram,
              docs.size(), kDims, queries.size(), text_bench::cpu_model().c_str(),
              std::thread::hardware_concurrency());

  // Writes: plain set and set_with_text of the same records with the same metadata, each into
  // a fresh store.
  VectorStore plain;
  // The time includes building the metadata. The text loop below builds the same metadata inside
  // its own timed span, so the ratio differs only by the text work.
  const double plain_ms = [&] {
    const auto start = Clock::now();
    for (std::size_t i = 0; i < docs.size(); ++i) {
      vorbix::util::Json metadata = {{"bucket", static_cast<int>(i % 10)}};
      check(plain.set(docs[i].id, vectors[i], std::move(metadata)).has_value(), "set");
    }
    return text_bench::ms_since(start);
  }();
  VectorStore store;
  // Enabled before the clock starts, which keeps the set-up of the text index out of the ratio.
  check(text::enable_text_search_with_config(store, std::nullopt).has_value(), "enable");
  const auto start_text = Clock::now();
  for (std::size_t i = 0; i < docs.size(); ++i) {
    vorbix::util::Json metadata = {{"bucket", static_cast<int>(i % 10)}};
    check(text::set_with_text(store, docs[i].id, vectors[i], docs[i].text, std::move(metadata))
              .has_value(),
          "set_with_text");
  }
  const double text_ms = text_bench::ms_since(start_text);
  figure("set_with_text / set (target <= 1.1)", text_ms / plain_ms, "x",
         fmt::format("  ({:.0f} ms / {:.0f} ms)", text_ms, plain_ms));

  // The loop above made no explicit commit and its time is already taken, so what it left pending
  // is paid for here and not in the set_with_text ratio.
  auto commit_start = Clock::now();
  check(store.commit_text_index().has_value(), "commit");
  figure("commit + reload, all documents", text_bench::ms_since(commit_start), "ms");
  // Corpus ids look like "doc-5", so "extra" is a new record and replaces nothing. The commit
  // after it then has a single added document to take in.
  check(text::set_with_text(store, "extra", vectors[0], "one more", vorbix::util::Json::object())
            .has_value(),
        "set_with_text");
  commit_start = Clock::now();
  check(store.commit_text_index().has_value(), "commit");
  figure("commit + reload, one more document", text_bench::ms_since(commit_start), "ms");

  // Comes after both commits, so the searches run on the committed documents. There is one sample
  // per query, and the factor 1000 below turns milliseconds into microseconds.
  const auto text_ms_each = timed(queries.size(), [&](std::size_t i) {
    check(store.parts().text_index->search(queries[i], 10).has_value(), "search");
  });
  figure("TextIndex::search k 10 p50", text_bench::median(text_ms_each) * 1000.0, "us");
  figure("TextIndex::search k 10 p99", text_bench::percentile(text_ms_each, 0.99) * 1000.0, "us");

  // The bucket is i % 10, so the value 3 selects every tenth corpus record: 10,000 of 100,000.
  const vorbix::MetadataFilter tenth = vorbix::MetadataFilter::Eq{"bucket", 3};
  // The null pointer stands for the unfiltered round. The cast gives both list entries the same
  // type, which the braced list needs to be deduced.
  for (const vorbix::MetadataFilter* filter : {static_cast<const vorbix::MetadataFilter*>(nullptr), &tenth}) {
    const uint64_t k = 10;
    // The depth at which the separate searches run: 20 results without a filter and 40 with one,
    // for k 10. It has to match the depth search_hybrid uses for each side, or the ratio would
    // compare different amounts of work.
    const uint64_t fetch = filter ? 4 * k : 2 * k;
    std::vector<double> hybrid;
    std::vector<double> parts;
    const auto run_hybrid = [&](std::size_t i) {
      const auto start = Clock::now();
      check(text::search_hybrid(store, query_vectors[i], queries[i], k, filter, std::nullopt,
                                std::nullopt)
                .has_value(),
            "search_hybrid");
      hybrid.push_back(text_bench::ms_since(start));
    };
    // One sample spans both searches, one after the other and without fusion. What search_hybrid
    // adds on top of them shows as a ratio above 1.
    const auto run_parts = [&](std::size_t i) {
      const auto start = Clock::now();
      if (filter) {
        check(store.knn_search_with_filter(query_vectors[i], fetch, *filter).has_value(), "knn");
      } else {
        // An HNSW search needs a candidate list at least as long as the number of results asked
        // for, so ef is raised to fetch when the store's setting is lower.
        check(store
                  .knn_search_ef(query_vectors[i], fetch,
                                 std::max(store.parts().hnsw_ef_search, fetch))
                  .has_value(),
              "knn");
      }
      check(store.parts().text_index->search(queries[i], fetch).has_value(), "search");
      parts.push_back(text_bench::ms_since(start));
    };
    // Alternated, so that neither side always finds the caches warmed by the other.
    for (std::size_t i = 0; i < queries.size(); ++i) {
      if (i % 2 == 0) {
        run_hybrid(i);
        run_parts(i);
      } else {
        run_parts(i);
        run_hybrid(i);
      }
    }
    // This divides one median by the other; it is not the median of the per-query ratios.
    figure(filter ? "search_hybrid 10% filter / parts (target <= 1.2)"
                  : "search_hybrid / parts (target <= 1.2)",
           text_bench::median(hybrid) / text_bench::median(parts), "x",
           fmt::format("  (p50 {:.1f} us / {:.1f} us)", text_bench::median(hybrid) * 1000.0,
                       text_bench::median(parts) * 1000.0));
  }

  for (const uint64_t k : {uint64_t{10}, uint64_t{1000}}) {
    // Each list holds 2k candidates, and the two overlap only in part. With k 10 and a large
    // corpus, a takes documents 0 to 19 and b takes 3, 10, 17, 24 and so on up to 136, so three
    // ids stand in both lists and must be merged.
    std::vector<text::Candidate> a, b;
    for (uint64_t i = 0; i < 2 * k; ++i) {
      a.emplace_back(docs[i % docs.size()].id, static_cast<float>(i));
      b.emplace_back(docs[(i * 7 + 3) % docs.size()].id, static_cast<float>(i));
    }
    // An odd number of runs gives the median a true middle sample, the 51st of 101.
    const auto ms = timed(101, [&](std::size_t) {
      check(!text::weighted_reciprocal_rank_fusion(a, b, k, std::nullopt, std::nullopt).empty(),
            "fusion");
    });
    figure(k == 10 ? "fusion alone k 10 p50" : "fusion alone k 1000 p50",
           text_bench::median(ms) * 1000.0, "us");
  }

  // A flush with nothing queued, on a path, with and without a text index.
  vorbix::util::TempDir tmp;
  auto with = vorbix::open_store(tmp.file("with"));
  auto without = vorbix::open_store(tmp.file("without"));
  check(with && without, "open");
  check(text::enable_text_search_with_config(*with, std::nullopt).has_value(), "enable");
  // Both stores get the same ids, vectors and empty metadata, at most 1000 records, so the text
  // index is the difference between them.
  for (std::size_t i = 0; i < std::min<std::size_t>(docs.size(), 1000); ++i) {
    check(text::set_with_text(*with, docs[i].id, vectors[i], docs[i].text, {}).has_value(), "w");
    check(without->set(docs[i].id, vectors[i], {}).has_value(), "w");
  }
  // This flush writes out the records just added. Without it the first timed flush would still
  // have work queued, and meta.json could not be expected to stay the same.
  check(vorbix::flush_store(*with).has_value() && vorbix::flush_store(*without).has_value(), "f");
  auto& fs = vorbix::util::default_file_system();
  const std::string meta = tmp.file("with/text_index/meta.json");
  // Read after the first flush and before the timed ones. The check below compares the contents,
  // so a single changed byte ends the run.
  const auto before = fs.read_file(meta).value();
  const auto with_ms = timed(51, [&](std::size_t) { check(vorbix::flush_store(*with).has_value(), "f"); });
  const auto without_ms =
      timed(51, [&](std::size_t) { check(vorbix::flush_store(*without).has_value(), "f"); });
  check(fs.read_file(meta).value() == before, "an empty flush changed meta.json");
  // The lower bound of 1e-6 ms avoids a division by zero when the plain flush is too short for the
  // clock.
  figure("empty flush with text / without, p50", text_bench::median(with_ms) /
                                                     std::max(text_bench::median(without_ms), 1e-6),
         "x", "  (meta.json unchanged)");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // The shared parser fills the corpus options and offers other arguments to the callback, which
  // returns true only for the one it takes.
  text_query_bench::parse_options(argc, argv, kProgram, o.corpora,
                                  [&](std::string_view arg, const char* value) {
                                    if (arg != "--queries") return false;
                                    o.queries = std::strtoull(value, nullptr, 10);
                                    return true;
                                  });
  // Must come before run, which enables text search on its stores.
  vorbix::text::install_text_index_factories();
  const std::vector<Doc> docs = text_query_bench::generated(o.corpora.corpus, o.corpora.docs);
  // No documents means a skip with exit code 0, so a machine without the corpus does not report a
  // failed benchmark.
  if (docs.empty()) {
    std::printf("%s: skipped: no corpus at %s (run `make bench-corpus`)\n", kProgram,
                o.corpora.corpus.c_str());
    return 0;
  }
  run(o, docs);
  return 0;
}
