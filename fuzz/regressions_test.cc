// The damaged inputs whose outcomes are fixed exactly: a short storage file, a manifest length
// off by one, a records snapshot claiming 10^8 ids (with a counting allocator), a log whose last
// payload is cut short, segment files with neighbour ids beyond their node count, query
// texts too deep for the grammar's recursion; and of the text engine's files: the footer the
// fuzz targets append, a wrong footer magic, delete files of the wrong length, and a stored
// string whose length runs past its block.
// Single-threaded, apart from the store's worker pool.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <set>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/regression_inputs.h"
#include "fuzz/text_index_fixture.h"
#include "quarnel/query_grammar/query_grammar.h"
#include "quarnel/src/directory/footer.h"
#include "quarnel/src/directory/managed_directory.h"
#include "quarnel/src/directory/ram_directory.h"
#include "quarnel/src/fastfield/alive_bitset.h"
#include "quarnel/src/query/query_parser.h"
#include "quarnel/src/store/store_reader.h"
#include "src/util/fs.h"
#include "src/util/temp_dir.h"
#include "src/vector/hnsw/segment_manager.h"
#include "src/vector/store/store_parts.h"
#include "src/vector/store/vector_store.h"
#include "src/vorb/store/persistence.h"
#include "src/vorb/vorb_file.h"
#include "src/vorb/wal.h"

// ---- counting allocator: bytes and calls asked of operator new by the thread that counts ----
namespace {
thread_local bool counting = false;
thread_local std::size_t counted_bytes = 0;
thread_local std::size_t counted_allocations = 0;

void* counted_alloc_nothrow(std::size_t size) noexcept {
  if (counting) {
    counted_bytes += size;
    ++counted_allocations;
  }
  return std::malloc(size == 0 ? 1 : size);
}

void* counted_alloc(std::size_t size) {
  if (void* p = counted_alloc_nothrow(size)) return p;
  throw std::bad_alloc();
}
}  // namespace

// Every unaligned form is replaced, so that each allocation and its release meet in malloc and
// free (the sanitizers check that they pair).
void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return counted_alloc_nothrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return counted_alloc_nothrow(size);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

extern "C" int vorbix_fuzz_text_query(const std::uint8_t* data, std::size_t size);

namespace vorbix::fuzz {
namespace {

util::FileSystem& posix() { return util::default_file_system(); }

void write_store(const util::TempDir& dir, const StoreFiles& files) {
  ASSERT_TRUE(posix().create_dirs(dir.file("store.segments")));
  for (std::size_t i = 0; i < kStoreFileCount; ++i) {
    if (files[i]) write_file(dir.file(kStoreFileNames[i]), *files[i]);
  }
}

TEST(RegressionStorageFile, DamagedFilesFailWithTheirMessages) {
  const struct {
    const char* name;
    Bytes file;
    const char* message;
  } cases[] = {
      {"4159 bytes", short_storage_file(),
       "Invalid or missing VorbFooter. Legacy V1 files are no longer supported."},
      {"manifest length off by one", manifest_length_off_by_one(),
       "Manifest CRC mismatch - data may be corrupted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::TempDir dir;
    write_file(dir.file("store.vorb"), c.file);
    auto opened = vorb::VorbFile::open(posix(), dir.file("store"));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message(),
              std::string(c.message) + " (storage file " + dir.file("store.vorb") + ")");
  }
  EXPECT_EQ(short_storage_file().size(), 4159u);
}

TEST(RegressionRecordsSnapshot, CountOfTenToTheEightAllocatesNothingLarge) {
  util::TempDir dir;
  auto vf = vorb::VorbFile::create(posix(), dir.file("store"), 4);
  ASSERT_TRUE(vf.has_value());
  const Bytes file = records_claiming_many_ids();
  ASSERT_EQ(file.size(), 12u);
  write_file((*vf)->records_path(), file);

  counted_bytes = 0;
  counting = true;
  auto loaded = (*vf)->load_records_snapshot();
  counting = false;
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), "failed to fill whole buffer");
  EXPECT_LT(counted_bytes, 4096u);
}

TEST(RegressionLog, LastPayloadCutShortOpensWithTheCompleteEntries) {
  util::TempDir dir;
  const Bytes log = log_with_cut_payload();
  write_file(dir.file("store.wal"), log);
  {
    auto wal = vorb::Wal::open(posix(), dir.file("store.wal"));
    ASSERT_TRUE(wal.has_value()) << wal.error().message();
    EXPECT_EQ(wal->entry_count(), kCutLogCompleteEntries);
    auto pending = wal->pending_entries();
    ASSERT_TRUE(pending.has_value()) << pending.error().message();
    EXPECT_EQ(pending->size(), kCutLogCompleteEntries);
    // The torn entry was cut off the file.
    EXPECT_EQ(wal->end_offset(), posix().read_file(dir.file("store.wal")).value().size());
    EXPECT_LT(wal->end_offset(), log.size());
  }
  // The whole store: "a" inserted and deleted, "b" inserted, "c" lost with the torn tail.
  write_file(dir.file("store.vorb"), new_storage_file());
  write_file(dir.file("store.wal"), log);
  auto store = open_store(dir.file("store"));
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_EQ(store->ids(), std::vector<std::string>{"b"});
}

