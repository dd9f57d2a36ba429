// Manifest encoder and decoder. The decoder treats its input as untrusted: every count is
// checked against the bytes that remain before anything is reserved. Stateless; safe from any
// thread.
#include "src/vorb/manifest.h"

#include <algorithm>

#include "src/util/error.h"

namespace vorbix::vorb {

namespace {

using util::ByteReader;
using util::CodingError;
using util::CodingResult;

CodingError in_field(std::string_view field, const CodingError& e) {
  return CodingError(std::string(field) + ": " + e.message());
}

// Unwraps a reader result or returns its error prefixed with the field name.
#define VX_FIELD(lhs, field, expr)                                         \
  auto VX_CONCAT(vx_field_, __LINE__) = (expr);                            \
  if (!VX_CONCAT(vx_field_, __LINE__))                                     \
    return std::unexpected(in_field(field, VX_CONCAT(vx_field_, __LINE__).error())); \
  lhs = std::move(*VX_CONCAT(vx_field_, __LINE__))

CodingResult<std::span<const std::uint8_t>> read_byte_string(ByteReader& r) {
  VX_ASSIGN_OR_RETURN(const std::uint64_t len, Varint::read_u64(r));
  if (len > r.remaining()) {
    return std::unexpected(
        util::data_too_short(len > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(len),
                             r.position(), r.bytes().size()));
  }
  return r.read_bytes(static_cast<std::size_t>(len));
}

CodingResult<std::string_view> read_string(ByteReader& r) {
  VX_ASSIGN_OR_RETURN(const auto bytes, read_byte_string(r));
  if (!util::is_valid_utf8(bytes)) return std::unexpected(CodingError("invalid UTF-8 in string"));
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

CodingResult<bool> read_option(ByteReader& r) {
  VX_ASSIGN_OR_RETURN(const std::uint8_t tag, r.read_u8());
  if (tag > 1) {
    return std::unexpected(CodingError("invalid option byte " + std::to_string(tag)));
  }
  return tag == 1;
}

CodingResult<std::optional<Blob>> read_optional_blob(ByteReader& r) {
  VX_ASSIGN_OR_RETURN(const bool present, read_option(r));
  if (!present) return std::optional<Blob>();
  VX_ASSIGN_OR_RETURN(const auto bytes, read_byte_string(r));
  return std::optional<Blob>(Blob(bytes.begin(), bytes.end()));
}

// A count of elements that take at least `min_size` bytes each.
CodingResult<std::uint64_t> read_count(ByteReader& r, std::size_t min_size) {
  VX_ASSIGN_OR_RETURN(const std::uint64_t n, Varint::read_u64(r));
  VX_RETURN_IF_ERROR(r.check_count(n, min_size));
  return n;
}

void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  Varint::write_u64(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_string(std::vector<std::uint8_t>& out, std::string_view s) {
  put_bytes(out, std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

void put_optional(std::vector<std::uint8_t>& out, const std::optional<Blob>& blob) {
  if (!blob) {
    out.push_back(0);
    return;
  }
  out.push_back(1);
  put_bytes(out, *blob);
}

std::size_t bytes_size(std::size_t n) { return Varint::length(n) + n; }
std::size_t optional_size(const std::optional<Blob>& blob) {
  return blob ? 1 + bytes_size(blob->size()) : 1;
}

}  // namespace

std::uint32_t VorbManifest::max_node_id() const {
  std::uint32_t max = 0;
  for (const auto& [id, slot] : id_to_index) max = std::max(max, slot);
  return max;
}

IdMap VorbManifest::id_map() const {
  IdMap map;
  map.reserve(id_to_index.size());
  for (const auto& [id, slot] : id_to_index) map.insert_or_assign(id, slot);
  return map;
}

std::vector<std::uint8_t> VorbManifest::encode() const {
  std::vector<std::uint8_t> out;
  encode_into(out);
  return out;
}

std::size_t VorbManifest::encode_into(std::vector<std::uint8_t>& out) const {
  const std::uint32_t max_slot = max_node_id();
  const std::vector<std::uint8_t> deleted_bytes = deleted.serialize();

  std::size_t size = Varint::length(nodes.size());
  for (const auto& n : nodes) {
    size += Varint::length(n.offset) + Varint::length(n.length) +
            Varint::length(static_cast<std::uint8_t>(n.segment_type) - 1u);
  }
  size += 1 + Varint::length(max_slot) + bytes_size(deleted_bytes.size());
  std::size_t id_bytes = 0;
  for (const auto& [id, slot] : id_to_index) {
    id_bytes += bytes_size(id.size()) + Varint::length(slot);
  }
  size += 2 * (Varint::length(id_to_index.size()) + id_bytes);
  size += Varint::length(metadata.size());
  for (const auto& [slot, text] : metadata) size += Varint::length(slot) + bytes_size(text.size());
  size += optional_size(metadata_index);
  size += Varint::length(config.size());
  for (const auto& [key, value] : config) size += bytes_size(key.size()) + Varint::length(value);
  size += optional_size(multivec_offsets) + optional_size(sparse_index_bytes) +
          optional_size(edge_store_bytes);

  const std::size_t start = out.size();
  out.reserve(start + size);
  Varint::write_u64(out, nodes.size());
  for (const auto& n : nodes) {
    Varint::write_u64(out, n.offset);
    Varint::write_u32(out, n.length);
    Varint::write_u32(out, static_cast<std::uint8_t>(n.segment_type) - 1u);
  }
  out.push_back(0);  // prev_manifest: absent
  Varint::write_u32(out, max_slot);
  put_bytes(out, deleted_bytes);
  Varint::write_u64(out, id_to_index.size());
  for (const auto& [id, slot] : id_to_index) {
    put_string(out, id);
    Varint::write_u32(out, slot);
  }
  Varint::write_u64(out, id_to_index.size());
  for (const auto& [id, slot] : id_to_index) {
    Varint::write_u32(out, slot);
    put_string(out, id);
  }
  Varint::write_u64(out, metadata.size());
  for (const auto& [slot, text] : metadata) {
    Varint::write_u32(out, slot);
    put_string(out, text);
  }
  put_optional(out, metadata_index);
  Varint::write_u64(out, config.size());
  for (const auto& [key, value] : config) {
    put_string(out, key);
    Varint::write_u64(out, value);
  }
  put_optional(out, multivec_offsets);
  put_optional(out, sparse_index_bytes);
  put_optional(out, edge_store_bytes);
  VX_INVARIANT(out.size() - start == size, "manifest size estimate");
  return size;
}

CodingResult<VorbManifest> VorbManifest::decode(std::span<const std::uint8_t> bytes) {
  ByteReader r(bytes);
  VorbManifest m;

  // Each entry takes at least one byte per field.
  VX_FIELD(const std::uint64_t node_count, "nodes", read_count(r, 3));
  m.nodes.reserve(static_cast<std::size_t>(node_count));
  for (std::uint64_t i = 0; i < node_count; ++i) {
    NodeLocation n;
    VX_FIELD(n.offset, "nodes", Varint::read_u64(r));
    VX_FIELD(n.length, "nodes", Varint::read_u32(r));
    VX_FIELD(const std::uint32_t kind, "nodes", Varint::read_u32(r));
    if (kind >= 8) {
      return std::unexpected(CodingError("nodes: unknown section kind index " +
                                         std::to_string(kind)));
    }
    n.segment_type = static_cast<SegmentType>(kind + 1);
    m.nodes.push_back(n);
  }

  VX_FIELD(const bool has_prev, "prev_manifest", read_option(r));
  if (has_prev) {
    VX_FIELD([[maybe_unused]] const std::uint64_t prev, "prev_manifest", Varint::read_u64(r));
  }
  VX_FIELD([[maybe_unused]] const std::uint32_t max_node_id, "max_node_id", Varint::read_u32(r));

  VX_FIELD(const auto deleted_bytes, "deleted", read_byte_string(r));
  VX_FIELD(m.deleted, "deleted", util::Bitmap::deserialize(deleted_bytes));

  VX_FIELD(const std::uint64_t id_count, "id_to_index", read_count(r, 2));
  m.id_to_index.reserve(static_cast<std::size_t>(id_count));
  for (std::uint64_t i = 0; i < id_count; ++i) {
    VX_FIELD(const std::string_view id, "id_to_index", read_string(r));
    VX_FIELD(const std::uint32_t slot, "id_to_index", Varint::read_u32(r));
    m.id_to_index.emplace_back(std::string(id), slot);
  }

  VX_FIELD(const std::uint64_t inverse_count, "index_to_id", read_count(r, 2));
  for (std::uint64_t i = 0; i < inverse_count; ++i) {
    VX_FIELD([[maybe_unused]] const std::uint32_t slot, "index_to_id", Varint::read_u32(r));
    VX_FIELD([[maybe_unused]] const std::string_view id, "index_to_id", read_string(r));
  }

  VX_FIELD(const std::uint64_t meta_count, "metadata", read_count(r, 2));
  m.metadata.reserve(static_cast<std::size_t>(meta_count));
  bool ordered = true;
  for (std::uint64_t i = 0; i < meta_count; ++i) {
    VX_FIELD(const std::uint32_t slot, "metadata", Varint::read_u32(r));
    VX_FIELD(const auto text, "metadata", read_byte_string(r));
    if (!m.metadata.empty() && m.metadata.back().first >= slot) ordered = false;
    m.metadata.emplace_back(slot, std::string(reinterpret_cast<const char*>(text.data()),
                                              text.size()));
  }
  if (!ordered) {
    // Keep the last entry of each slot: a stable sort keeps file order among equal slots.
    std::stable_sort(m.metadata.begin(), m.metadata.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::uint32_t, std::string>> unique;
    unique.reserve(m.metadata.size());
    for (auto& entry : m.metadata) {
      if (!unique.empty() && unique.back().first == entry.first) {
        unique.back() = std::move(entry);
      } else {
        unique.push_back(std::move(entry));
      }
    }
    m.metadata = std::move(unique);
  }

  VX_FIELD(m.metadata_index, "metadata_index", read_optional_blob(r));

  VX_FIELD(const std::uint64_t config_count, "config", read_count(r, 2));
  for (std::uint64_t i = 0; i < config_count; ++i) {
    VX_FIELD(const std::string_view key, "config", read_string(r));
    VX_FIELD(const std::uint64_t value, "config", Varint::read_u64(r));
    m.config.insert_or_assign(std::string(key), value);
  }

  VX_FIELD(m.multivec_offsets, "multivec_offsets", read_optional_blob(r));
  VX_FIELD(m.sparse_index_bytes, "sparse_index_bytes", read_optional_blob(r));
  VX_FIELD(m.edge_store_bytes, "edge_store_bytes", read_optional_blob(r));
  return m;
}

}  // namespace vorbix::vorb
