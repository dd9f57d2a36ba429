// Tests of the widest vectors an SQ8 store takes, on each road that makes a
// segment manager: the first set, the first batch and the graph rebuild.
// Single-threaded apart from the graph builds on the pool.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/vector/store/store_parts.h"
#include "src/vector/store/vector_store.h"

namespace vorbix {
namespace {

using util::Json;

constexpr uint64_t kWidest = 65'535;
constexpr char kRefusal[] =
    "Invalid parameters: SQ8 quantization supports at most 65,535 dimensions";

VectorStore quantized_store() {
  VectorStoreOptions options;
  options.quantization = true;
  return VectorStoreOptions::build(options).value();
}

std::vector<float> wide(uint64_t dims, float value) {
  std::vector<float> v(dims, 0.0f);
  v[0] = value;
  v[dims - 1] = 1.0f;
  return v;
}

std::vector<BatchItem> batch_of(uint64_t dims) {
  std::vector<BatchItem> items;
  for (int i = 0; i < 3; ++i) {
    items.push_back(BatchItem{"b" + std::to_string(i), Vector{wide(dims, float(i))}, Json::object()});
  }
  return items;
}

TEST(QuantizedLimitsTest, WidestVectorsOnEveryRoad) {
  for (const uint64_t dims : {kWidest, kWidest + 1}) {
    SCOPED_TRACE(dims);
    const bool fits = dims <= kWidest;
    auto expect = [&](const StoreResult<void>& r, const std::string& prefix) {
      if (fits) {
        EXPECT_TRUE(r) << r.error().message();
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), prefix + kRefusal);
      }
    };

    VectorStore single = quantized_store();
    auto set = single.set("a", wide(dims, 1.0f), Json::object());
    expect(set ? StoreResult<void>() : std::unexpected(set.error()),
           "Failed to create segment manager: ");
    EXPECT_EQ(single.len(), fits ? 1u : 0u);

    VectorStore batch = quantized_store();
    auto built = batch.set_batch(batch_of(dims));
    expect(built ? StoreResult<void>() : std::unexpected(built.error()),
           "Segment parallel build failed: ");
    // A refused build leaves the records in the table; rebuilding them is
    // refused the same way.
    EXPECT_EQ(batch.len(), 3u);
    expect(batch.rebuild_index(), "Segment rebuild failed: ");
    EXPECT_EQ(batch.parts().segments != nullptr, fits);
  }
  // Without quantization the width is no concern.
  VectorStore plain = VectorStoreOptions::build({}).value();
  EXPECT_TRUE(plain.set("a", wide(kWidest + 1, 1.0f), Json::object()));
}

}  // namespace
}  // namespace vorbix
