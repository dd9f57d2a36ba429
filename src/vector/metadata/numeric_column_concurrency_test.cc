// Concurrent readers of one numeric field: the first ranges over many keys
// build the field's sorted column while others read it (as searches under
// the store's shared lock do); every answer is the single-threaded one.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "src/vector/metadata/metadata_index.h"

namespace vorbix {
namespace {

TEST(NumericColumnConcurrency, ReadersBuildingTheColumnAgree) {
  for (int round = 0; round < 20; ++round) {
    NumericIndex numeric;
    for (uint32_t slot = 0; slot < 3000; ++slot) {
      numeric.insert(static_cast<double>((slot * 7919u) % 1000u), slot);
    }
    const NumericIndex reference = numeric;  // a copy starts without the column
    const std::vector<uint32_t> want = reference.get_range(100.0, 800.0).to_vector();
    std::vector<std::vector<uint32_t>> got(6);
    std::vector<std::thread> readers;
    for (std::size_t t = 0; t < got.size(); ++t) {
      readers.emplace_back([&, t] {
        got[t] = (t % 2 == 0 ? numeric.get_range(100.0, 800.0)
                             : numeric.get_below(800.5) - numeric.get_below(100.0))
                     .to_vector();
      });
    }
    for (std::thread& reader : readers) reader.join();
    for (const std::vector<uint32_t>& answer : got) ASSERT_EQ(answer, want) << round;
  }
}

}  // namespace
}  // namespace vorbix
