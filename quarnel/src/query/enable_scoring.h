// LOCAL STUB (uncommitted)
#pragma once
#include "quarnel/src/schema/schema.h"
namespace quarnel {
class EnableScoring {
 public:
  static EnableScoring disabled_from_schema(const Schema& schema) { return EnableScoring{&schema}; }
  const Schema* schema;
};
}  // namespace quarnel
