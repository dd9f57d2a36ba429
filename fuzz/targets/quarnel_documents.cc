// Fuzz target: the text engine's document and schema decoders. Input: a mode byte, then the
// bytes: 0 a stored-document record of a version 2 store, 1 of a version 1 store (each value of
// a decoded record must encode to bytes that decode and encode to the same bytes again), 2 the
// JSON of pre-tokenized text, 3 the "schema" value of "meta.json", 4 a facet text, 5 an RFC 3339
// date-time, 6 a JSON value added to a compact document. Single-threaded.
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "quarnel/common/rfc3339.h"
#include "quarnel/src/schema/document/compact_doc.h"
#include "quarnel/src/schema/document/document_deserializer.h"
#include "quarnel/src/schema/document/document_serializer.h"
#include "quarnel/src/schema/facet.h"
#include "quarnel/src/schema/schema_json.h"

namespace {

using namespace quarnel;
using Bytes = std::vector<std::uint8_t>;

std::string_view as_text(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The bytes of one value, written by the value serializer.
template <Value V>
Bytes encode(const V& value) {
  Bytes out;
  VORBIX_FUZZ_CHECK(BinaryValueSerializer(out).serialize_value(value.as_value()).has_value());
  return out;
}

void record(const Bytes& bytes, DocStoreVersion version) {
  auto doc = deserialize_compact_doc(bytes, version);
  if (!doc) return;
  for (auto it = doc->iter_fields_and_values(); auto pair = it.next();) {
    const Bytes first = encode(pair->second);
    std::span<const std::uint8_t> input(first);
    auto reader = BinaryValueDeserializer::from_reader(input, DocStoreVersion::kV2);
    VORBIX_FUZZ_CHECK(reader.has_value());
    auto value = ValueDeserialize<OwnedValue>::deserialize(*reader);
    VORBIX_FUZZ_CHECK(value.has_value() && input.empty());
    VORBIX_FUZZ_CHECK(encode(OwnedValueRef(*value)) == first);
  }
}

void pre_tokenized(const Bytes& bytes) {
  auto value = PreTokenizedString::from_json(as_text(bytes));
  if (!value) return;
  auto json = value->to_json();
  VORBIX_FUZZ_CHECK(json.has_value());
  auto back = PreTokenizedString::from_json(*json);
  VORBIX_FUZZ_CHECK(back.has_value() && *back == *value);
}

void schema(const Bytes& bytes) {
  auto json = json_read_strict(as_text(bytes));
  if (!json) return;
  auto read = schema_from_json(*json);
  if (!read) return;
  auto back = schema_from_json(schema_to_json(*read));
  VORBIX_FUZZ_CHECK(back.has_value() && *back == *read);
}

void facet(const Bytes& bytes) {
  auto parsed = Facet::from_text(as_text(bytes));
  if (!parsed) return;
  VORBIX_FUZZ_CHECK(Facet::from_text(parsed->to_text()) == parsed);
}

void date_time(const Bytes& bytes) {
  auto parsed = parse_rfc3339(as_text(bytes));
  if (!parsed) return;
  VORBIX_FUZZ_CHECK(parse_rfc3339(parsed->debug()) == parsed);
}

void json_value(const Bytes& bytes) {
  auto json = vorbix::util::json_parse(as_text(bytes));
  if (!json) return;
  const OwnedValue value = OwnedValue::from(std::move(*json));
  CompactDoc doc;
  if (!doc.add_field_value(Field(0), value)) {
    VORBIX_FUZZ_CHECK(doc.is_empty() && doc.node_data().empty());
    return;
  }
  VORBIX_FUZZ_CHECK(encode(*doc.get_first(Field(0))) == encode(OwnedValueRef(value)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Bytes bytes(data + 1, data + size);
  switch (data[0] % 7) {
    case 0: record(bytes, DocStoreVersion::kV2); break;
    case 1: record(bytes, DocStoreVersion::kV1); break;
    case 2: pre_tokenized(bytes); break;
    case 3: schema(bytes); break;
    case 4: facet(bytes); break;
    case 5: date_time(bytes); break;
    default: json_value(bytes); break;
  }
  return 0;
}
