// CompactDoc storage and reading. Not thread-safe; one document per thread at a time.
#include "quarnel/src/schema/document/compact_doc.h"

#include <bit>
#include <memory>

#include <fmt/format.h>

#include "src/util/error.h"

namespace quarnel {

namespace {

using default_document::ValueType;

// Stores document values as nodes appended to one byte buffer and reads them back through small
// addresses. Adding a leaf encodes it, appends it if it needs bytes, and yields a type and offset;
// arrays and objects are stored as a length and a run of encoded child addresses. Reading goes the
// other way: a value switches on its address's type, checks the offset against the buffer and
// builds a view, and the two iterators decode child addresses one at a time. Input refused while
// adding comes back as an error, while an address that does not fit the buffer trips an invariant.
QuarnelError refused(std::string text) { return QuarnelError::invalid_argument(std::move(text)); }

// Assembles the first n bytes, lowest byte first, the order in which add_value_leaf writes
// fixed-width values: bytes 0x01 0x02 give 0x0201, or 513. The result holds at most 16 bytes, so n
// must not exceed that.
u128 read_le(std::span<const std::uint8_t> bytes, std::size_t n) {
  VX_INVARIANT(bytes.size() >= n, "a document node runs past its node data");
  u128 value = 0;
  for (std::size_t i = 0; i < n; ++i) value |= static_cast<u128>(bytes[i]) << (8 * i);
  return value;
}

}  // namespace

namespace detail {

Result<void> nesting_too_deep_error() {
  return std::unexpected(refused(fmt::format(
      "a document value may nest at most {} levels of arrays and objects", kMaxValueNesting)));
}

}  // namespace detail

void ValueAddr::serialize_into(std::vector<std::uint8_t>& out) const {
  out.push_back(static_cast<std::uint8_t>(type_id()));
  std::uint8_t buffer[8];
  const std::size_t n = serialize_vint_u32(val_addr(), buffer);
  out.insert(out.end(), buffer, buffer + n);
}

io::Result<ValueAddr> ValueAddr::deserialize(std::span<const std::uint8_t>& bytes) {
  if (bytes.empty()) return std::unexpected(io::Error::unexpected_eof());
  const std::uint8_t type = bytes[0];
  // Relies on kArray being the highest node type; a type added above it must raise this bound too,
  // or its addresses will be rejected.
  if (type > static_cast<std::uint8_t>(ValueType::kArray)) {
    return std::unexpected(io::Error::invalid_data(fmt::format("Invalid value type id: {}", type)));
  }
  // Decoding works on a copy of the span, and the caller's span moves only on success, so a failed
  // read leaves it where it was.
  std::span<const std::uint8_t> rest = bytes.subspan(1);
  auto value = VInt::deserialize(rest);
  if (!value) return std::unexpected(std::move(value).error());
  if (*value > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(io::Error::invalid_data("Corrupted data. Invalid VInt 32"));
  }
  bytes = rest;
  return ValueAddr{static_cast<ValueType>(type), static_cast<std::uint32_t>(*value)};
}

CompactDoc::CompactDoc() {
  field_values_.reserve(4);
  node_data_.reserve(1024);
}

CompactDoc CompactDoc::with_address_limit(std::uint64_t limit) {
  CompactDoc doc;
  // Capping at 2^32 keeps the casts of offsets and lengths to 32 bits lossless.
  doc.address_limit_ = std::min(limit, kAddressLimit);
  return doc;
}

QuarnelError CompactDoc::field_id_overflow() { return refused(kFieldIdOverflowText); }

QuarnelError CompactDoc::node_data_full() const {
  return refused(fmt::format("a document's node data may hold at most {} bytes", address_limit_));
}

// Both checks come before the first insert, so a refusal leaves the buffer untouched. The limit
// applies to where a node starts and how long its payload is, not to where it ends: with a limit
// of 10 and 9 bytes stored, a 5-byte text is accepted at offset 9, and the next write is refused.
Result<std::uint32_t> CompactDoc::write_bytes_into(std::span<const std::uint8_t> bytes) {
  VX_ASSIGN_OR_RETURN(const std::uint32_t offset, next_offset());
  if (bytes.size() >= address_limit_) [[unlikely]] {
    return std::unexpected(refused(fmt::format(
        "a document value of {} bytes is longer than the {} bytes a length can hold",
        bytes.size(), address_limit_ - 1)));
  }
  std::uint8_t buffer[8];
  const std::size_t n = serialize_vint_u32(static_cast<std::uint32_t>(bytes.size()), buffer);
  node_data_.insert(node_data_.end(), buffer, buffer + n);
  node_data_.insert(node_data_.end(), bytes.begin(), bytes.end());
  return offset;
}

Result<std::uint32_t> CompactDoc::write_fixed(const std::uint8_t* bytes, std::size_t n) {
  VX_ASSIGN_OR_RETURN(const std::uint32_t offset, next_offset());
  node_data_.insert(node_data_.end(), bytes, bytes + n);
  return offset;
}

// Truncating is enough to undo an addition because both vectors only grow at the end. If an
// array's first element was stored and its second failed, this removes the first element's bytes
// as well.
void CompactDoc::roll_back(std::size_t node_len, std::size_t field_values_len) {
  node_data_.resize(node_len);
  field_values_.resize(field_values_len);
}

Result<ValueAddr> CompactDoc::add_value_leaf(const ReferenceValueLeaf& leaf) {
  const auto text_bytes = [](std::string_view text) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                         text.size());
  };
  // Writes the low n bytes of the value, lowest first. The width has to match the one as_value
  // passes to read_le for the same type, since it is not stored.
  const auto fixed = [&](ValueType type, u128 value, std::size_t n) -> Result<ValueAddr> {
    std::uint8_t buffer[16];
    for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<std::uint8_t>(value >> (8 * i));
    VX_ASSIGN_OR_RETURN(const std::uint32_t offset, write_fixed(buffer, n));
    return ValueAddr{type, offset};
  };
  const auto with_length = [&](ValueType type, std::span<const std::uint8_t> bytes) -> Result<ValueAddr> {
    VX_ASSIGN_OR_RETURN(const std::uint32_t offset, write_bytes_into(bytes));
    return ValueAddr{type, offset};
  };
  switch (leaf.kind()) {
    // Null and Bool live in the address itself and take no node data, so they can be added even
    // when the buffer is full.
    case LeafKind::kNull: return ValueAddr{ValueType::kNull, 0};
    case LeafKind::kBool: return ValueAddr{ValueType::kBool, *leaf.as_bool() ? 1u : 0u};
    case LeafKind::kStr: return with_length(ValueType::kStr, text_bytes(*leaf.as_str()));
    case LeafKind::kFacet: return with_length(ValueType::kFacet, text_bytes(*leaf.as_facet()));
    case LeafKind::kBytes: return with_length(ValueType::kBytes, *leaf.as_bytes());
    case LeafKind::kU64: return fixed(ValueType::kU64, *leaf.as_u64(), 8);
    case LeafKind::kI64:
      return fixed(ValueType::kI64, static_cast<std::uint64_t>(*leaf.as_i64()), 8);
    case LeafKind::kF64:
      return fixed(ValueType::kF64, std::bit_cast<std::uint64_t>(*leaf.as_f64()), 8);
    case LeafKind::kDate:
      return fixed(ValueType::kDate,
                   static_cast<std::uint64_t>(leaf.as_datetime()->into_timestamp_nanos()), 8);
    case LeafKind::kIpAddr: return fixed(ValueType::kIpAddr, leaf.as_ip_addr()->to_u128(), 16);
    // Stored as length-prefixed JSON text, which as_value parses again on every read.
    case LeafKind::kPreTokStr: {
      auto json = leaf.as_pre_tokenized_text()->to_json();
      if (!json) return std::unexpected(refused(kPreTokenizedDumpFailedText));
      return with_length(ValueType::kPreTokStr, text_bytes(*json));
    }
  }
  return ValueAddr{ValueType::kNull, 0};
}