TEST(RegressionSegmentFile, UpperNeighbourBeyondCountIsRefusedAndTheGraphRebuilt) {
  auto files = store_with_bad_upper_neighbour();
  ASSERT_TRUE(files.has_value()) << "no upper-level lists in the seed segment";
  util::TempDir dir;
  write_store(dir, *files);
  EXPECT_FALSE(hnsw::SegmentManager::load_mmap(dir.file("store.segments")).has_value());

  auto store = open_store(dir.file("store"));
  ASSERT_TRUE(store.has_value()) << store.error().message();
  ASSERT_EQ(store->len(), std::uint64_t{kFlushedRecords});
  ASSERT_NE(store->parts().segments, nullptr);
  EXPECT_EQ(store->parts().segments->len(), std::uint64_t{kFlushedRecords});
  // The rebuilt graph answers: each record is its own nearest hit.
  for (const std::string id : {"id0", "id60", "id119"}) {
    const auto record = store->get(id);
    ASSERT_TRUE(record.has_value());
    auto hits = store->search_with_options(record->first, 1, nullptr, std::nullopt, std::nullopt);
    ASSERT_TRUE(hits.has_value()) << hits.error().message();
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ(hits->front().id, id);
  }
}

TEST(RegressionSegmentFile, Level0NeighbourBeyondCountStaysInBounds) {
  util::TempDir dir;
  write_store(dir, store_with_bad_level0_neighbour());
  auto store = open_store(dir.file("store"));
  ASSERT_TRUE(store.has_value()) << store.error().message();
  ASSERT_EQ(store->len(), std::uint64_t{kFlushedRecords});
  const std::set<std::string> live = [&] {
    const auto ids = store->ids();
    return std::set<std::string>(ids.begin(), ids.end());
  }();
  const auto record = store->get("id0");
  ASSERT_TRUE(record.has_value());
  auto hits = store->search_with_options(record->first, 10, nullptr, 64, std::nullopt);
  ASSERT_TRUE(hits.has_value()) << hits.error().message();
  EXPECT_EQ(hits->size(), 10u);
  for (const auto& hit : *hits) EXPECT_TRUE(live.contains(hit.id)) << hit.id;
}

// ---- text engine files ----

Bytes as_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The footer the targets append must stay the one the engine writes, or the footer-fixed
// mode would stop at the footer check instead of reaching the decoders behind it.
TEST(RegressionEngineFooter, TheAppendedFooterIsTheOneTheEngineWrites) {
  for (const std::string_view body : {std::string_view(), std::string_view("abc")}) {
    quarnel::RamDirectory inner = quarnel::RamDirectory::create();
    auto managed = quarnel::ManagedDirectory::wrap(inner.box_clone());
    ASSERT_TRUE(managed.has_value());
    auto writer = managed->open_write("f.idx");
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE((*writer)->write_all(body).has_value());
    ASSERT_TRUE((*writer)->terminate().has_value());
    auto written = inner.open_read("f.idx");
    ASSERT_TRUE(written.has_value());
    auto bytes = written->read_bytes();
    ASSERT_TRUE(bytes.has_value());
    const Bytes expected = with_engine_footer(as_bytes(body));
    EXPECT_EQ(Bytes(bytes->as_slice().begin(), bytes->as_slice().end()), expected);
    auto opened = quarnel::check_footer(quarnel::FileSlice::from(expected), "f.idx");
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->len(), body.size());
  }
}

TEST(RegressionEngineFooter, AWrongMagicIsRefusedWithItsText) {
  quarnel::RamDirectory inner = quarnel::RamDirectory::create();
  const std::string path = "00000000000000000000000000000000.7.del";
  ASSERT_TRUE(inner.atomic_write(path, engine_delete_file_with_wrong_magic(100)).has_value());
  auto managed = quarnel::ManagedDirectory::wrap(inner.box_clone());
  ASSERT_TRUE(managed.has_value());
  auto opened = managed->open_read(path);
  ASSERT_FALSE(opened.has_value());
  const auto* io = std::get_if<quarnel::OpenReadError::IoError>(&opened.error().value());
  ASSERT_NE(io, nullptr) << opened.error().debug();
  EXPECT_EQ(io->filepath, path);
  EXPECT_EQ(io->io_error->kind(), quarnel::io::ErrorKind::kInvalidData);
  EXPECT_EQ(io->io_error->message(),
            "Footer magic byte mismatch. File corrupted or index was created using old an quarnel "
            "version which is not supported anymore. Please use quarnel 0.15 or above to recreate "
            "the index.");
  // The same file with its magic intact opens.
  ASSERT_TRUE(inner.atomic_write(path, engine_delete_file(100)).has_value());
  EXPECT_TRUE(managed->open_read(path).has_value());
}

