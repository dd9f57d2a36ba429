// Tests of the compact document: node bytes, addresses, reading back and refusals.
#include "quarnel/src/schema/document/compact_doc.h"

#include <bit>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace quarnel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using NodeType = default_document::ValueType;

// Copies the buffer, so a snapshot taken before an add can still be compared with the document
// after it.
Bytes node_bytes(const CompactDoc& doc) { return {doc.node_data().begin(), doc.node_data().end()}; }

// The index counts added values in insertion order, whatever their field, so the second value
// added is 1 even when it is the first of its field.
ValueAddr addr(const CompactDoc& doc, std::size_t i) { return doc.field_values()[i].value_addr(); }

// `levels` arrays nested inside each other around a null.
OwnedValue nested_arrays(std::size_t levels) {
  OwnedValue value = OwnedValue::null();
  // Builds from the inside out: each turn makes the value so far the only element of a new array.
  // Zero levels give the bare null, two give [[null]].
  for (std::size_t i = 0; i < levels; ++i) {
    OwnedValue::Array outer;
    outer.push_back(std::move(value));
    value = OwnedValue::array(std::move(outer));
  }
  return value;
}

TEST(CompactDoc, LeafNodesAndAddresses) {
  CompactDoc doc;
  EXPECT_TRUE(doc.is_empty());
  EXPECT_FALSE(doc.get_first(Field(0)));

  ASSERT_TRUE(doc.add_field_value(Field(1), std::string_view("hello")));
  // A text node is its length as a variable-length integer, then its bytes. The high bit marks the
  // last length byte, so 5 becomes 0x85.
  EXPECT_EQ(node_bytes(doc), (Bytes{0x85, 'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(doc.field_values()[0].field, 1);
  EXPECT_EQ(addr(doc, 0), (ValueAddr{NodeType::kStr, 0}));

  ASSERT_TRUE(doc.add_field_value(Field(2), OwnedValue::null()));
  ASSERT_TRUE(doc.add_field_value(Field(2), OwnedValue::boolean(true)));
  EXPECT_EQ(doc.node_data().size(), 6u) << "null and bool write no node";
  // Without a node there is no offset to keep: the second half of the address is 0 for null and
  // holds the bool itself, 1 for true.
  EXPECT_EQ(addr(doc, 1), (ValueAddr{NodeType::kNull, 0}));
  EXPECT_EQ(addr(doc, 2), (ValueAddr{NodeType::kBool, 1}));

  CompactDoc ip;
  ASSERT_TRUE(ip.add_field_value(Field(0), OwnedValue::ip_addr(Ipv6Addr::from_u128(1))));
  // The address is a fixed 16 bytes with the lowest first and no length in front, so the value 1
  // sets byte 0.
  Bytes loopback(16, 0);
  loopback[0] = 1;
  EXPECT_EQ(node_bytes(ip), loopback);

  CompactDoc long_text;
  ASSERT_TRUE(long_text.add_field_value(Field(0), std::string_view(std::string(128, 'x'))));
  // 128 needs two length bytes, low seven bits first: 128 & 0x7f is 0 without the high bit, then
  // 128 >> 7 is 1 with it, 0x81.
  EXPECT_EQ(long_text.node_data()[0], 0x00);
  EXPECT_EQ(long_text.node_data()[1], 0x81);
  EXPECT_EQ(long_text.get_first(Field(0))->as_str(), std::string(128, 'x'));
}

TEST(CompactDoc, ArrayNodesFollowTheirElements) {
  CompactDoc doc;
  ASSERT_TRUE(doc.add_field_value(Field(0), OwnedValue::array({OwnedValue::boolean(true), OwnedValue::str("x")})));
  // The text x takes bytes 0 and 1, so the array node starts at 2. Its 0x84 announces four bytes
  // of element addresses: 0x09 0x81 is a bool holding 1, and 0x01 0x80 is a text at offset 0.
  EXPECT_EQ(node_bytes(doc), (Bytes{0x81, 'x', 0x84, 0x09, 0x81, 0x01, 0x80}));
  EXPECT_EQ(addr(doc, 0), (ValueAddr{NodeType::kArray, 2}));

  auto view = doc.get_first(Field(0))->as_value();
  auto* elements = view.as_array();
  ASSERT_NE(elements, nullptr);
  EXPECT_EQ(elements->next()->as_value().as_bool(), true);
  EXPECT_EQ(elements->next()->as_value().as_str(), "x");
  EXPECT_FALSE(elements->next());

  CompactDoc empty;
  ASSERT_TRUE(empty.add_field_value(Field(0), OwnedValue::array({})));
  ASSERT_TRUE(empty.add_field_value(Field(0), OwnedValue::object({})));
  EXPECT_EQ(node_bytes(empty), (Bytes{0x80, 0x80}));
  auto all = empty.get_all(Field(0));
  EXPECT_FALSE(all.next()->as_value().as_array()->next());
  EXPECT_FALSE(all.next()->as_value().as_object()->next());
}

TEST(CompactDoc, EveryKindReadsBackBitForBit) {
  // NaN compares unequal to itself, so its bits are compared below; the payload would show a NaN
  // replaced by a standard one.
  const double nan_with_payload = std::bit_cast<double>(std::uint64_t{0x7ff8'0000'dead'beef});
  OwnedValue::Object object;
  object.emplace_back("k", OwnedValue::f64(-0.0));
  object.emplace_back("k", OwnedValue::facet(*Facet::from_text("/a/b")));  // keys are not made unique
  const Bytes payload = {0, 1, 255};
  PreTokenizedString pre{"Hi", {Token{0, 2, 0, "hi", 1}}};
  const OwnedValue values[] = {
      OwnedValue::u64(std::numeric_limits<std::uint64_t>::max()),
      OwnedValue::i64(std::numeric_limits<std::int64_t>::min()),
      OwnedValue::f64(-0.0),
      OwnedValue::f64(nan_with_payload),
      OwnedValue::date(DateTime::from_timestamp_nanos(-1)),
      OwnedValue::bytes(payload),
      OwnedValue::ip_addr(Ipv6Addr::from_ipv4_mapped(192, 168, 0, 1)),
      OwnedValue::object(std::move(object)),
      OwnedValue::pre_tok_str(pre),
  };
  CompactDoc doc;
  for (const OwnedValue& value : values) ASSERT_TRUE(doc.add_field_value(Field(3), value));

  auto all = doc.get_all(Field(3));
  auto u = all.next()->as_value();
  EXPECT_EQ(u.as_u64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(all.next()->as_value().as_i64(), std::numeric_limits<std::int64_t>::min());
  // -0.0 == 0.0 holds, so only the sign bit shows that the sign survived.
  EXPECT_TRUE(std::signbit(*all.next()->as_value().as_f64()));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(*all.next()->as_value().as_f64()), 0x7ff8'0000'dead'beefu);
  EXPECT_EQ(all.next()->as_value().as_datetime(), DateTime::from_timestamp_nanos(-1));
  auto bytes = all.next()->as_value().as_bytes();
  EXPECT_EQ(Bytes(bytes->begin(), bytes->end()), payload);
  EXPECT_EQ(all.next()->as_value().as_ip_addr(), Ipv6Addr::from_ipv4_mapped(192, 168, 0, 1));
  auto object_view = all.next()->as_value();
  auto* entries = object_view.as_object();
  auto first = entries->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, "k");
  EXPECT_TRUE(std::signbit(*first->second.as_value().as_f64()));
  auto second = entries->next();
  ASSERT_TRUE(second);
  // The facet comes back in its encoded form, parts joined by a zero byte; the explicit length 3
  // keeps the literal from ending there.
  EXPECT_EQ(second->second.as_value().as_facet(), std::string_view("a\0b", 3));
  EXPECT_FALSE(entries->next());
  auto pre_view = all.next()->as_value();
  EXPECT_EQ(*pre_view.as_leaf()->as_pre_tokenized_text(), pre);
  EXPECT_FALSE(all.next());
}

TEST(CompactDoc, FieldsInterleaveInInsertionOrder) {
  CompactDoc doc;
  ASSERT_TRUE(doc.add_field_value(Field(2), std::string_view("a")));
  ASSERT_TRUE(doc.add_field_value(Field(1), std::string_view("b")));
  ASSERT_TRUE(doc.add_field_value(Field(2), std::string_view("c")));
  std::vector<std::pair<std::uint32_t, std::string>> seen;
  for (auto it = doc.iter_fields_and_values(); auto pair = it.next();) {
    seen.emplace_back(pair->first.field_id(), std::string(*pair->second.as_str()));
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, std::string>>{{2, "a"}, {1, "b"}, {2, "c"}}));
  auto field_two = doc.get_all(Field(2));
  EXPECT_EQ(field_two.next()->as_str(), "a");
  EXPECT_EQ(field_two.next()->as_str(), "c");
  EXPECT_FALSE(field_two.next());
}

TEST(CompactDoc, RefusalsLeaveTheDocumentUnchanged) {
  CompactDoc doc;
  ASSERT_TRUE(doc.add_field_value(Field(65535), std::string_view("last field")));
  const Bytes before = node_bytes(doc);

  auto wide = doc.add_field_value(Field(65536), std::string_view("x"));
  ASSERT_FALSE(wide);
  const auto* refused = wide.error().get_if<QuarnelError::InvalidArgument>();
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->text, "support only up to u16::MAX field ids");

  // The deepest nesting accepted, and one level more.
  ASSERT_TRUE(doc.add_field_value(Field(0), nested_arrays(kMaxValueNesting)));
  const Bytes with_deep = node_bytes(doc);
  const std::size_t count = doc.len();
  auto too_deep = doc.add_field_value(Field(0), nested_arrays(kMaxValueNesting + 1));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(node_bytes(doc), with_deep) << "nothing of the refused value stays";
  EXPECT_EQ(doc.len(), count);
  // Shows that the comparison above means something: the accepted nesting did write nodes.
  EXPECT_NE(before, with_deep);

  // Offsets and lengths must stay below the address limit (2^32, lowered here).
  CompactDoc small = CompactDoc::with_address_limit(16);
  ASSERT_TRUE(small.add_field_value(Field(0), std::string_view("0123456789")));  // 11 bytes
  EXPECT_FALSE(small.add_field_value(Field(0), std::string_view(std::string(16, 'x'))))
      << "a length at the limit";
  auto array = small.add_field_value(
      Field(0), OwnedValue::array({OwnedValue::str("ab"), OwnedValue::str("cdefgh")}));
  EXPECT_FALSE(array) << "the second element would start at offset 14, the array at 21";
  // The element nodes would start at 11 and 14, below the limit, and only the array node at 21 is
  // above it. A size still at 11 shows that no element node stays behind.
  EXPECT_EQ(small.node_data().size(), 11u);
  EXPECT_EQ(small.len(), 1u);
  ASSERT_TRUE(small.add_field_value(Field(0), OwnedValue::u64(1)));  // offset 11, within the limit
  // The limit is on where a node starts. The first number starts at 11 and is accepted although it
  // fills the buffer to 16 or beyond, which leaves no valid start for the second.
  EXPECT_FALSE(small.add_field_value(Field(0), OwnedValue::u64(2))) << "an offset at the limit";
}

TEST(ValueAddr, DecodingFailures) {
  const auto decode = [](Bytes bytes) {
    std::span<const std::uint8_t> view = bytes;
    return ValueAddr::deserialize(view);
  };
  EXPECT_EQ(decode({}).error().kind(), io::ErrorKind::kUnexpectedEof);
  // These ids are not the type codes of stored records: here 1 is a text, 12 an array and 13
  // nothing, while a record uses 0, 12 and 13 for text, array and object.
  EXPECT_EQ(decode({13, 0x80}).error().message(), "Invalid value type id: 13");
  EXPECT_EQ(decode({1, 0x01}).error().message(), "Reach end of buffer while reading VInt");
  // The offset is 5 + (1 << 7) = 133.
  EXPECT_EQ(decode({12, 0x05, 0x81}), (ValueAddr{NodeType::kArray, 133}));
  EXPECT_EQ(sizeof(FieldValueAddr), 7u);
}

}  // namespace
}  // namespace quarnel
