// PathToUnorderedId. std::string compares as unsigned bytes, a proper prefix first, which is
// the order of the term dictionary.
#include "quarnel/src/indexer/json_paths/path_to_unordered_id.h"

#include <algorithm>
#include <utility>

namespace quarnel {

// Gives each new path the next dense id and later translates those ids into sorted ranks. Both
// sorted views order the same map by path, so a rank from one indexes the other, as long as no
// path is added in between.
std::uint32_t PathToUnorderedId::insert_new_path(std::string_view path) {
  const auto id = static_cast<std::uint32_t>(map_.size());
  map_.emplace(std::string(path), id);
  return id;
}

std::vector<OrderedPathId> PathToUnorderedId::unordered_id_to_ordered_id() const {
  std::vector<const std::pair<const std::string, std::uint32_t>*> entries;
  entries.reserve(map_.size());
  for (const auto& entry : map_) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  std::vector<OrderedPathId> ranks(map_.size());
  for (std::size_t rank = 0; rank < entries.size(); ++rank) {
    // With "b" as id 0 and "a" as id 1, the sorted entries are a, b and the result is {1, 0}.
    ranks[entries[rank]->second] = static_cast<OrderedPathId>(rank);
  }
  return ranks;
}

std::vector<std::string> PathToUnorderedId::ordered_id_to_path() const {
  std::vector<std::string> paths;
  paths.reserve(map_.size());
  for (const auto& entry : map_) paths.push_back(entry.first);
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace quarnel