Bytes body_of(const Bytes& file) {
  auto body = quarnel::check_footer(quarnel::FileSlice::from(file), "f");
  EXPECT_TRUE(body.has_value());
  auto bytes = body->read_bytes();
  EXPECT_TRUE(bytes.has_value());
  return Bytes(bytes->as_slice().begin(), bytes->as_slice().end());
}

TEST(RegressionAliveBitSet, ADeleteFileOfTheWrongLengthIsRefused) {
  const std::string path = "s.7.del";
  const Bytes valid = body_of(engine_delete_file(200));
  Bytes trailing = delete_body_missing_a_word(200);
  trailing.insert(trailing.end(), 12, 0xff);  // a word and a half past the right count
  const struct {
    const char* name;
    Bytes body;
    std::uint32_t segment_max_doc;
  } cases[] = {
      {"a word short", delete_body_missing_a_word(200), 200},
      {"words not a multiple of 8 bytes", trailing, 200},
      {"fewer than 4 bytes", Bytes{200, 0, 0}, 200},
      {"another segment's count", valid, 136},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = quarnel::AliveBitSet::open(quarnel::OwnedBytes::from_vec(c.body), c.segment_max_doc, path);
    ASSERT_FALSE(opened.has_value());
    const auto* corruption = opened.error().get_if<quarnel::DataCorruption>();
    ASSERT_NE(corruption, nullptr) << opened.error().display();
    EXPECT_EQ(corruption->filepath, path);
  }
  auto opened = quarnel::AliveBitSet::open(quarnel::OwnedBytes::from_vec(valid), 200, path);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(opened->num_alive_docs(), 200u - 67u);
}

TEST(RegressionDocStore, AStringLengthPastItsBlockIsCorruptedValue) {
  auto reader = quarnel::StoreReader::open(quarnel::FileSlice::from(docstore_with_string_past_its_block()), 1);
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  auto bytes = reader->get_document_bytes(0);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
  EXPECT_EQ(bytes->len(), 12u);
  auto doc = reader->get(0);
  ASSERT_FALSE(doc.has_value());
  const auto* deserialize = doc.error().get_if<quarnel::DeserializeError>();
  ASSERT_NE(deserialize, nullptr) << doc.error().display();
  EXPECT_TRUE(std::holds_alternative<quarnel::DeserializeError::CorruptedValue>(deserialize->value()))
      << deserialize->debug();
  EXPECT_EQ(doc.error().display(),
            "Deserialize error: The value could not be read: failed to fill whole buffer");
}

quarnel::QueryParser store_query_parser() {
  const quarnel::Schema schema = store_text_schema();
  return quarnel::QueryParser(schema, {*schema.get_field("text")},
                              quarnel::TokenizerManager::make_default());
}

// The grammar recurses once per nesting level; a text of nothing but openings must be refused
// at the bound, not followed down until the stack runs out.
TEST(RegressionQueryGrammar, HundredThousandOpenParenthesesAreASyntaxError) {
  const std::string query = open_parentheses_query();
  ASSERT_EQ(query.size(), 100'000u);
  EXPECT_FALSE(quarnel::parse_to_ast(query).has_value());
  auto parsed = store_query_parser().parse_query(query);
  ASSERT_FALSE(parsed.has_value());
  ASSERT_EQ(parsed.error().kind(), quarnel::QueryParserError::Kind::kSyntaxError);
  EXPECT_EQ(parsed.error().get_if<quarnel::QueryParserError::SyntaxError>()->query, query);
  // The query target's whole path (both schemas, raw and lossy text) on the same input.
  for (const std::uint8_t mode : {0, 2, 4}) {
    std::string input(1, static_cast<char>(mode));
    input += query;
    EXPECT_EQ(vorbix_fuzz_text_query(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()), 0);
  }
}

// Nesting costs about what the same length of flat text costs. The work is counted in
// allocations (a level parsed twice would allocate its words and nodes again), so the bound
// holds on a loaded machine; the benchmark text_query_bench times the same pairs side by side.
TEST(RegressionQueryGrammar, DeepestGroupsCostAboutAsMuchAsFlatQueries) {
  const quarnel::QueryParser parser = store_query_parser();
  const auto allocations = [&](const std::string& query) {
    counted_allocations = 0;
    counting = true;
    const bool grammar = quarnel::parse_to_ast(query).has_value();
    const bool whole = parser.parse_query(query).has_value();
    counting = false;
    EXPECT_TRUE(grammar && whole) << query;
    return counted_allocations;
  };
  for (const DeepAndFlatQuery& q : deep_and_flat_queries()) {
    SCOPED_TRACE(q.name);
    ASSERT_EQ(q.deep.size(), q.flat.size());
    const std::size_t deep = allocations(q.deep);
    const std::size_t flat = allocations(q.flat);
    EXPECT_GT(flat, 0u);
    EXPECT_LE(deep, 10 * flat) << "deep " << deep << " flat " << flat;
  }
}

}  // namespace
}  // namespace vorbix::fuzz
