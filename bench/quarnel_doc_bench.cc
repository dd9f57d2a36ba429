// Document benchmark of the text engine, on store-shaped documents (a 16-byte id and a
// 200-byte text, both added as text views and both stored):
//  1. encode: build a CompactDoc and serialize_doc it, against a loop that appends the same
//     record bytes to a reused buffer;
//  2. decode: rebuild the CompactDoc of a record, against a reader of the same bytes into two
//     reused strings (and, for scale, that reader filling a document's own two buffers);
//  3. terms: a text term per token on a reused term buffer and its dictionary key, against a
//     copy of the 5-byte header and the text into a reused buffer; an allocation counter
//     shows that nothing is allocated once the buffer has grown.
// Each figure is printed with its ratio to the floor and as a share of the 50 us per
// document that indexing 20,000 documents per second allows. Single-threaded.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench/alloc_counter.h"
#include "bench/median_collector.h"
#include "quarnel/src/schema/document/compact_doc.h"
#include "quarnel/src/schema/document/document_deserializer.h"
#include "quarnel/src/schema/document/document_serializer.h"
#include "quarnel/src/schema/term.h"

// ---- allocation counter: every allocation of the process while enabled ----
namespace {
// Counts calls, not bytes. bm_terms resets it before its timed loop and reads it afterwards.
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

// Defines the hook of the allocation counter header. It ignores the size and must not allocate
// itself, as it runs on behalf of an allocation.
void vorbix::bench::count_allocation(std::size_t) { g_allocations.fetch_add(1); }

namespace {

using namespace quarnel;

constexpr std::size_t kPoolSize = 256;
constexpr std::size_t kIdLen = 16;
constexpr std::size_t kTextLen = 200;
// One second divided by 20,000 documents, in nanoseconds.
constexpr double kBudgetNsPerDoc = 50'000.0;

struct StoreDoc {
  std::string id;
  std::string text;
  // The views point into this object's own `text`, so they are good only while that string is
  // neither changed nor moved to another object.
  std::vector<std::string_view> tokens;  // the words of `text`
};

// The shared input of the benchmarks: records[i] is the serialized form of docs[i], and `tokens`
// is the total over all documents.
struct Data {
  Schema schema;
  std::vector<StoreDoc> docs;
  std::vector<std::vector<std::uint8_t>> records;
  std::size_t tokens = 0;
};

Schema bench_schema() {
  // The order of the two add calls matters: the rest of the code addresses the id as Field(0) and
  // the text as Field(1).
  SchemaBuilder builder;
  builder.add_text_field(
      "id", TextOptions().set_indexing_options(TextFieldIndexing().set_tokenizer("raw")) | kStored);
  builder.add_text_field("text", TextOptions()
                                     .set_indexing_options(TextFieldIndexing().set_index_option(
                                         IndexRecordOption::kWithFreqsAndPositions))
                                     .set_stored());
  return std::move(builder).build();
}

// Builds the pool once, on the first call, and hands out the same object afterwards. main calls it
// before the benchmarks run, so no benchmark has to build it.
const Data& data() {
  static const Data built = [] {
    Data d;
    d.schema = bench_schema();
    // A fixed seed gives the same documents in each run, so figures from separate runs compare
    // like with like.
    std::mt19937_64 rng(42);
    const char* hex = "0123456789abcdef";
    for (std::size_t i = 0; i < kPoolSize; ++i) {
      StoreDoc doc;
      for (std::size_t k = 0; k < kIdLen; ++k) doc.id += hex[rng() % 16];
      while (doc.text.size() < kTextLen) {
        if (!doc.text.empty()) doc.text += ' ';
        // Words of 2 to 10 letters, parted by single spaces.
        const std::size_t word = 2 + rng() % 9;
        for (std::size_t k = 0; k < word; ++k) doc.text += static_cast<char>('a' + rng() % 26);
      }
      // The loop stops at 200 bytes or a little beyond, so this only ever cuts. The cut may
      // shorten the last word.
      doc.text.resize(kTextLen);
      // A space left at the very end would make the text one byte longer than its last token;
      // replacing it adds a letter to that word instead.
      if (doc.text.back() == ' ') doc.text.back() = 'x';
      d.docs.push_back(std::move(doc));
    }
    // Tokens are cut in a second pass, once `docs` has stopped growing. Views taken earlier would
    // refer to strings that push_back still had to move.
    for (StoreDoc& doc : d.docs) {
      std::size_t start = 0;
      const std::string_view text = doc.text;
      while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        // The last word has no space after it, so it runs to the end of the text; `start` then
        // becomes size + 1 and the loop ends.
        if (end == std::string_view::npos) end = text.size();
        doc.tokens.push_back(text.substr(start, end - start));
        start = end + 1;
      }
      d.tokens += doc.tokens.size();
      CompactDoc compact;
      (void)compact.add_field_value(Field(0), TextValue(doc.id));
      (void)compact.add_field_value(Field(1), TextValue(doc.text));
      // Serialized by the engine itself, so the decode benchmarks and their floors read exactly
      // what the encoder writes.
      std::vector<std::uint8_t> record;
      (void)BinaryDocumentSerializer(record, d.schema).serialize_doc(compact);
      d.records.push_back(std::move(record));
    }
    return d;
  }();
  return built;
}

// An average over the pool, used to turn the time of one document into the time of one term.
double tokens_per_doc() { return static_cast<double>(data().tokens) / kPoolSize; }

// ---- encode ----

void bm_encode(benchmark::State& state) {
  const Data& d = data();
  // Kept across iterations: clear() leaves the capacity, so after the first rounds the output
  // costs no allocation and the document's own work remains.
  std::vector<std::uint8_t> buffer;
  std::size_t i = 0;
  for (auto _ : state) {
    const StoreDoc& doc = d.docs[i++ % kPoolSize];
    // Created inside the loop on purpose, since building the document is part of the encode
    // figure.
    CompactDoc compact;
    (void)compact.add_field_value(Field(0), TextValue(doc.id));
    (void)compact.add_field_value(Field(1), TextValue(doc.text));
    buffer.clear();
    auto written = BinaryDocumentSerializer(buffer, d.schema).serialize_doc(compact);
    benchmark::DoNotOptimize(written);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Writes seven bits per byte, lowest first, and sets the high bit on the last byte only, the
// reverse of LEB128. For example 200 gives 0x48 (200 & 0x7f = 72) and then 0x81, while 16 gives
// the single byte 0x90.
void append_vint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 128) {
    out.push_back(static_cast<std::uint8_t>(v & 0x7f));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v | 0x80));
}

