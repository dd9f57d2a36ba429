// Names of IndexRecordOption. Pure; thread-safe.
#include "quarnel/src/schema/index_record_option.h"

namespace quarnel {

// Gives the record option two names, one matching the enumerator and one for saved schemas, and
// falls back to the basic name for a value outside the enum.
const char* index_record_option_name(IndexRecordOption option) {
  switch (option) {
    case IndexRecordOption::kBasic: return "Basic";
    case IndexRecordOption::kWithFreqs: return "WithFreqs";
    case IndexRecordOption::kWithFreqsAndPositions: return "WithFreqsAndPositions";
  }
  return "Basic";
}

// Must agree with kRecordNames in schema_json.cc, which reads these back.
const char* index_record_option_json_name(IndexRecordOption option) {
  switch (option) {
    case IndexRecordOption::kBasic: return "basic";
    case IndexRecordOption::kWithFreqs: return "freq";
    case IndexRecordOption::kWithFreqsAndPositions: return "position";
  }
  return "basic";
}

}  // namespace quarnel
