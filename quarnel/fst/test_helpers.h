// Helpers for the FST tests: building FST bytes from pairs and draining streams into lists.
// Test code only; single-threaded.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quarnel/fst/map.h"

namespace quarnel::fst::testutil {

using Pairs = std::vector<std::pair<std::string, std::uint64_t>>;

inline std::vector<std::uint8_t> fst_bytes(const Pairs& pairs) {
  MapBuilder builder = MapBuilder::memory();
  auto inserted = builder.extend_iter(pairs);
  EXPECT_TRUE(inserted.has_value()) << inserted.error().message();
  auto bytes = std::move(builder).into_bytes();
  EXPECT_TRUE(bytes.has_value());
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

inline Map map_of(const Pairs& pairs) {
  auto map = Map::from_bytes(fst_bytes(pairs));
  EXPECT_TRUE(map.has_value()) << map.error().message();
  return std::move(*map);
}

inline std::string key_text(std::span<const std::uint8_t> key) {
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

// Every item of the stream, keys as strings.
inline Pairs collect(Streamer& stream) {
  Pairs out;
  while (auto item = stream.next()) out.emplace_back(key_text(item->key), item->value);
  return out;
}

}  // namespace quarnel::fst::testutil
