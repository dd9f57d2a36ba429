// The engine-backed text index: opening or creating the index, the writer budget, queueing
// documents and deletions, commit and search.
#include "src/text/engine_text_index.h"

#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "quarnel/src/collector/top_docs.h"
#include "quarnel/src/directory/footer.h"
#include "quarnel/src/directory/mmap_directory.h"
#include "quarnel/src/directory/ram_directory.h"
#include "quarnel/src/query/collector.h"
#include "quarnel/src/schema/document/compact_doc.h"
#include "quarnel/src/schema/term.h"
#include "quarnel/src/schema/text_options.h"
#include "quarnel/src/store/store_reader.h"
#include "src/util/error.h"

namespace vorbix::text {
namespace {

constexpr const char* kIdFieldName = "id";
constexpr const char* kTextFieldName = "text";

// The engine's text, and the index's folder when it has one: the engine names its files by
// their names inside the folder alone, which would not tell one store's index from another's.
StoreError engine_error(const quarnel::QuarnelError& error, std::string_view folder = {}) {
  if (folder.empty()) return StoreError(error.display());
  return StoreError(fmt::format("{} (in the text index folder {})", error.display(), folder));
}

template <typename T>
StoreResult<T> from_engine(quarnel::Result<T> result, std::string_view folder = {}) {
  if (!result) return std::unexpected(engine_error(result.error(), folder));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

quarnel::TextOptions field_options(const char* tokenizer, quarnel::IndexRecordOption record,
                                   bool stored) {
  quarnel::TextFieldIndexing indexing;
  indexing.set_tokenizer(tokenizer).set_index_option(record).set_fieldnorms(true);
  quarnel::TextOptions options;
  options.set_indexing_options(std::move(indexing));
  if (stored) options.set_stored();
  return options;
}

// A parser error as the store reports it, "Invalid query: " then the parser's text. The
// parser's own text for a query made only of exclusions already begins with those words, so
// it is taken as it is: the prefix is said once.
std::string invalid_query_message(const quarnel::QueryParserError& error) {
  if (error.kind() == quarnel::QueryParserError::Kind::kAllButQueryForbidden) {
    return error.display();
  }
  return fmt::format("Invalid query: {}", error.display());
}

struct Fields {
  quarnel::Field id;
  quarnel::Field text;
};

StoreResult<Fields> lookup_fields(const quarnel::Schema& schema) {
  VX_ASSIGN_OR_RETURN(quarnel::Field id, from_engine(schema.get_field(kIdFieldName)));
  VX_ASSIGN_OR_RETURN(quarnel::Field text, from_engine(schema.get_field(kTextFieldName)));
  return Fields{id, text};
}

StoreResult<std::unique_ptr<quarnel::Directory>> open_folder(
    const std::string& dir, const std::shared_ptr<util::FileSystem>& fs) {
  auto folder = quarnel::MmapDirectory::open(dir, fs);
  if (!folder) {
    return std::unexpected(engine_error(quarnel::QuarnelError(std::move(folder).error()), dir));
  }
  return folder->box_clone();
}

// A folder whose "meta.json" is gone but that still holds index files lost its index: a new one
// made there would hide the old texts, and its writer would delete their files as garbage.
// Lock files, the managed list and temporaries are left by a creation that stopped before it
// wrote "meta.json", and hold no texts.
StoreResult<void> refuse_index_files_without_meta(util::FileSystem& fs, const std::string& dir) {
  auto names = fs.list_dir(dir);
  if (!names) return store_error(names.error().describe());
  std::vector<std::string> held;
  for (const std::string& name : *names) {
    if (name == ".managed.json" || name.starts_with(".quarnel-") || name.starts_with(".tmp")) {
      continue;
    }
    held.push_back(name);
  }
  if (held.empty()) return {};
  return store_error(fmt::format(
      "The text index folder {} holds index files but no {}: the index cannot be read. Move "
      "the folder away to open the store without its text index",
      dir, util::join_path(dir, quarnel::kMetaFilepath)));
}

// A whole document store of another segment (or index) passes its checksum; one whose number
// of documents is not its segment's would map hits to the wrong documents or to none.
StoreResult<void> check_store_holds_segment(const quarnel::FileSlice& file,
                                            const quarnel::SegmentMeta& meta,
                                            const std::string& shown, const std::string& dir) {
  const auto damaged = [&](std::string why) {
    return store_error(fmt::format("The text index file {} is damaged: {}", shown, why));
  };
  auto body = quarnel::check_footer(file, shown);
  if (!body) return std::unexpected(engine_error(quarnel::QuarnelError(std::move(body).error())));
  auto reader = quarnel::StoreReader::open(*body, 1);
  if (!reader) return damaged(reader.error().message());
  auto checkpoints = reader->checked_block_checkpoints();
  if (!checkpoints) return damaged(checkpoints.error().display());
  const uint64_t docs = checkpoints->empty() ? 0 : checkpoints->back().doc_range.end;
  if (docs == meta.max_doc()) return {};
  return store_error(fmt::format(
      "The text index file {} holds {} documents, but {} gives its segment {}: the file is "
      "damaged or another segment's",
      shown, docs, util::join_path(dir, quarnel::kMetaFilepath), meta.max_doc()));
}

// The document stores map every hit back to its record id, and the delete files tell which
// documents are gone (a flipped bit would bring a replaced text back beside its successor, or
// drop a live one); nothing else in their bodies would notice a changed byte. Their checksums
// are compared once, when the index is opened; the files this process writes later are its
// own. Files written before the checksum was compared carry it all the same.
StoreResult<void> verify_checksummed_files(const quarnel::Index& index, const std::string& dir) {
  VX_ASSIGN_OR_RETURN(const std::vector<quarnel::SegmentMeta> metas,
                      from_engine(index.searchable_segment_metas(), dir));
  for (const quarnel::SegmentMeta& meta : metas) {
    std::vector<quarnel::SegmentComponent> components = {quarnel::SegmentComponent::kStore};
    // As the segment reader opens it.
    if (meta.has_deletes()) components.push_back(quarnel::SegmentComponent::kDelete);
    for (const quarnel::SegmentComponent component : components) {
      const std::string path = meta.relative_path(component);
      const std::string shown = util::join_path(dir, path);
      auto file = index.directory().inner().open_read(path);
      if (!file && file.error().is_file_does_not_exist()) {
        // The meta file may be the one at fault (another index's, say): both are named.
        return store_error(fmt::format("The text index file {} is missing, though {} lists it",
                                       shown, util::join_path(dir, quarnel::kMetaFilepath)));
      }
      if (!file) {
        return std::unexpected(engine_error(quarnel::QuarnelError(std::move(file).error())));
      }
      if (auto verified = quarnel::verify_checksum(*file, shown); !verified) {
        return std::unexpected(engine_error(quarnel::QuarnelError(std::move(verified).error())));
      }
      if (component == quarnel::SegmentComponent::kStore) {
        VX_RETURN_IF_ERROR(check_store_holds_segment(*file, meta, shown, dir));
      }
    }
  }
  return {};
}

StoreResult<quarnel::Index> open_or_create_in(const std::string& dir,
                                              const std::shared_ptr<util::FileSystem>& fs) {
  if (auto made = util::create_dirs_synced(*fs, dir); !made) {
    return store_error(made.error().describe());
  }
  const std::string meta = util::join_path(dir, quarnel::kMetaFilepath);
  VX_ASSIGN_OR_RETURN(std::unique_ptr<quarnel::Directory> folder, open_folder(dir, fs));
  if (fs->stat(meta)) {
    VX_ASSIGN_OR_RETURN(quarnel::Index index,
                        from_engine(quarnel::Index::open(std::move(folder)), dir));
    VX_RETURN_IF_ERROR(verify_checksummed_files(index, dir));
    return index;
  }
  VX_RETURN_IF_ERROR(refuse_index_files_without_meta(*fs, dir));
  // Another creator may have been faster since the first look.
  VX_ASSIGN_OR_RETURN(const bool exists, from_engine(quarnel::Index::exists(*folder), dir));
  if (exists) {
    return std::unexpected(
        engine_error(quarnel::QuarnelError(quarnel::QuarnelError::IndexAlreadyExists{}), dir));
  }
  return from_engine(quarnel::IndexBuilder()
                         .schema(EngineTextIndex::create_schema())
                         .settings(quarnel::IndexSettings{})
                         .create(std::move(folder)),
                     dir);
}

// Unicode White_Space, decoded from UTF-8 at `pos`; the length of the sequence, or 0.
std::size_t white_space_at(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const std::size_t left = text.size() - pos;
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) ? 1 : 0;
  char32_t cp = 0;
  std::size_t len = 0;
  if ((b0 & 0xE0) == 0xC0 && left >= 2) {
    cp = ((b0 & 0x1Fu) << 6) | (byte(1) & 0x3Fu);
    len = 2;
  } else if ((b0 & 0xF0) == 0xE0 && left >= 3) {
    cp = ((b0 & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
    len = 3;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  const bool white = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
                     cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
                     cp == 0x3000;
  return white ? len : 0;
}

}  // namespace

bool is_blank_query(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t len = white_space_at(text, pos);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

quarnel::Schema EngineTextIndex::create_schema() {
  quarnel::SchemaBuilder builder = quarnel::Schema::builder();
  builder.add_text_field(kIdFieldName,
                         field_options("raw", quarnel::IndexRecordOption::kBasic, true));
  builder.add_text_field(
      kTextFieldName,
      field_options("default", quarnel::IndexRecordOption::kWithFreqsAndPositions, false));
  return std::move(builder).build();
}

EngineTextIndex::EngineTextIndex(quarnel::Index index, quarnel::IndexWriter writer,
                                 quarnel::IndexReader reader, quarnel::Field id_field,
                                 quarnel::Field text_field, uint64_t writer_budget,
                                 std::optional<std::size_t> parallelism, std::string folder)
    : index_(std::move(index)),
      writer_(std::move(writer)),
      reader_(std::move(reader)),
      id_field_(id_field),
      text_field_(text_field),
      parser_(quarnel::QueryParser::for_index(index_, {text_field})),
      writer_budget_(writer_budget),
      parallelism_(parallelism),
      folder_(std::move(folder)) {}

quarnel::Result<quarnel::IndexWriter> EngineTextIndex::make_writer(
    const quarnel::Index& index, uint64_t budget, std::optional<std::size_t> parallelism) {
  return parallelism ? index.writer_for_parallelism(budget, *parallelism) : index.writer(budget);
}

StoreResult<std::unique_ptr<EngineTextIndex>> EngineTextIndex::finish_open(
    quarnel::Index index, const TextSearchConfig& config, std::optional<std::size_t> parallelism,
    std::string folder) {
  // The handles come from the schema this system writes; a stored schema is not compared.
  VX_ASSIGN_OR_RETURN(const Fields fields, lookup_fields(create_schema()));
  const uint64_t budget = config.writer_budget_bytes();
  auto writer = make_writer(index, budget, parallelism);
  if (!writer) return std::unexpected(engine_error(writer.error(), folder));
  VX_ASSIGN_OR_RETURN(
      quarnel::IndexReader reader,
      from_engine(index.reader_builder()
                      .reload_policy(quarnel::ReloadPolicy::kOnCommitWithDelay)
                      .try_into(),
                  folder));
  return std::unique_ptr<EngineTextIndex>(
      new EngineTextIndex(std::move(index), std::move(*writer), std::move(reader), fields.id,
                          fields.text, budget, parallelism, std::move(folder)));
}

StoreResult<std::unique_ptr<EngineTextIndex>> EngineTextIndex::open_with_config(
    const std::string& dir, const TextSearchConfig& config,
    const std::shared_ptr<util::FileSystem>& fs, std::optional<std::size_t> parallelism) {
  VX_ASSIGN_OR_RETURN(quarnel::Index index, open_or_create_in(dir, fs));
  return finish_open(std::move(index), config, parallelism, dir);
}

StoreResult<std::unique_ptr<EngineTextIndex>> EngineTextIndex::open_in_memory_with_config(
    const TextSearchConfig& config, std::optional<std::size_t> parallelism) {
  VX_ASSIGN_OR_RETURN(quarnel::Index index,
                      from_engine(quarnel::IndexBuilder()
                                      .schema(create_schema())
                                      .settings(quarnel::IndexSettings{})
                                      .create_in_ram()));
  return finish_open(std::move(index), config, parallelism, /*folder=*/{});
}

StoreResult<void> EngineTextIndex::index_document(std::string_view id, std::string_view text) {
  quarnel::CompactDoc doc;
  VX_RETURN_IF_ERROR(from_engine(doc.add_field_value(id_field_, id)));
  VX_RETURN_IF_ERROR(from_engine(doc.add_field_value(text_field_, text)));
  uncommitted_ = true;
  if (!writer_) return std::unexpected(lost_error());
  auto added = writer_->add_document(std::move(doc));
  if (!added) {
    // The writer refuses adds once one of its workers failed, and that worker's documents
    // are gone.
    const StoreError error = engine_error(added.error());
    note_lost(error);
    return std::unexpected(error);
  }
  return {};
}

TextQueueOutcome EngineTextIndex::replace_documents(std::span<const TextDocument> documents) {
  std::vector<quarnel::DocumentReplacement> replacements;
  replacements.reserve(documents.size());
  std::optional<StoreError> refused;
  for (const TextDocument& document : documents) {
    quarnel::CompactDoc doc;
    auto added = doc.add_field_value(id_field_, document.id);
    if (added) added = doc.add_field_value(text_field_, document.text);
    if (!added) {
      refused = engine_error(added.error());
      break;
    }
    replacements.push_back(quarnel::DocumentReplacement{
        quarnel::Term::from_field_text(id_field_, document.id), std::move(doc)});
  }
  const std::size_t built = replacements.size();
  if (built != 0 || refused) uncommitted_ = true;
  if (!writer_) return TextQueueOutcome{0, lost_error()};
  quarnel::ReplaceOutcome sent = writer_->replace_documents(std::move(replacements));
  TextQueueOutcome outcome{sent.sent, std::nullopt};
  if (sent.error) {
    outcome.error = engine_error(*sent.error);
    note_lost(*outcome.error);
  } else if (refused) {
    // As index_document: the deletion is queued before the document is refused.
    (void)writer_->delete_term(quarnel::Term::from_field_text(id_field_, documents[built].id));
    outcome.error = std::move(refused);
  }
  return outcome;
}

void EngineTextIndex::delete_document(std::string_view id) {
  uncommitted_ = true;
  // Without a writer the index has lost its changes already, this one with them.
  if (writer_) (void)writer_->delete_term(quarnel::Term::from_field_text(id_field_, id));
}

StoreResult<void> EngineTextIndex::commit() {
  if (lost_) return std::unexpected(lost_error());
  if (!uncommitted_) return reload();
  auto committed = writer_->commit();
  if (!committed) {
    // A failed worker's documents are dropped and its replacement starts empty, so retrying
    // would commit the rest without them; a failed publication may leave the commit half
    // done. Either way the changes must be queued again before a commit may succeed.
    const StoreError error = engine_error(committed.error(), folder_);
    note_lost(error);
    return std::unexpected(error);
  }
  uncommitted_ = false;
  stale_reader_ = true;
  return reload();
}

StoreResult<void> EngineTextIndex::reload() {
  if (!stale_reader_) return {};
  VX_RETURN_IF_ERROR(from_engine(reader_.reload(), folder_));
  stale_reader_ = false;
  return {};
}

StoreResult<void> EngineTextIndex::restart() {
  // The old writer holds the index's writer lock until it is gone; whatever it queued goes
  // with it, and the new one starts from the last commit.
  writer_.reset();
  auto writer = make_writer(index_, writer_budget_, parallelism_);
  if (!writer) {
    const StoreError error = engine_error(writer.error(), folder_);
    note_lost(error);
    return std::unexpected(error);
  }
  writer_.emplace(std::move(*writer));
  lost_.reset();
  // The caller queues its changes again; the next commit also reloads the reader.
  uncommitted_ = true;
  return {};
}

void EngineTextIndex::note_lost(const StoreError& cause) {
  if (!lost_) lost_ = cause.message();
}

StoreError EngineTextIndex::lost_error() const {
  return StoreError(fmt::format(
      "The text index may have lost changes since its last commit ({}): they must be indexed "
      "again before it commits",
      lost_.value_or("no index writer")));
}

StoreError EngineTextIndex::store_read_error(const quarnel::Searcher& searcher,
                                             quarnel::DocAddress address,
                                             const quarnel::QuarnelError& error) const {
  if (folder_.empty()) return engine_error(error);
  const std::string store = quarnel::segment_component_path(
      searcher.segment_reader(address.segment_ord).segment_id(), quarnel::SegmentComponent::kStore,
      0);
  return StoreError(fmt::format("{} (in the text index file {})", error.display(),
                                util::join_path(folder_, store)));
}

StoreResult<std::vector<TextHit>> EngineTextIndex::search(std::string_view query,
                                                          uint64_t limit) const {
  if (is_blank_query(query)) return std::vector<TextHit>{};
  const quarnel::Searcher searcher = reader_.searcher();
  auto parsed = parser_.parse_query(query);
  if (!parsed) return store_error(invalid_query_message(parsed.error()));
  // Every caller asks for at least one hit; the collector refuses none.
  if (limit == 0) return std::vector<TextHit>{};
  VX_ASSIGN_OR_RETURN(quarnel::TopDocsFruit top,
                      from_engine(searcher.search(**parsed, quarnel::TopDocs::with_limit(limit)),
                                  folder_));
  std::vector<TextHit> hits;
  hits.reserve(top.size());
  std::unordered_set<std::string> returned;
  for (const auto& [score, address] : top) {
    // A stored document that cannot be read is a failed search, not a hit less.
    auto doc = searcher.store_reader(address.segment_ord).get(address.doc_id);
    if (!doc) return std::unexpected(store_read_error(searcher, address, doc.error()));
    const auto value = doc->get_first(id_field_);
    const std::optional<std::string_view> id =
        value ? value->as_str() : std::optional<std::string_view>();
    if (!id) {
      return store_error(fmt::format(
          "The text index {} is damaged: document {} of segment {} has no record id",
          folder_.empty() ? "in memory" : folder_, address.doc_id, address.segment_ord));
    }
    // The hits come best first, so the one kept is the id's best.
    if (!returned.emplace(*id).second) continue;
    hits.push_back(TextHit{std::string(*id), score});
  }
  return hits;
}

}  // namespace vorbix::text
