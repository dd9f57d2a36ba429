// OwnedValue views and the conversion from JSON. Pure; thread-safe.
#include "quarnel/src/schema/document/owned_value.h"

#include <limits>
#include <memory>

#include "quarnel/common/rfc3339.h"

namespace quarnel {

// Converts parsed JSON into an owned value tree and gives the read view of one node of a tree. The
// conversion consumes the JSON recursively, finishing children before the container that holds
// them. The view goes one level at a time: a container gives an iterator, and each child is viewed
// only when asked. This call may use a temporary handle because the result points into the value
// itself, not into the handle.
ReferenceValue<OwnedValueRef> OwnedValue::as_value() const { return OwnedValueRef(*this).as_value(); }

ReferenceValue<OwnedValueRef> OwnedValueRef::as_value() const {
  using RV = ReferenceValue<OwnedValueRef>;
  const OwnedValue& v = *value_;
  switch (v.kind()) {
    case OwnedValueKind::kNull: return RV::leaf(ReferenceValueLeaf::null());
    // Strings, facets and bytes are reached through pointers into the tree, so these leaves stay
    // valid after the return; a local copy here would leave them dangling.
    case OwnedValueKind::kStr: return RV::leaf(ReferenceValueLeaf::str(*v.as_str()));
    case OwnedValueKind::kPreTokStr:
      // The leaf owns its pre-tokenized text through a unique_ptr, so it needs its own copy.
      return RV::leaf(ReferenceValueLeaf::pre_tok_str(
          std::make_unique<PreTokenizedString>(*v.as_pre_tok_str())));
    case OwnedValueKind::kU64: return RV::leaf(ReferenceValueLeaf::u64(*v.as_u64()));
    case OwnedValueKind::kI64: return RV::leaf(ReferenceValueLeaf::i64(*v.as_i64()));
    case OwnedValueKind::kF64: return RV::leaf(ReferenceValueLeaf::f64(*v.as_f64()));
    case OwnedValueKind::kBool: return RV::leaf(ReferenceValueLeaf::boolean(*v.as_bool()));
    case OwnedValueKind::kDate: return RV::leaf(ReferenceValueLeaf::date(*v.as_date()));
    case OwnedValueKind::kFacet:
      return RV::leaf(ReferenceValueLeaf::facet(v.as_facet()->encoded_str()));
    case OwnedValueKind::kBytes: return RV::leaf(ReferenceValueLeaf::bytes(*v.as_bytes()));
    case OwnedValueKind::kArray: {
      const OwnedValue::Array& array = *v.as_array();
      // Only the bounds of the vector's storage are kept, so adding or removing elements during
      // the walk can invalidate the iterator.
      return RV::array(ArrayIter(array.data(), array.data() + array.size()));
    }
    case OwnedValueKind::kObject: {
      const OwnedValue::Object& object = *v.as_object();
      return RV::object(ObjectIter(object.data(), object.data() + object.size()));
    }
    case OwnedValueKind::kIpAddr: return RV::leaf(ReferenceValueLeaf::ip_addr(*v.as_ip_addr()));
  }
  return RV::leaf(ReferenceValueLeaf::null());
}

OwnedValue OwnedValue::from(vorbix::util::Json&& json) {
  using Json = vorbix::util::Json;
  switch (json.type()) {
    case Json::value_t::null: return null();
    case Json::value_t::boolean: return boolean(json.get<bool>());
    case Json::value_t::number_unsigned: {
      const std::uint64_t value = json.get<std::uint64_t>();
      // Keeps one kind for the whole i64 range: 9223372036854775807 becomes I64,
      // 9223372036854775808 becomes U64. Without this test 42 would be U64 and compare unequal to
      // i64(42).
      if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return i64(static_cast<std::int64_t>(value));
      }
      return u64(value);
    }
    case Json::value_t::number_integer: return i64(json.get<std::int64_t>());
    case Json::value_t::number_float: return f64(json.get<double>());
    case Json::value_t::string: {
      // A mutable reference lets the text be moved out below when it is not a date.
      std::string& text = json.get_ref<std::string&>();
      if (can_be_rfc3339_date_time(text)) {
        // An instant DateTime cannot hold stays text: nothing of the value is lost.
        if (auto date_time = parse_rfc3339(text)) return date(*date_time);
      }
      return str(std::move(text));
    }
    case Json::value_t::array: {
      Array elements;
      elements.reserve(json.size());
      for (Json& element : json) elements.push_back(from(std::move(element)));
      return array(std::move(elements));
    }
    case Json::value_t::object: {
      Object members;
      members.reserve(json.size());
      // The key is copied, while the member is moved into its recursive conversion.
      for (auto& [key, member] : json.items()) members.emplace_back(key, from(std::move(member)));
      return object(std::move(members));
    }
    // Neither kind has a counterpart here, so both end as null.
    case Json::value_t::binary:
    case Json::value_t::discarded: break;
  }
  return null();
}

}  // namespace quarnel
