// IndexRecordOption: what the postings of an indexed field record, in increasing order
// Basic (documents) < WithFreqs (and term frequencies) < WithFreqsAndPositions (and
// positions). Plain value; thread-safe.
#pragma once

#include <algorithm>
#include <cstdint>

namespace quarnel {

enum class IndexRecordOption : std::uint8_t {
  kBasic = 0,
  kWithFreqs = 1,
  kWithFreqsAndPositions = 2,
};

constexpr bool has_freq(IndexRecordOption option) {
  return option != IndexRecordOption::kBasic;
}
constexpr bool has_positions(IndexRecordOption option) {
  return option == IndexRecordOption::kWithFreqsAndPositions;
}
// What a reader asking for `requested` gets from a field that records `recorded`.
constexpr IndexRecordOption downgrade(IndexRecordOption recorded, IndexRecordOption requested) {
  return std::min(recorded, requested);
}

// "Basic", "WithFreqs", "WithFreqsAndPositions".
const char* index_record_option_name(IndexRecordOption option);
// The saved names "basic", "freq", "position".
const char* index_record_option_json_name(IndexRecordOption option);

}  // namespace quarnel
