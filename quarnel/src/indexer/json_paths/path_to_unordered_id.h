// PathToUnorderedId: the JSON paths met while a segment is written (segments joined by 0x01),
// each with a u32 id in order of first appearance; at serialization the ids map to the ranks
// of the paths in bytewise order. Hashed with 64-bit FNV-1a. Not thread-safe: one segment
// writer owns it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quarnel {

using OrderedPathId = std::uint32_t;

class PathToUnorderedId {
 public:
  // The path's id, a new one (the number of paths so far) for a path not seen before.
  std::uint32_t get_or_allocate_unordered_id(std::string_view path) {
    if (const auto it = map_.find(path); it != map_.end()) return it->second;
    return insert_new_path(path);
  }
  // Interns a copy of a path not yet present.
  std::uint32_t insert_new_path(std::string_view path);

  std::size_t len() const { return map_.size(); }
  // Indexed by unordered id: the rank of that path among all paths sorted bytewise.
  std::vector<OrderedPathId> unordered_id_to_ordered_id() const;
  // The paths in bytewise order (indexed by ordered id).
  std::vector<std::string> ordered_id_to_path() const;

 private:
  struct Fnv1a {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const {
      std::uint64_t h = 0xcbf29ce484222325ull;
      for (const char c : s) {
        h ^= static_cast<std::uint8_t>(c);
        h *= 0x100000001b3ull;
      }
      return static_cast<std::size_t>(h);
    }
  };

  std::unordered_map<std::string, std::uint32_t, Fnv1a, std::equal_to<>> map_;
};

}  // namespace quarnel
