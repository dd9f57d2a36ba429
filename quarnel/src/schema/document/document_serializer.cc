// Leaf encodings and errors of the stored-document writer. Pure apart from the caller's
// byte vector.
#include "quarnel/src/schema/document/document_serializer.h"

#include <fmt/format.h>

#include "quarnel/src/tokenizer/pre_tokenized_string.h"

namespace quarnel {

namespace detail {

// Counts are written ahead of the entries they announce, so a mismatch shows only once the entries
// are out; the document, array and object writers then fail with this.
io::Error unexpected_entry_count(std::size_t expected, std::size_t actual) {
  return io::Error::other(fmt::format(
      "Unexpected number of entries written to serializer, expected {} entries, got {} entries",
      expected, actual));
}

// Raised for an array or object whose depth has reached kMaxValueNesting; a leaf at that same
// depth is still written.
io::Error value_nesting_too_deep() {
  return io::Error(io::ErrorKind::kInvalidInput,
                   fmt::format("a document value may nest at most {} levels of arrays and objects",
                               kMaxValueNesting));
}

}  // namespace detail

io::Result<void> BinaryValueSerializer::serialize_leaf(const ReferenceValueLeaf& leaf) {
  // Nine bytes with no length: the code, then the value with its low byte first, so 258 gives 02
  // 01 and six zero bytes.
  const auto fixed = [&](StoredTypeCode code, std::uint64_t value) {
    write_type_code(code);
    detail::append_u64_le(writer_, value);
  };
  switch (leaf.kind()) {
    case LeafKind::kNull: write_type_code(StoredTypeCode::kNull); break;
    case LeafKind::kStr:
      serialize_with_type_code(StoredTypeCode::kStr, detail::as_bytes(*leaf.as_str()));
      break;
    case LeafKind::kU64: fixed(StoredTypeCode::kU64, *leaf.as_u64()); break;
    // The cast keeps the bit pattern, so -1 is stored as eight FF bytes and the reader's cast back
    // restores it.
    case LeafKind::kI64: fixed(StoredTypeCode::kI64, static_cast<std::uint64_t>(*leaf.as_i64())); break;
    case LeafKind::kF64: fixed(StoredTypeCode::kF64, f64_to_u64(*leaf.as_f64())); break;
    case LeafKind::kDate:
      fixed(StoredTypeCode::kDate,
            static_cast<std::uint64_t>(leaf.as_datetime()->into_timestamp_nanos()));
      break;
    case LeafKind::kFacet:
      serialize_with_type_code(StoredTypeCode::kFacet, detail::as_bytes(*leaf.as_facet()));
      break;
    case LeafKind::kBytes: serialize_with_type_code(StoredTypeCode::kBytes, *leaf.as_bytes()); break;
    case LeafKind::kIpAddr: {
      write_type_code(StoredTypeCode::kIpAddr);
      // The address as a big-endian number, written little-endian: the octets reversed.
      const Ipv6Addr addr = *leaf.as_ip_addr();
      // For ::1 this writes 01 and then fifteen zero bytes.
      writer_.insert(writer_.end(), addr.octets.rbegin(), addr.octets.rend());
      break;
    }
    case LeafKind::kBool:
      write_type_code(StoredTypeCode::kBool);
      writer_.push_back(*leaf.as_bool() ? 1 : 0);
      break;
    case LeafKind::kPreTokStr: {
      // The JSON is made before the type code is written, so a failed dump adds no bytes for this
      // value. Top-level document values don't get here: write_pairs stores their text as a plain
      // string.
      auto json = leaf.as_pre_tokenized_text()->to_json();
      if (!json) return std::unexpected(io::Error::other(kPreTokenizedDumpFailedText));
      write_type_code(StoredTypeCode::kExtended);
      writer_.push_back(static_cast<std::uint8_t>(ExtendedTypeCode::kPreTokStr));
      write_length_prefixed(detail::as_bytes(*json));
      break;
    }
  }
  return {};
}

}  // namespace quarnel
