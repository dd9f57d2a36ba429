// Node decoding and transition access. Offsets: doc/fst-format.md.
#include "quarnel/fst/node.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "quarnel/fst/node_format.h"

namespace quarnel::fst {

// Turns the bytes of one node into a Node and answers questions about its transitions straight
// from those bytes. A node is read downward from its state byte: decode checks that address, picks
// a layout by the top two bits, and the chosen decoder works out the sizes and end_. The bounds
// proved there let the accessors and searches index the bytes with no checks of their own,
// provided i is below len() and the bytes outlive the Node.
std::optional<Node> Node::decode(std::span<const std::uint8_t> data, std::uint64_t version,
                                 CompiledAddr addr) {
  Node node;
  node.data_ = data.data();
  // Answered before the range checks because a default Node already is the empty final node, with
  // no transitions and output 0.
  if (addr == kEmptyAddress) return node;
  // The size test must come first: on short data the unsigned subtraction of the trailer length
  // would wrap.
  if (data.size() < kHeaderLen + kTrailerLen || addr < kHeaderLen ||
      addr >= data.size() - kTrailerLen) {
    return std::nullopt;
  }
  node.start_ = static_cast<std::size_t>(addr);
  // A default Node is final, and the one-transition decoders never touch this flag.
  node.is_final_ = false;
  const std::uint8_t state = data[node.start_];
  bool ok = false;
  switch (state >> 6) {
    case 3:
      ok = node.decode_one_trans_next(state);
      break;
    case 2:
      ok = node.decode_one_trans(state);
      break;
    // Top bits 0 and 1 both land here, since bit 6 is then the final flag.
    default:
      ok = node.decode_any_trans(state, version);
      break;
  }
  if (!ok) return std::nullopt;
  return node;
}

bool Node::decode_one_trans_next(std::uint8_t state) {
  kind_ = Kind::kOneTransNext;
  const std::uint8_t code = state & 0x3F;
  // With start_ at 100, a stored input sits at 99 and the target is 98; a folded input needs no
  // byte and the target is 99.
  if (code == 0) {
    if (start_ - 1 < kHeaderLen) return false;
    one_inp_ = data_[start_ - 1];
    end_ = start_ - 1;
  } else {
    one_inp_ = common_input(code);
    end_ = start_;
  }
  // The target is the node just below, whose state byte must be in the node area.
  if (end_ < kHeaderLen + 1) return false;
  one_addr_ = end_ - 1;
  one_out_ = 0;
  ntrans_ = 1;
  return true;
}

bool Node::decode_one_trans(std::uint8_t state) {
  kind_ = Kind::kOneTrans;
  const std::uint8_t code = state & 0x3F;
  // The pack sizes byte is at p - 1. With start_ 100, a folded input and sizes 0x21, it is at 99,
  // the 2-byte delta at 97 and the 1-byte output at 96, which becomes end_.
  const std::size_t p = code == 0 ? start_ - 1 : start_;
  if (p < kHeaderLen + 1) return false;
  one_inp_ = code == 0 ? data_[start_ - 1] : common_input(code);
  const std::uint8_t sizes = data_[p - 1];
  tsize_ = sizes >> 4;
  osize_ = sizes & 0x0F;
  if (tsize_ < 1 || tsize_ > 8 || osize_ > 8) return false;
  if (p - 1 < kHeaderLen + tsize_ + osize_) return false;
  end_ = p - 1 - tsize_ - osize_;
  one_out_ = unpack_uint(data_ + end_, osize_);
  const std::uint64_t delta = unpack_uint(data_ + end_ + osize_, tsize_);
  // Keeps end_ - delta from wrapping or landing in the header.
  if (delta > end_ - kHeaderLen) return false;
  one_addr_ = target_of_delta(delta);
  ntrans_ = 1;
  return true;
}

bool Node::decode_any_trans(std::uint8_t state, std::uint64_t version) {
  kind_ = Kind::kAnyTrans;
  is_final_ = (state & kStateFinalFlag) != 0;
  std::size_t n = state & 0x3F;
  std::size_t count_len = 0;
  if (n == 0) {
    if (start_ - 1 < kHeaderLen) return false;
    const std::uint8_t count = data_[start_ - 1];
    // 256 does not fit in the count byte, so 1 stands for it; a real count of 1 fits in the state
    // byte.
    n = count == 1 ? 256 : count;
    count_len = 1;
  }
  if (start_ < kHeaderLen + 1 + count_len) return false;
  sizes_pos_ = start_ - 1 - count_len;
  const std::uint8_t sizes = data_[sizes_pos_];
  tsize_ = sizes >> 4;
  osize_ = sizes & 0x0F;
  if (tsize_ > 8 || osize_ > 8 || (n > 0 && tsize_ == 0)) return false;
  ntrans_ = static_cast<std::uint16_t>(n);
  has_index_ = version >= 2 && n > kTransIndexThreshold;
  // Three transitions with 1-byte targets and 2-byte outputs on a final node take 3 * 4 + 2 = 14
  // bytes, the final output lowest.
  const std::size_t body =
      index_len() + n * (1 + tsize_ + osize_) + (is_final_ ? osize_ : 0);
  if (sizes_pos_ < kHeaderLen + body) return false;
  end_ = sizes_pos_ - body;
  final_output_ = is_final_ ? unpack_uint(data_ + end_, osize_) : 0;
  return targets_in_range();
}

bool Node::targets_in_range() const {
  if (ntrans_ == 0) return true;
  const std::uint64_t largest_valid = end_ - kHeaderLen;
  // Eight bytes are handled apart because shifting a 64-bit value by 64 is undefined.
  const std::uint64_t largest_stored = tsize_ == 8 ? ~0ull : (1ull << (8 * tsize_)) - 1;
  // Small deltas far from the header are always in range: nothing to read.
  if (largest_stored <= largest_valid) return true;
  const std::uint8_t* targets = data_ + inputs_base() - ntrans_ * tsize_;
  for (std::size_t i = 0; i < ntrans_; ++i) {
    if (unpack_uint(targets + i * tsize_, tsize_) > largest_valid) return false;
  }
  return true;
}

std::uint8_t Node::transition_input(std::size_t i) const {
  if (kind_ != Kind::kAnyTrans) return one_inp_;
  // Inputs are stored in reverse: with three of them at base 50, transition 0 is at 52 and
  // transition 2 at 50.
  return data_[inputs_base() + ntrans_ - 1 - i];
}

Output Node::transition_output(std::size_t i) const {
  if (kind_ != Kind::kAnyTrans) return one_out_;
  if (osize_ == 0) return 0;
  const std::size_t outputs_top = inputs_base() - ntrans_ * tsize_;
  return unpack_uint(data_ + outputs_top - (i + 1) * osize_, osize_);
}

CompiledAddr Node::transition_addr(std::size_t i) const {
  if (kind_ != Kind::kAnyTrans) return one_addr_;
  // With inputs at 50 and 2-byte deltas, transition 0 reads from 48 and transition 1 from 46.
  return target_of_delta(unpack_uint(data_ + inputs_base() - (i + 1) * tsize_, tsize_));
}

std::optional<std::size_t> Node::find_input_scalar(std::uint8_t b) const {
  if (kind_ != Kind::kAnyTrans) {
    if (kind_ == Kind::kEmptyFinal || one_inp_ != b) return std::nullopt;
    return 0;
  }
  if (has_index_) {
    const std::uint8_t i = data_[sizes_pos_ - 256 + b];
    // An index entry not below the transition count means that the byte has no transition.
    if (i >= ntrans_) return std::nullopt;
    return i;
  }
  const std::uint8_t* inputs = data_ + inputs_base();
  for (std::size_t k = 0; k < ntrans_; ++k) {
    if (inputs[k] == b) return ntrans_ - 1 - k;
  }
  return std::nullopt;
}

std::optional<std::size_t> Node::find_input(std::uint8_t b) const {
#if defined(__SSE2__)
  if (kind_ == Kind::kAnyTrans && !has_index_ && ntrans_ > 0 && ntrans_ <= 32) {
    // The loads end at most 15 bytes above the pack sizes byte: still inside the bytes, since
    // decoding proved the state byte lies at least 17 bytes before their end.
    const std::uint8_t* inputs = data_ + inputs_base();
    const __m128i needle = _mm_set1_epi8(static_cast<char>(b));
    std::uint32_t mask = static_cast<std::uint32_t>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(inputs)), needle)));
    if (ntrans_ > 16) {
      mask |= static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(
                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(inputs + 16)), needle)))
              << 16;
    }
    // Drops matches from bytes loaded above the inputs: five transitions keep mask 0x1F. A full 32
    // is skipped because shifting by 32 is undefined.
    if (ntrans_ < 32) mask &= (1u << ntrans_) - 1;
    if (mask == 0) return std::nullopt;
    // The lowest set bit is the lowest matching position, as in the scalar scan: bit 1 of five
    // inputs is transition 3.
    return ntrans_ - 1 - static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  return find_input_scalar(b);
}

}  // namespace quarnel::fst
