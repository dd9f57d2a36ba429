// Fuzz target: the sparse index bytes kept in the storage file. A decoded
// index must hold only valid vectors, re-encode to itself, and score a search
// exactly as a brute-force pass over its vectors does. Single-threaded.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <span>
#include <unordered_map>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "src/util/bitmap.h"
#include "src/vector/sparse/index.h"

namespace {

using vorbix::SparseHit;
using vorbix::SparseIndex;
using vorbix::SparseVector;

constexpr size_t kMaxQueries = 3;

// Scores in the index's own order of operations: query positions in order,
// one multiply and one add per matching dimension, from 0.
std::unordered_map<uint32_t, float> brute_force(const SparseIndex& index,
                                                const SparseVector& query) {
  std::unordered_map<uint32_t, float> scores;
  for (const auto& [slot, vec] : index.vectors()) {
    bool touched = false;
    float score = 0.0f;
    for (size_t i = 0; i < query.indices.size(); ++i) {
      auto it = std::lower_bound(vec.indices.begin(), vec.indices.end(), query.indices[i]);
      if (it == vec.indices.end() || *it != query.indices[i]) continue;
      touched = true;
      score += vec.values[it - vec.indices.begin()] * query.values[i];
    }
    if (touched) scores[slot] = score;
  }
  return scores;
}

void check_search(const SparseIndex& index, const SparseVector& query, uint64_t k) {
  const std::vector<SparseHit> hits = index.search(query, k);
  VORBIX_FUZZ_CHECK(hits.size() <= k);
  const auto expected = brute_force(index, query);
  VORBIX_FUZZ_CHECK(hits.size() == std::min<uint64_t>(k, expected.size()));
  bool any_nan = false;
  for (const auto& [slot, score] : expected) any_nan |= std::isnan(score);
  for (size_t i = 0; i < hits.size(); ++i) {
    auto it = expected.find(hits[i].first);
    VORBIX_FUZZ_CHECK(it != expected.end());
    VORBIX_FUZZ_CHECK(std::bit_cast<uint32_t>(it->second) ==
                      std::bit_cast<uint32_t>(hits[i].second));
    if (!any_nan && i > 0) VORBIX_FUZZ_CHECK(hits[i - 1].second >= hits[i].second);
  }
  if (!any_nan && !hits.empty()) {
    // Nothing left out scores above the last hit.
    for (const auto& [slot, score] : expected) {
      if (score > hits.back().second) {
        VORBIX_FUZZ_CHECK(std::any_of(hits.begin(), hits.end(),
                                      [&](const SparseHit& h) { return h.first == slot; }));
      }
    }
  }
  // A restricted search only returns admitted slots.
  vorbix::util::Bitmap allowed;
  for (const auto& [slot, score] : expected) {
    if (slot % 2 == 0) allowed.add(slot);
  }
  for (const SparseHit& h : index.search_in(query, k, allowed)) {
    VORBIX_FUZZ_CHECK(allowed.contains(h.first));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = SparseIndex::from_bytes(std::span<const uint8_t>(data, size));
  if (!decoded) return 0;
  const SparseIndex& index = *decoded;

  // What a decoded index promises: valid vectors, one posting per pair.
  size_t pairs = 0;
  for (const auto& [slot, vec] : index.vectors()) {
    VORBIX_FUZZ_CHECK(vec.indices.size() == vec.values.size());
    for (size_t i = 0; i < vec.size(); ++i) {
      VORBIX_FUZZ_CHECK(std::isfinite(vec.values[i]));
      if (i > 0) VORBIX_FUZZ_CHECK(vec.indices[i - 1] < vec.indices[i]);
    }
    pairs += vec.size();
  }
  size_t elements = 0;
  for (const auto& [dim, list] : index.postings()) {
    VORBIX_FUZZ_CHECK(!list.empty());
    for (const auto& e : list) VORBIX_FUZZ_CHECK(index.get(e.id) != nullptr);
    elements += list.size();
  }
  VORBIX_FUZZ_CHECK(elements == pairs);
  VORBIX_FUZZ_CHECK(index.len() == index.vector_count());

  // decode(encode(x)) == x.
  auto encoded = index.to_bytes();
  VORBIX_FUZZ_CHECK(encoded.has_value());
  auto again = SparseIndex::from_bytes(*encoded);
  VORBIX_FUZZ_CHECK(again.has_value());
  VORBIX_FUZZ_CHECK(*again == index);

  // Searches with stored vectors as queries, and one with a weight per dimension.
  size_t queries = 0;
  for (const auto& [slot, vec] : index.vectors()) {
    if (queries++ == kMaxQueries) break;
    check_search(index, vec, 1 + slot % 7);
  }
  SparseVector wide;
  for (const auto& [dim, list] : index.postings()) {
    wide.indices.push_back(dim);
    if (wide.indices.size() == 64) break;
  }
  std::sort(wide.indices.begin(), wide.indices.end());
  wide.values.assign(wide.indices.size(), 0.5f);
  check_search(index, wide, 10);
  VORBIX_FUZZ_CHECK(index.search(wide, 0).empty());

  // Maintenance on a decoded index keeps it consistent.
  if (index.vector_count() != 0) {
    SparseIndex copy = index;
    const uint32_t slot = copy.vectors().begin()->first;
    copy.remove(slot);
    VORBIX_FUZZ_CHECK(copy.get(slot) == nullptr);
    for (const auto& [dim, list] : copy.postings()) {
      VORBIX_FUZZ_CHECK(!list.empty());
      for (const auto& e : list) VORBIX_FUZZ_CHECK(e.id != slot);
    }
    copy.insert(slot, wide);
    VORBIX_FUZZ_CHECK(copy.get(slot) != nullptr && *copy.get(slot) == wide);
    auto bytes = copy.to_bytes();
    VORBIX_FUZZ_CHECK(bytes && SparseIndex::from_bytes(*bytes).has_value());
  }
  return 0;
}