// Needs no rollback: the field is checked first, a leaf makes at most one write, and that write
// either completes or adds nothing. The entry is appended last, so the list never refers to a
// value that failed to store.
Result<void> CompactDoc::add_field_value_leaf(Field field, const ReferenceValueLeaf& leaf) {
  VX_RETURN_IF_ERROR(check_field(field));
  VX_ASSIGN_OR_RETURN(const ValueAddr addr, add_value_leaf(leaf));
  field_values_.push_back(FieldValueAddr{static_cast<std::uint16_t>(field.field_id()), addr});
  return {};
}

// Scans the whole list from where the last call stopped. With entries for fields 1, 2, 1, asking
// for field 1 yields entries 0 and 2, then nothing.
std::optional<CompactDocValue> CompactDoc::FieldIter::next() {
  while (next_ < doc_->field_values_.size()) {
    const FieldValueAddr entry = doc_->field_values_[next_++];
    if (entry.field == field_.field_id()) return CompactDocValue(doc_, entry.value_addr());
  }
  return std::nullopt;
}

namespace {

// The bytes after the VInt32 length at `offset`.
std::span<const std::uint8_t> length_prefixed(std::span<const std::uint8_t> node_data,
                                              std::uint32_t offset) {
  // The offset must be strictly inside the buffer, because even an empty payload has a length in
  // front of it.
  VX_INVARIANT(offset < node_data.size(), "a document address points past its node data");
  const auto [len, n] = read_u32_vint_no_advance(node_data.subspan(offset));
  // Compares against what remains after the length. In a 10-byte buffer with offset 4 and a 1-byte
  // length, 5 bytes remain: a length of 5 passes and 6 trips the invariant.
  VX_INVARIANT(node_data.size() - offset - n >= len, "a document node runs past its node data");
  return node_data.subspan(offset + n, len);
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

ReferenceValue<CompactDocValue> CompactDocValue::as_value() const {
  using RV = ReferenceValue<CompactDocValue>;
  const std::span<const std::uint8_t> data = container_->node_data();
  const std::uint32_t addr = value_addr_.val_addr();
  const auto at = [&]() {
    // An address equal to the buffer size passes here and gives an empty span; the read that
    // follows then fails its own length check.
    VX_INVARIANT(addr <= data.size(), "a document address points past its node data");
    return data.subspan(addr);
  };
  switch (value_addr_.type_id()) {
    case ValueType::kNull: return RV::leaf(ReferenceValueLeaf::null());
    // For a Bool the address is the value, so it must not be used as an offset.
    case ValueType::kBool: return RV::leaf(ReferenceValueLeaf::boolean(addr != 0));
    case ValueType::kStr: return RV::leaf(ReferenceValueLeaf::str(as_text(length_prefixed(data, addr))));
    case ValueType::kFacet:
      return RV::leaf(ReferenceValueLeaf::facet(as_text(length_prefixed(data, addr))));
    case ValueType::kBytes: return RV::leaf(ReferenceValueLeaf::bytes(length_prefixed(data, addr)));
    case ValueType::kU64:
      return RV::leaf(ReferenceValueLeaf::u64(static_cast<std::uint64_t>(read_le(at(), 8))));
    case ValueType::kI64:
      return RV::leaf(ReferenceValueLeaf::i64(
          static_cast<std::int64_t>(static_cast<std::uint64_t>(read_le(at(), 8)))));
    case ValueType::kF64:
      return RV::leaf(ReferenceValueLeaf::f64(
          std::bit_cast<double>(static_cast<std::uint64_t>(read_le(at(), 8)))));
    case ValueType::kDate:
      return RV::leaf(ReferenceValueLeaf::date(DateTime::from_timestamp_nanos(
          static_cast<std::int64_t>(static_cast<std::uint64_t>(read_le(at(), 8))))));
    case ValueType::kIpAddr:
      return RV::leaf(ReferenceValueLeaf::ip_addr(Ipv6Addr::from_u128(read_le(at(), 16))));
    case ValueType::kPreTokStr: {
      // Deserializing moves the span past the length, so the JSON text starts at its front
      // afterwards.
      std::span<const std::uint8_t> rest = at();
      auto len = VInt::deserialize(rest);
      VX_INVARIANT(len.has_value() && *len <= rest.size(),
                   "a document node runs past its node data");
      auto parsed = PreTokenizedString::from_json(as_text(rest.first(static_cast<std::size_t>(*len))));
      VX_INVARIANT(parsed.has_value(), kPreTokenizedParseFailedText);
      return RV::leaf(
          ReferenceValueLeaf::pre_tok_str(std::make_unique<PreTokenizedString>(std::move(*parsed))));
    }
    case ValueType::kArray:
      // The payload is only a run of encoded child addresses; the iterator decodes them on demand
      // and needs the container to resolve them.
      return RV::array(ArrayIter(container_, length_prefixed(data, addr)));
    case ValueType::kObject:
      return RV::object(ObjectIter(container_, length_prefixed(data, addr)));
  }
  return RV::leaf(ReferenceValueLeaf::null());
}

// Running out of bytes is the normal end, which deserialize reports as an error and this turns
// into an empty result.
std::optional<CompactDocValue> CompactDocValue::ArrayIter::next() {
  auto addr = ValueAddr::deserialize(node_addresses_slice_);
  if (!addr) return std::nullopt;
  return CompactDocValue(container_, *addr);
}

// Each entry is two addresses in a row, key then value, matching the order in which add_value_at
// writes them. The key must be a Str node, and its text is a view into the document's buffer, so
// it is valid only while the document lives unchanged.
std::optional<std::pair<std::string_view, CompactDocValue>> CompactDocValue::ObjectIter::next() {
  auto key = ValueAddr::deserialize(node_addresses_slice_);
  if (!key || key->type_id() != ValueType::kStr) return std::nullopt;
  auto value = ValueAddr::deserialize(node_addresses_slice_);
  if (!value) return std::nullopt;
  const std::string_view text =
      as_text(length_prefixed(container_->node_data(), key->val_addr()));
  return std::pair{text, CompactDocValue(container_, *value)};
}

}  // namespace quarnel
