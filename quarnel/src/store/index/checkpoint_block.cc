// CheckpointBlock: building, serializing and the bounded decoding of one group.
#include "quarnel/src/store/index/checkpoint_block.h"

#include <limits>
#include <optional>

#include "quarnel/common/vint.h"

namespace quarnel {

namespace {

// An engine VInt of at most `max_bytes` bytes whose value does not exceed `max_value`.
std::optional<std::uint64_t> read_bounded_vint(std::span<const std::uint8_t>& data,
                                               std::size_t max_bytes, std::uint64_t max_value) {
  std::uint64_t value = 0;
  // Input that runs out before a final byte leaves the loop and fails, just as a value with too
  // many bytes does.
  const std::size_t limit = data.size() < max_bytes ? data.size() : max_bytes;
  for (std::size_t i = 0; i < limit; ++i) {
    const std::uint8_t byte = data[i];
    const std::uint64_t group = byte & 0x7f;
    const unsigned shift = static_cast<unsigned>(7 * i);
    // The tenth group of a u64 may only hold its top bit.
    if (shift == 63 && group > 1) return std::nullopt;
    value |= group << shift;
    // The high bit marks the last byte, not a continuation. 300 is stored as 2C 82: 44 + 2 * 128.
    if ((byte & 0x80) != 0) {
      // Five groups carry 35 bits, so the length limit alone would let a value above 32 bits
      // through.
      if (value > max_value) return std::nullopt;
      data = data.subspan(i + 1);
      return value;
    }
  }
  return std::nullopt;
}

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

}  // namespace

io::Result<void> CheckpointBlock::push(const Checkpoint& checkpoint) {
  // Only lengths are serialized after the first start, so a gap would be lost and every later
  // range would shift on decoding. An empty group accepts any start.
  if (!checkpoints_.empty() && !checkpoint.follows(checkpoints_.back())) {
    return std::unexpected(io::Error::invalid_data(
        "document store checkpoint " + checkpoint.debug() +
        " does not follow the checkpoint before it " + checkpoints_.back().debug()));
  }
  checkpoints_.push_back(checkpoint);
  return {};
}

void CheckpointBlock::serialize(std::vector<std::uint8_t>& out) const {
  VInt::serialize_into_vec(checkpoints_.size(), out);
  // Documents [0..3) and [3..5) with bytes [0..120) and [120..200) are written as 2, 0, 0, 3, 120,
  // 2, 80.
  VInt::serialize_into_vec(checkpoints_.front().doc_range.start, out);
  VInt::serialize_into_vec(checkpoints_.front().byte_range.start, out);
  for (const Checkpoint& checkpoint : checkpoints_) {
    VInt::serialize_into_vec(checkpoint.doc_range.end - checkpoint.doc_range.start, out);
    VInt::serialize_into_vec(checkpoint.byte_range.end - checkpoint.byte_range.start, out);
  }
}

bool CheckpointBlock::deserialize(std::span<const std::uint8_t>& data) {
  checkpoints_.clear();
  // Reads advance this copy, and the caller's span is moved only once the whole group has decoded.
  std::span<const std::uint8_t> input = data;
  const auto n = read_bounded_vint(input, 5, kU32Max);
  const auto first_doc = read_bounded_vint(input, 5, kU32Max);
  const auto first_byte = read_bounded_vint(input, 10, kU64Max);
  // The count is bounded before the loop, so a damaged one cannot make the group grow past its
  // maximum.
  if (!n || !first_doc || !first_byte || *n == 0 || *n > kMaxCheckpoints) return false;
  std::uint64_t doc = *first_doc;
  std::uint64_t byte = *first_byte;
  for (std::uint64_t i = 0; i < *n; ++i) {
    const auto num_docs = read_bounded_vint(input, 5, kU32Max);
    const auto num_bytes = read_bounded_vint(input, 5, kU32Max);
    // Compared by subtraction because the sum for bytes could wrap around. The running values
    // never exceed their maximum, so the subtraction cannot wrap either.
    if (!num_docs || !num_bytes || *num_docs > kU32Max - doc || *num_bytes > kU64Max - byte) {
      checkpoints_.clear();
      return false;
    }
    const Checkpoint checkpoint{{byte, byte + *num_bytes},
                                {static_cast<std::uint32_t>(doc),
                                 static_cast<std::uint32_t>(doc + *num_docs)}};
    checkpoints_.push_back(checkpoint);
    doc += *num_docs;
    byte += *num_bytes;
  }
  data = input;
  return true;
}

}  // namespace quarnel
