// Test support for the directories: bytes of a string, and the content of a slice or of a
// whole file of a directory. Used from the test's own thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarnel/common/file_slice.h"
#include "quarnel/src/directory/directory.h"

namespace quarnel::directory_test {

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string text_of(const FileSlice& slice) {
  auto bytes = slice.read_bytes();
  EXPECT_TRUE(bytes);
  return std::string(bytes->as_slice().begin(), bytes->as_slice().end());
}

// The file's bytes; the file must exist and be readable.
inline std::vector<std::uint8_t> file_bytes(const Directory& directory, const std::string& path) {
  auto bytes = directory.open_read(path)->read_bytes();
  return std::vector<std::uint8_t>(bytes->as_slice().begin(), bytes->as_slice().end());
}

}  // namespace quarnel::directory_test