// One field of a record: the field number in four bytes, lowest first, a zero byte as the code for
// a string, the length as a VInt, then the text.
void append_text_pair(std::vector<std::uint8_t>& out, std::uint32_t field, std::string_view text) {
  const std::uint8_t head[5] = {static_cast<std::uint8_t>(field), static_cast<std::uint8_t>(field >> 8),
                                static_cast<std::uint8_t>(field >> 16),
                                static_cast<std::uint8_t>(field >> 24), 0x00};
  out.insert(out.end(), head, head + 5);
  append_vint(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

void bm_encode_floor(benchmark::State& state) {
  const Data& d = data();
  std::vector<std::uint8_t> buffer;
  std::size_t i = 0;
  for (auto _ : state) {
    const StoreDoc& doc = d.docs[i++ % kPoolSize];
    buffer.clear();
    // The record starts with its number of fields. In all it takes 1 + (5 + 1 + 16) + (5 + 2 +
    // 200) = 230 bytes, as the id's length fits one VInt byte and the text's needs two.
    append_vint(buffer, 2);
    append_text_pair(buffer, 0, doc.id);
    append_text_pair(buffer, 1, doc.text);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// ---- decode ----

void bm_decode(benchmark::State& state) {
  const Data& d = data();
  std::size_t i = 0;
  for (auto _ : state) {
    // The result is a new document per iteration, so its allocation and its release are both
    // timed.
    auto doc = deserialize_compact_doc(d.records[i++ % kPoolSize], DocStoreVersion::kV2);
    benchmark::DoNotOptimize(doc);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Reads a VInt and advances; false when the input ends first.
bool read_vint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& out) {
  out = 0;
  // Each byte adds its seven bits above those already read, and a set high bit ends the number.
  // 0x48 0x81 gives 72 + (1 << 7) = 200.
  for (int shift = 0; p < end; shift += 7) {
    const std::uint8_t b = *p++;
    out |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (b & 0x80) return true;
  }
  return false;
}

void bm_decode_floor(benchmark::State& state) {
  const Data& d = data();
  // Declared outside the loop so that assign() reuses their storage; once they have grown, the
  // floor copies without allocating.
  std::string id;
  std::string text;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::vector<std::uint8_t>& record = d.records[i++ % kPoolSize];
    const std::uint8_t* p = record.data();
    const std::uint8_t* end = p + record.size();
    std::uint64_t count = 0;
    if (!read_vint(p, end, count)) state.SkipWithError("bad record");
    for (std::uint64_t k = 0; k < count; ++k) {
      if (end - p < 5) state.SkipWithError("bad record");
      std::uint32_t field = 0;
      // memcpy reads the number without needing `p` to be aligned. It takes the host's byte order,
      // which matches the record's on a little-endian machine.
      std::memcpy(&field, p, 4);
      p += 5;  // the field and the string code
      std::uint64_t len = 0;
      // The length is compared with the bytes that remain instead of being added to `p` first, so
      // a huge value cannot push the pointer past the buffer.
      if (!read_vint(p, end, len) || static_cast<std::uint64_t>(end - p) < len) {
        state.SkipWithError("bad record");
        break;
      }
      (field == 0 ? id : text).assign(reinterpret_cast<const char*>(p), len);
      p += len;
    }
    benchmark::DoNotOptimize(id.data());
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// The floor plus what every decoded document must do: allocate its node data (1,024 bytes)
// and field list (4 entries) and copy its values into them.
void bm_decode_floor_with_document(benchmark::State& state) {
  const Data& d = data();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::vector<std::uint8_t>& record = d.records[i++ % kPoolSize];
    // Both buffers are local to the iteration, so each pass pays for two allocations, unlike the
    // plain floor with its reused strings.
    std::vector<std::uint8_t> node_data;
    node_data.reserve(1024);
    std::vector<FieldValueAddr> field_values;
    field_values.reserve(4);
    const std::uint8_t* p = record.data();
    const std::uint8_t* end = p + record.size();
    std::uint64_t count = 0;
    if (!read_vint(p, end, count)) state.SkipWithError("bad record");
    for (std::uint64_t k = 0; k < count; ++k) {
      if (end - p < 5) state.SkipWithError("bad record");
      // Takes just the two low bytes of the four-byte field number, enough for fields 0 and 1.
      std::uint16_t field = 0;
      std::memcpy(&field, p, 2);
      p += 5;
      // Remembers where the length begins, because the copy below keeps the length together with
      // the text.
      const std::uint8_t* len_start = p;
      std::uint64_t len = 0;
      if (!read_vint(p, end, len) || static_cast<std::uint64_t>(end - p) < len) {
        state.SkipWithError("bad record");
        break;
      }
      // Taken before the insert, so it marks the start of this value. The id lands at 0 and fills
      // 1 + 16 bytes, so the text lands at 17; both end at 219, well within the 1,024 reserved.
      const auto offset = static_cast<std::uint32_t>(node_data.size());
      node_data.insert(node_data.end(), len_start, p + len);
      field_values.emplace_back(field, ValueAddr(default_document::ValueType::kStr, offset));
      p += len;
    }
    benchmark::DoNotOptimize(node_data.data());
    benchmark::DoNotOptimize(field_values.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// ---- terms ----

std::uint64_t g_term_allocations = 0;

void bm_terms(benchmark::State& state) {
  const Data& d = data();
  Term term = Term::with_capacity(64);
  std::size_t i = 0;
  std::uint64_t terms = 0;
  // Warm-up: the buffer grows to the longest token once.
  for (const StoreDoc& doc : d.docs) {
    for (std::string_view token : doc.tokens) {
      term.clear_with_field_and_type(Type::kStr, Field(1));
      term.append_bytes(token);
    }
  }
  // Reset after the warm-up and before counting is switched on, so growth of the term buffer does
  // not show in the figure.
  g_allocations.store(0);
  // Counting covers the timed loop alone and is switched off right after it, so the benchmark
  // library's later work stays out.
  vorbix::bench::g_count_allocations.store(true);
  for (auto _ : state) {
    const StoreDoc& doc = d.docs[i++ % kPoolSize];
    for (std::string_view token : doc.tokens) {
      term.clear_with_field_and_type(Type::kStr, Field(1));
      term.append_bytes(token);
      auto key = term.serialized_value_bytes();
      benchmark::DoNotOptimize(key.data());
    }
    // One iteration handles all tokens of a document, so terms are added up separately from
    // iterations.
    terms += doc.tokens.size();
  }
  vorbix::bench::g_count_allocations.store(false);
  // The library calls this function several times, and each call overwrites the value; the summary
  // shows the count of the last run, not a sum.
  g_term_allocations = g_allocations.load();
  state.SetItemsProcessed(static_cast<std::int64_t>(terms));
}

// The same terms built as new values, allocating one buffer each.
void bm_terms_new(benchmark::State& state) {
  const Data& d = data();
  std::size_t i = 0;
  std::uint64_t terms = 0;
  for (auto _ : state) {
    const StoreDoc& doc = d.docs[i++ % kPoolSize];
    for (std::string_view token : doc.tokens) {
      // Built from scratch for each token, which shows what the reused buffer in bm_terms saves.
      const Term term = Term::from_field_text(Field(1), token);
      auto key = term.serialized_value_bytes();
      benchmark::DoNotOptimize(key.data());
    }
    terms += doc.tokens.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(terms));
}

void bm_terms_floor(benchmark::State& state) {
  const Data& d = data();
  std::vector<std::uint8_t> buffer;
  buffer.reserve(64);
  std::size_t i = 0;
  std::uint64_t terms = 0;
  // The header for text in field 1: the field number in four bytes, highest first, then the type
  // code 's'. This is the opposite byte order to the stored record.
  const std::uint8_t header[5] = {0, 0, 0, 1, 's'};
  for (auto _ : state) {
    const StoreDoc& doc = d.docs[i++ % kPoolSize];
    for (std::string_view token : doc.tokens) {
      buffer.clear();
      buffer.insert(buffer.end(), header, header + 5);
      buffer.insert(buffer.end(), token.begin(), token.end());
      // Skips the 5-byte header, so the pointer marks the token bytes, the counterpart of the key
      // in bm_terms.
      benchmark::DoNotOptimize(buffer.data() + 5);
    }
    terms += doc.tokens.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(terms));
}

void print_summary(const vorbix::bench::MedianCollector& m) {
  std::printf("\n== quarnel document summary (medians of 5; budget 50 us per document) ==\n");
  std::printf("documents: %zu-byte id and %zu-byte text, both stored; %.1f tokens per text\n",
              kIdLen, kTextLen, tokens_per_doc());
  // Prints one measure beside its floor. At 500 ns per document, for instance, it shows 1e9 / 500
  // = 2,000,000 docs/s and 100 x 500 / 50,000 = 1 % of the budget.
  const auto doc_line = [&](const char* what, const char* name, const char* floor_name,
                            double target) {
    const double ns = m.ns(name);
    const double floor_ns = m.ns(floor_name);
    // Without both figures there is no ratio to show, so the line is left out; this also keeps the
    // divisions below away from zero.
    if (ns <= 0 || floor_ns <= 0) return;
    std::printf("%-7s %10.0f docs/s (%7.1f ns/doc), floor %10.0f docs/s (%6.1f ns): %.2fx the floor "
                "(target <= %.0fx); %.3f%% of the budget\n",
                what, 1e9 / ns, ns, 1e9 / floor_ns, floor_ns, ns / floor_ns, target,
                100.0 * ns / kBudgetNsPerDoc);
  };
  doc_line("encode", "encode", "encode/floor", 5);
  doc_line("decode", "decode", "decode/floor", 5);
  if (const double ns = m.ns("decode"), with_doc = m.ns("decode/floor_with_document"); ns > 0 && with_doc > 0) {
    std::printf("        (the floor that also fills a document's two buffers, allocated as a CompactDoc "
                "reserves them: %.1f ns/doc; decode is %.2fx that)\n", with_doc, ns / with_doc);
  }
  // Per-iteration times of the term benchmarks cover one document's tokens.
  const double per_doc = m.ns("terms");
  const double per_doc_floor = m.ns("terms/floor");
  const double per_doc_new = m.ns("terms/new");
  if (per_doc > 0 && per_doc_floor > 0) {
    // Dividing by the mean token count gives the time per term: 400 ns for a document of 40 tokens
    // would be 10 ns each. The budget share uses the whole document's time.
    const double tokens = tokens_per_doc();
    std::printf("terms   %10.0f terms/s (%7.2f ns/term), floor %10.0f terms/s (%5.2f ns): %.2fx the "
                "floor (target <= 2x); %.3f%% of the budget for a document's %.0f terms; "
                "%llu allocations after warm-up\n",
                1e9 * tokens / per_doc, per_doc / tokens, 1e9 * tokens / per_doc_floor,
                per_doc_floor / tokens, per_doc / per_doc_floor, 100.0 * per_doc / kBudgetNsPerDoc,
                tokens, static_cast<unsigned long long>(g_term_allocations));
    // Nested because its ratio needs the floor that was checked above.
    if (per_doc_new > 0) {
      std::printf("        (a new Term per token instead: %.2f ns/term, %.2fx the floor)\n",
                  per_doc_new / tokens, per_doc_new / per_doc_floor);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  (void)data();
  // Five repetitions of at least 0.2 s each, with only the aggregates reported. The names given
  // below are the keys that print_summary looks up.
  const auto add = [](const char* name, void (*fn)(benchmark::State&)) {
    benchmark::RegisterBenchmark(name, fn)->MinTime(0.2)->Repetitions(5)->ReportAggregatesOnly(true);
  };
  add("encode", bm_encode);
  add("encode/floor", bm_encode_floor);
  add("decode", bm_decode);
  add("decode/floor", bm_decode_floor);
  add("decode/floor_with_document", bm_decode_floor_with_document);
  add("terms", bm_terms);
  add("terms/new", bm_terms_new);
  add("terms/floor", bm_terms_floor);
  // Serves as the reporter during the run and then as the source of the medians, so the summary
  // has to come after the run.
  vorbix::bench::MedianCollector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  print_summary(reporter);
  return 0;
}
