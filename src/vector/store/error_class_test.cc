// Table test of the store error classifier.
#include "src/vector/store/error_class.h"

#include <gtest/gtest.h>

namespace vorbix::py {
namespace {

// Matching is by substring, so a marker inside a longer word or a wrapped message still counts:
// "65,535 dimensions" is a value error through "dimension", although the text opens with a failure
// to create a segment manager.
TEST(ClassifyStoreErrorTest, Table) {
  using enum PyErrorClass;
  struct Case {
    const char* message;
    PyErrorClass want;
  };
  // Rows expecting kRuntimeError pin what must stay unmatched. "cannot exceed token_dim" and
  // "would exceed u32::MAX" lack the full marker "exceeds the limit of", "NOT FOUND" differs in
  // case, and the empty text holds no marker.
  const Case cases[] = {
      {"Vector with ID 'x' not found", kValueError},
      {"Query vector contains invalid values (NaN or Infinity)", kValueError},
      {"Invalid search parameters: k=0. Requirement: k > 0", kValueError},
      {"Query dimension mismatch: expected 3, got 4", kValueError},
      {"Cannot search cosine index with zero vector query", kValueError},
      {"Collection 'c' does not exist", kValueError},
      {"Cannot create sparse-only record: store dimension is not set (0)", kValueError},
      {"Failed to create segment manager: Invalid parameters: SQ8 quantization supports at most "
       "65,535 dimensions",
       kValueError},
      // Capital D: not the marker.
      {"Dimension mismatch: self=128, other=64", kRuntimeError},
      {"Vector with ID 'x' has been deleted", kRuntimeError},
      {"Cannot store empty token set", kRuntimeError},
      {"Token 0 has dimension 3 but expected 4", kValueError},
      {"repetitions must be greater than 0", kRuntimeError},
      {"partition_bits 40 too large: fde_dim would exceed u32::MAX", kRuntimeError},
      {"d_proj (129) cannot exceed token_dim (128)", kRuntimeError},
      {"Metadata filters are not yet supported for multi-vector search", kRuntimeError},
      {"Metadata of 16777217 bytes exceeds the limit of 16777216 bytes", kValueError},
      {"NOT FOUND", kRuntimeError},
      {"", kRuntimeError},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
  // message names the row that failed.
  for (const Case& c : cases) EXPECT_EQ(classify_store_error(c.message), c.want) << c.message;
}

}  // namespace
}  // namespace vorbix::py
