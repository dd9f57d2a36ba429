// Key order and key display. Pure functions.
#include "quarnel/fst/types.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "src/util/coding.h"

namespace quarnel::fst {

int compare_keys(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const std::size_t common = std::min(a.size(), b.size());
  // An empty span may have a null data pointer, which memcmp must not be given even for length 0.
  const int c = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  if (c != 0) return c;
  // The common bytes are equal, so length decides: "ab" against "abc" gives -1.
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

std::string format_key(std::span<const std::uint8_t> key) {
  if (vorbix::util::is_valid_utf8(key)) {
    return std::string(reinterpret_cast<const char*>(key.data()), key.size());
  }
  // Raw bytes would garble a message, so they are printed as numbers.
  return fmt::format("[{}]", fmt::join(key, ", "));
}

}  // namespace quarnel::fst
