// "meta.json" reading and writing. Pure apart from the directory calls; thread-safe.
#include "quarnel/src/index/index_meta.h"

#include <limits>

#include <fmt/format.h>

#include "quarnel/common/debug_text.h"
#include "quarnel/src/schema/schema_json.h"
#include "src/util/coding.h"

namespace quarnel {

namespace {

// Turns index metas into the text of "meta.json" and back, and moves that text through a
// directory. Writing builds one JSON tree from the settings, segments and schema, prints it, and
// stores it between two folder syncs. Reading has two stages: parse fills plain untracked records
// and stops at the first fault, and only a fully parsed meta is tracked in the caller's inventory,
// so a refused file registers no segment. Faults in the text travel as JsonError until load_metas
// turns them into DataCorruption.
const char* compressor_name(Compressor compressor) {
  return compressor == Compressor::kNone ? "none" : "lz4";
}

// The order of insertion is the order of the keys in the file, which the tests compare as exact
// text. Leaving out the dedicated-thread key is lossless because read_settings starts from a
// default IndexSettings, where it is true.
OrderedJson settings_json(const IndexSettings& settings) {
  OrderedJson out = OrderedJson::object();
  out["docstore_compression"] = compressor_name(settings.docstore_compression);
  // Written only when it differs from the default.
  if (!settings.docstore_compress_dedicated_thread) out["docstore_compress_dedicated_thread"] = false;
  out["docstore_blocksize"] = settings.docstore_blocksize;
  return out;
}

OrderedJson segment_json(const SegmentMeta& segment) {
  OrderedJson out = OrderedJson::object();
  out["segment_id"] = segment.id().hyphenated();
  out["max_doc"] = segment.max_doc();
  if (const auto& deletes = segment.deletes()) {
    OrderedJson d = OrderedJson::object();
    d["num_deleted_docs"] = deletes->num_deleted_docs;
    d["opstamp"] = deletes->opstamp;
    out["deletes"] = std::move(d);
  } else {
    // Segments without deletes get an explicit null; read_segment takes null and an absent key
    // alike.
    out["deletes"] = nullptr;
  }
  return out;
}

using Fail = std::unexpected<JsonError>;

// Compares against the range of T before the cast, so a number that does not fit is refused rather
// than truncated. With T a 32-bit type, 4294967295 is read and 4294967296 gives "invalid value:
// integer `4294967296`, expected u32".
template <typename T>
std::expected<T, JsonError> read_unsigned(const OrderedJson& value, const char* type_name) {
  if (value.is_number_unsigned()) {
    const std::uint64_t number = value.get<std::uint64_t>();
    if (number <= std::numeric_limits<T>::max()) return static_cast<T>(number);
  }
  // An integer that is negative or too large has the right type but a bad value; a fraction,
  // string or other kind has the wrong type.
  const char* what = value.is_number_integer() ? "value" : "type";
  return Fail(JsonError::data(
      fmt::format("invalid {}: {}, expected {}", what, json_kind_text(value), type_name)));
}

std::expected<Compressor, JsonError> read_compressor(const OrderedJson& value) {
  if (!value.is_string()) {
    return Fail(JsonError::data(
        fmt::format("invalid type: {}, expected a compressor name", json_kind_text(value))));
  }
  const std::string& name = value.get_ref<const std::string&>();
  if (name == "none") return Compressor::kNone;
  if (name == "lz4") return Compressor::kLz4;
  // Matches by prefix, so a name with a suffix, such as `zstdx`, gets this message and not the
  // unknown variant one.
  if (name.size() >= 4 && name.starts_with("zstd")) {
    return Fail(JsonError::data(
        "unsupported variant `zstd`, please enable Quarnel's `zstd-compression` feature."));
  }
  return Fail(JsonError::data(
      fmt::format("unknown variant `{}`, expected `none` or `lz4`", name)));
}

std::expected<IndexSettings, JsonError> read_settings(const OrderedJson& value) {
  // The flag marks a required key. Values come back in the order of this table, so the indexes
  // used below must change with it, and an absent optional key comes back as a null pointer.
  static constexpr RecordKey kKeys[] = {{"docstore_compression", false},
                                        {"docstore_compress_dedicated_thread", false},
                                        {"docstore_blocksize", false}};
  auto fields = json_read_record(value, kKeys, "IndexSettings");
  if (!fields) return Fail(std::move(fields).error());
  // Starts from the defaults, and each key that is present overwrites its own member; an empty
  // record therefore yields the default settings.
  IndexSettings settings;
  if (const OrderedJson* compression = (*fields)[0]) {
    auto compressor = read_compressor(*compression);
    if (!compressor) return Fail(std::move(compressor).error());
    settings.docstore_compression = *compressor;
  }
  if (const OrderedJson* dedicated = (*fields)[1]) {
    if (!dedicated->is_boolean()) {
      return Fail(JsonError::data(
          fmt::format("invalid type: {}, expected a boolean", json_kind_text(*dedicated))));
    }
    settings.docstore_compress_dedicated_thread = dedicated->get<bool>();
  }
  if (const OrderedJson* blocksize = (*fields)[2]) {
    auto size = read_unsigned<std::size_t>(*blocksize, "usize");
    if (!size) return Fail(std::move(size).error());
    settings.docstore_blocksize = *size;
  }
  return settings;
}

std::expected<InnerSegmentMeta, JsonError> read_segment(const OrderedJson& value) {
  static constexpr RecordKey kKeys[] = {{"segment_id", true}, {"max_doc", true}, {"deletes", false}};
  auto fields = json_read_record(value, kKeys, "InnerSegmentMeta");
  if (!fields) return Fail(std::move(fields).error());
  InnerSegmentMeta segment;
  // Required keys are dereferenced without a check because json_read_record has already failed
  // when one is missing.
  const OrderedJson& id = *(*fields)[0];
  if (!id.is_string()) {
    return Fail(JsonError::data(fmt::format("invalid type: {}, expected a UUID", json_kind_text(id))));
  }
  auto parsed = SegmentId::from_uuid_string(id.get_ref<const std::string&>());
  if (!parsed) return Fail(JsonError::data(std::move(parsed).error()));
  segment.segment_id = *parsed;
  // Read before the deletes, whose count is checked against it.
  auto max_doc = read_unsigned<std::uint32_t>(*(*fields)[1], "u32");
  if (!max_doc) return Fail(std::move(max_doc).error());
  segment.max_doc = *max_doc;
  if (const OrderedJson* deletes = (*fields)[2]; deletes != nullptr && !deletes->is_null()) {
    static constexpr RecordKey kDeleteKeys[] = {{"num_deleted_docs", true}, {"opstamp", true}};
    auto delete_fields = json_read_record(*deletes, kDeleteKeys, "DeleteMeta");
    if (!delete_fields) return Fail(std::move(delete_fields).error());
    auto num = read_unsigned<std::uint32_t>(*(*delete_fields)[0], "u32");
    if (!num) return Fail(std::move(num).error());
    auto opstamp = read_unsigned<std::uint64_t>(*(*delete_fields)[1], "u64");
    if (!opstamp) return Fail(std::move(opstamp).error());
    // Counts derived from the record (alive documents) would wrap.
    if (*num > segment.max_doc) {
      return Fail(JsonError::data("There cannot be more deleted docs than there are docs."));
    }
    segment.deletes = DeleteMeta{*num, *opstamp};
  }
  return segment;
}

// A meta that cannot be serialised is reported as an I/O error holding just the JSON error's
// message, so the save functions have a single kind of failure to wrap.
io::Error meta_io_error(const JsonError& error) { return io::Error::invalid_data(error.message()); }

}  // namespace

io::Result<std::string> IndexMeta::to_json_text() const {
  OrderedJson out = OrderedJson::object();
  out["index_settings"] = settings_json(index_settings);
  OrderedJson list = OrderedJson::array();
  for (const SegmentMeta& segment : segments) list.push_back(segment_json(segment));
  out["segments"] = std::move(list);
  out["schema"] = schema_to_json(schema);
  out["opstamp"] = opstamp;
  // Tests whether a payload is set, not whether it has text, so an empty string is still written
  // while an unset payload leaves no key.
  if (payload) out["payload"] = *payload;
  auto text = json_write(out, 2);
  if (!text) return std::unexpected(meta_io_error(text.error()));
  return std::move(*text);
}

std::expected<UntrackedIndexMeta, JsonError> UntrackedIndexMeta::parse(std::string_view text) {
  auto value = json_read_strict(text);
  if (!value) return Fail(std::move(value).error());
  // This order also decides which missing key is reported: `{"segments": []}` lacks both schema
  // and opstamp, and the error names `schema`.
  static constexpr RecordKey kKeys[] = {{"segments", true},
                                        {"index_settings", false},
                                        {"schema", true},
                                        {"opstamp", true},
                                        {"payload", false}};
  auto fields = json_read_record(*value, kKeys, "UntrackedIndexMeta");
  if (!fields) return Fail(std::move(fields).error());
  UntrackedIndexMeta meta;
  const OrderedJson& segments = *(*fields)[0];
  if (!segments.is_array()) {
    return Fail(JsonError::data(
        fmt::format("invalid type: {}, expected a sequence", json_kind_text(segments))));
  }
  for (const OrderedJson& entry : segments) {
    auto segment = read_segment(entry);
    if (!segment) return Fail(std::move(segment).error());
    meta.segments.push_back(std::move(*segment));
  }
  if (const OrderedJson* settings = (*fields)[1]) {
    auto parsed = read_settings(*settings);
    if (!parsed) return Fail(std::move(parsed).error());
    meta.index_settings = *parsed;
  }
  auto schema = schema_from_json(*(*fields)[2]);
  if (!schema) return Fail(std::move(schema).error());
  meta.schema = std::move(*schema);
  auto opstamp = read_unsigned<std::uint64_t>(*(*fields)[3], "u64");
  if (!opstamp) return Fail(std::move(opstamp).error());
  meta.opstamp = *opstamp;
  // A null payload reads the same as an absent one; another kind that is not a string is refused.
  if (const OrderedJson* payload = (*fields)[4]; payload != nullptr && !payload->is_null()) {
    if (!payload->is_string()) {
      return Fail(JsonError::data(
          fmt::format("invalid type: {}, expected a string", json_kind_text(*payload))));
    }
    meta.payload = payload->get<std::string>();
  }
  return meta;
}

// Consumes the parsed records, hence the && qualifier. Segments keep their file order, and each
// entry is tracked separately, even when two share an id.
IndexMeta UntrackedIndexMeta::track(const SegmentMetaInventory& inventory) && {
  IndexMeta meta;
  meta.index_settings = index_settings;
  for (InnerSegmentMeta& segment : segments) meta.segments.push_back(inventory.track(std::move(segment)));
  meta.schema = std::move(schema);
  meta.opstamp = opstamp;
  meta.payload = std::move(payload);
  return meta;
}

Result<IndexMeta> load_metas(const Directory& directory, const SegmentMetaInventory& inventory) {
  auto bytes = directory.atomic_read(kMetaFilepath);
  if (!bytes) return std::unexpected(QuarnelError(std::move(bytes).error()));
  const std::string text(bytes->begin(), bytes->end());
  // Checked ahead of the JSON parser so that undecodable bytes get an error of their own, without
  // the file's content quoted in it.
  if (!vorbix::util::is_valid_utf8(text)) {
    return std::unexpected(
        QuarnelError::data_corruption(kMetaFilepath, "Meta file does not contain valid utf8 file."));
  }
  auto parsed = UntrackedIndexMeta::parse(text);
  if (!parsed) {
    return std::unexpected(QuarnelError::data_corruption(
        kMetaFilepath, fmt::format("Meta file cannot be deserialized. {}. Content: {}",
                                   parsed.error().debug(), debug_str(text))));
  }
  return std::move(*parsed).track(inventory);
}

std::expected<void, SaveMetasFailure> save_metas_telling_replacement(const IndexMeta& meta,
                                                                   const Directory& directory) {
  // Wraps the failures up to and including the atomic write, where the old "meta.json" has not
  // been replaced.
  const auto before = [](io::Error error) {
    return std::unexpected(SaveMetasFailure{QuarnelError::from(std::move(error)), false});
  };
  std::string buffer;
  buffer.reserve(128);
  // Serialising comes before the first directory call, so a meta that cannot be written as JSON
  // leaves the folder untouched.
  auto text = meta.to_json_text();
  if (!text) return before(std::move(text).error());
  buffer += *text;
  buffer += '\n';
  // Makes the folder entries of files created earlier durable before a meta that may name them is
  // put in place. Without it, a crash could leave a commit point that lists segment files the
  // folder no longer has.
  if (auto synced = directory.sync_directory(); !synced) return before(std::move(synced).error());
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(buffer.data()),
                                            buffer.size());
  if (auto written = directory.atomic_write(kMetaFilepath, bytes); !written) {
    return before(std::move(written).error());
  }
  // The rename is durable only once the folder is synced: without it a power loss could keep
  // later unlinks or files but lose the new commit point.
  if (auto synced = directory.sync_directory(); !synced) {
    // The new file is already visible here, so a caller must not go on as if the old commit point
    // were still current.
    return std::unexpected(SaveMetasFailure{QuarnelError::from(std::move(synced).error()), true});
  }
  return {};
}

// Drops the replaced flag; a caller that must know after a failure which commit point is visible
// needs save_metas_telling_replacement.
Result<void> save_metas(const IndexMeta& meta, const Directory& directory) {
  auto saved = save_metas_telling_replacement(meta, directory);
  if (!saved) return std::unexpected(std::move(saved).error().error);
  return {};
}

// Does not look for an existing "meta.json": a second call on the same directory replaces the
// first file.
Result<void> save_new_metas(const Schema& schema, const IndexSettings& settings,
                            const Directory& directory) {
  IndexMeta meta;
  meta.index_settings = settings;
  meta.schema = schema;
  return save_metas(meta, directory);
}

}  // namespace quarnel
