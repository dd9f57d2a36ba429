// DeltaComputer: turns one document's increasing positions into the gaps the positions
// serializer stores, in one buffer reused across documents. Belongs to one thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quarnel {

class DeltaComputer {
 public:
  // gap[i] = position[i] - position[i-1] with position[-1] = 0, in wrapping u32 arithmetic. The
  // view is valid until the next call.
  std::span<const std::uint32_t> compute_delta(std::span<const std::uint32_t> positions) {
    if (positions.size() > buffer_.size()) buffer_.resize(positions.size());
    std::uint32_t previous = 0;
    for (std::size_t i = 0; i < positions.size(); ++i) {
      buffer_[i] = positions[i] - previous;
      previous = positions[i];
    }
    return std::span<const std::uint32_t>(buffer_.data(), positions.size());
  }

 private:
  std::vector<std::uint32_t> buffer_ = std::vector<std::uint32_t>(512);
};

}  // namespace quarnel
