// Shared pieces of the text engine benchmarks: the store's schema and documents, the corpus of
// bench/tools/gen_corpus, the machine's description, medians and percentiles, and a text index
// in a fresh folder. Used from one thread.
#pragma once

#include <sys/statfs.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quarnel/src/directory/mmap_directory.h"
#include "quarnel/src/index/index.h"
#include "quarnel/src/schema/document/compact_doc.h"
#include "src/util/fs.h"

namespace text_bench {

using Clock = std::chrono::steady_clock;

struct Doc {
  std::string id;
  std::string text;
};

// The two handles belong to the schema built beside them, so documents and terms made with them go
// to an index on this same schema.
struct StoreSchema {
  quarnel::Schema schema;
  quarnel::Field id;
  quarnel::Field text;
};

inline StoreSchema store_schema() {
  quarnel::SchemaBuilder builder = quarnel::Schema::builder();
  // The update benchmark deletes by a term holding the whole id. That works only while an id is
  // indexed as one unchanged token, hence the raw tokenizer.
  quarnel::TextOptions id_options;
  id_options.indexing = quarnel::TextFieldIndexing().set_tokenizer("raw").set_index_option(
      quarnel::IndexRecordOption::kBasic);
  id_options.stored = true;
  quarnel::TextOptions text_options;
  text_options.indexing = quarnel::TextFieldIndexing().set_index_option(
      quarnel::IndexRecordOption::kWithFreqsAndPositions);
  const quarnel::Field id = builder.add_text_field("id", id_options);
  const quarnel::Field text = builder.add_text_field("text", text_options);
  // Both field handles are taken before this line, because build() consumes the builder.
  return {std::move(builder).build(), id, text};
}

inline quarnel::CompactDoc make_doc(const StoreSchema& s, std::string_view id,
                                    std::string_view text) {
  quarnel::CompactDoc doc;
  (void)doc.add_field_value(s.id, id);
  (void)doc.add_field_value(s.text, text);
  return doc;
}

[[noreturn]] inline void die(const char* program, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program, what.c_str());
  std::exit(1);
}

// Reads documents one line at a time: "doc-{n}\t{text}".
class CorpusReader {
 public:
  explicit CorpusReader(const std::string& path) : in_(path) {}
  bool ok() const { return static_cast<bool>(in_); }
  bool next(Doc& doc) {
    if (!std::getline(in_, line_)) return false;
    // The first tab alone splits the line, so later tabs stay in the text. "doc-5\tred fox" has
    // its tab at 5 and gives "doc-5" and "red fox". Without a tab, substr(0, npos) makes the whole
    // line the id and the text is empty.
    const auto tab = line_.find('\t');
    doc.id = line_.substr(0, tab);
    doc.text = tab == std::string::npos ? "" : line_.substr(tab + 1);
    return true;
  }

 private:
  std::ifstream in_;
  std::string line_;
};

inline std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    // The line has the form "model name : X", and adding 2 to the colon's position steps over the
    // colon and the blank after it.
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown";
}

inline std::string filesystem_of(const std::string& path) {
  struct statfs info {};
  if (::statfs(path.c_str(), &info) != 0) return "unknown";
  // The cast gives f_type one unsigned type, whatever the platform declares, before it is compared
  // with the magic numbers.
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53: return "ext4";
    case 0x01021994: return "tmpfs";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x794C7630: return "overlayfs";
    default: return fmt::format("fs type {:#x}", static_cast<unsigned long>(info.f_type));
  }
}

// Takes a copy, so sorting leaves the caller's samples in the order they were measured. An even
// count gives the upper of the two middle values: of 4 samples, the third.
inline double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v.empty() ? 0.0 : v[v.size() / 2];
}
inline double percentile(std::vector<double> v, double p) {
  std::ranges::sort(v);
  if (v.empty()) return 0.0;
  // Rounds to the nearest rank without interpolating. For 1000 samples and p 0.99 this is 989.01 +
  // 0.5, cut to index 989.
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}
inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A new index in the folder `path`; null when it cannot be made (with the reason in `error`).
inline std::optional<quarnel::Index> folder_index(
    const std::string& path, const StoreSchema& s, std::string& error,
    std::shared_ptr<vorbix::util::FileSystem> fs = vorbix::util::default_file_system_ptr()) {
  // The file system is handed on to the directory, which lets the commit benchmark put a counting
  // hook under the index.
  auto folder = quarnel::MmapDirectory::open(path, std::move(fs));
  if (!folder) {
    error = "cannot open the folder";
    return std::nullopt;
  }
  auto index = quarnel::IndexBuilder().schema(s.schema).create(folder->box_clone());
  if (!index) {
    error = index.error().display();
    return std::nullopt;
  }
  return std::move(*index);
}

}  // namespace text_bench
