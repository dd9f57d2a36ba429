// Fuzz target: the metadata index bytes kept in the storage file. A decoded
// index must survive its own encoder unchanged and answer filters built from
// its own fields consistently. Single-threaded; no state between inputs.
#include "src/vector/metadata/metadata_index.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "src/util/bitmap.h"
#include "src/util/json.h"
#include "src/vector/metadata/metadata_filter.h"

namespace {

using vorbix::MetadataFilter;
using vorbix::MetadataIndex;
using vorbix::util::Bitmap;
using vorbix::util::Json;

// A bounded number of fields and values keeps each input fast whatever the
// index holds.
constexpr size_t kMaxFieldsProbed = 8;
constexpr size_t kMaxValuesProbed = 4;

void probe_keyword(const MetadataIndex& index, const std::string& name,
                   const vorbix::KeywordIndex& keyword) {
  size_t seen = 0;
  std::vector<Json> values;
  Bitmap expected_union;
  for (const auto& [term, slots] : keyword.terms()) {
    if (seen++ == kMaxValuesProbed) break;
    auto eq = MetadataFilter::eq(name, Json(term)).evaluate_bitmap(index);
    VORBIX_FUZZ_CHECK(eq && *eq == slots);
    values.emplace_back(term);
    expected_union |= slots;
  }
  auto in = MetadataFilter::in(name, values).evaluate_bitmap(index);
  VORBIX_FUZZ_CHECK(in && *in == expected_union);
  // A value of another kind is not answered from a keyword field.
  VORBIX_FUZZ_CHECK(!MetadataFilter::eq(name, Json(1)).evaluate_bitmap(index) ||
                    MetadataFilter::eq(name, Json(1)).evaluate_bitmap(index)->empty());
  auto absent = MetadataFilter::eq(name, Json(std::string("\x01no such term\x02")));
  if (!keyword.find("\x01no such term\x02")) {
    auto none = absent.evaluate_bitmap(index);
    VORBIX_FUZZ_CHECK(!none || none->empty());
  }
}

void probe_boolean(const MetadataIndex& index, const std::string& name,
                   const vorbix::BooleanIndex& boolean) {
  auto t = MetadataFilter::eq(name, Json(true)).evaluate_bitmap(index);
  auto f = MetadataFilter::eq(name, Json(false)).evaluate_bitmap(index);
  VORBIX_FUZZ_CHECK(t && *t == boolean.true_docs());
  VORBIX_FUZZ_CHECK(f && *f == boolean.false_docs());
  auto both = MetadataFilter::or_(
                  {MetadataFilter::eq(name, Json(true)), MetadataFilter::eq(name, Json(false))})
                  .evaluate_bitmap(index);
  VORBIX_FUZZ_CHECK(both && *both == (boolean.true_docs() | boolean.false_docs()));
}

void probe_numeric(const MetadataIndex& index, const std::string& name,
                   const vorbix::NumericIndex& numeric) {
  const auto& entries = numeric.entries();
  if (entries.empty()) {
    auto none = MetadataFilter::gte(name, 0.0).evaluate_bitmap(index);
    VORBIX_FUZZ_CHECK(!none || none->empty());
    return;
  }
  const double lo = entries.begin()->first;
  const double hi = entries.rbegin()->first;
  Bitmap all;
  uint64_t slot_count = 0;
  for (const auto& [key, slots] : entries) {
    all |= slots;
    slot_count += slots.cardinality();
  }
  const bool disjoint = slot_count == all.cardinality();
  VORBIX_FUZZ_CHECK(numeric.get_range(lo, hi) == all);
  size_t seen = 0;
  for (const auto& [key, slots] : entries) {
    if (seen++ == kMaxValuesProbed) break;
    const Bitmap at = numeric.get_range(key, key);
    VORBIX_FUZZ_CHECK(at == slots);
    // Below, at and above a key make up every key's slots.
    VORBIX_FUZZ_CHECK((numeric.get_below(key) | at | numeric.get_above(key)) == all);
    // JSON numbers are finite; the filters' open bounds stop at the largest
    // finite value, so only finite keys are compared with them.
    if (!std::isfinite(key)) continue;
    auto gte = MetadataFilter::gte(name, key).evaluate_bitmap(index);
    auto lt = MetadataFilter::lt(name, key).evaluate_bitmap(index);
    VORBIX_FUZZ_CHECK(gte && lt);
    VORBIX_FUZZ_CHECK((*gte | *lt) == all);
    auto between =
        MetadataFilter::and_({MetadataFilter::gte(name, key), MetadataFilter::lte(name, key)})
            .evaluate_bitmap(index);
    VORBIX_FUZZ_CHECK(between && (at - *between).empty());
    // Exactly the key's slots when no slot sits under two keys (the index's
    // invariant; damaged bytes can break it, and then a range holds more).
    if (disjoint) VORBIX_FUZZ_CHECK(*between == at);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  auto decoded = MetadataIndex::from_bytes(bytes);
  if (!decoded) return 0;
  const MetadataIndex& index = *decoded;

  // decode(encode(x)) == x.
  auto encoded = index.to_bytes();
  VORBIX_FUZZ_CHECK(encoded.has_value());
  auto again = MetadataIndex::from_bytes(*encoded);
  VORBIX_FUZZ_CHECK(again.has_value());
  VORBIX_FUZZ_CHECK(*again == index);
  auto encoded_again = again->to_bytes();
  VORBIX_FUZZ_CHECK(encoded_again && *encoded_again == *encoded);

  size_t probed = 0;
  for (const auto& [name, field] : index.fields()) {
    if (probed++ == kMaxFieldsProbed) break;
    VORBIX_FUZZ_CHECK(index.field(name) == &field);
    if (const auto* keyword = field.as_keyword()) probe_keyword(index, name, *keyword);
    if (const auto* boolean = field.as_boolean()) probe_boolean(index, name, *boolean);
    if (const auto* numeric = field.as_numeric()) probe_numeric(index, name, *numeric);
  }
  // An unknown field answers nothing, and filters the index cannot decide give no answer.
  auto unknown = MetadataFilter::eq("\x02unknown field\x03", Json(1)).evaluate_bitmap(index);
  if (!index.field("\x02unknown field\x03")) VORBIX_FUZZ_CHECK(!unknown || unknown->empty());
  (void)MetadataFilter::not_(MetadataFilter::eq("a", Json(1))).evaluate_bitmap(index);

  // Maintenance on a decoded index stays sound: removing a slot leaves it nowhere.
  MetadataIndex copy = index;
  copy.remove(0);
  for (const auto& [name, field] : copy.fields()) {
    if (const auto* keyword = field.as_keyword()) {
      for (const auto& [term, slots] : keyword->terms()) VORBIX_FUZZ_CHECK(!slots.contains(0));
    }
  }
  copy.index_json(0, Json::parse(R"({"a": 1, "b": "x", "c": true})"));
  VORBIX_FUZZ_CHECK(copy.to_bytes().has_value());
  return 0;
}
