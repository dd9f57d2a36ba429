// BitPacker and read_bits. See bit_packer.h.
#include "quarnel/bitpacker/bit_packer.h"

#include "src/util/error.h"

namespace quarnel::bitpacker {

namespace {

// Packs values of varying width into a little-endian bit stream and reads single values back by
// bit address. The writer gathers bits in one 64-bit word, hands it to the output as 8 bytes when
// it fills, and carries the overflow into the next word. The last partial word goes out only
// through close, so a stream lacks its tail until that call.
void store_le64(std::uint64_t value, std::uint8_t (&out)[8]) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

std::uint64_t read_bits(std::span<const std::uint8_t> data, std::uint64_t bit_addr,
                        std::uint8_t num_bits) {
  VX_INVARIANT(num_bits <= kMaxReadBits, "read_bits takes at most 56 bits");
  const std::uint64_t byte = bit_addr >> 3;
  if (byte >= data.size()) return 0;
  std::uint64_t word = 0;
  if (byte + 8 <= data.size()) {
    for (int i = 0; i < 8; ++i) word |= static_cast<std::uint64_t>(data[byte + i]) << (8 * i);
  } else {
    for (std::uint64_t i = 0; byte + i < data.size(); ++i) {
      word |= static_cast<std::uint64_t>(data[byte + i]) << (8 * i);
    }
  }
  const std::uint64_t mask = (std::uint64_t{1} << num_bits) - 1;
  // The shift drops at most 7 of the 64 bits, so at least 57 remain, enough for the widest value
  // allowed.
  return (word >> (bit_addr & 7)) & mask;
}

io::Result<void> BitPacker::write(std::uint64_t value, std::uint8_t num_bits, Write& output) {
  VX_INVARIANT(num_bits <= 64 && (num_bits == 64 || (value >> num_bits) == 0),
               "BitPacker::write: the value does not fit its width");
  const std::uint32_t total = mini_buffer_written_ + num_bits;
  if (total < 64) {
    // A width of 0 lands here too, with the value 0: nothing changes.
    mini_buffer_ |= value << mini_buffer_written_;
    mini_buffer_written_ = total;
    return {};
  }
  // With 60 bits held, a 10-bit value puts its low 4 bits here and loses the other 6 off the top;
  // they are recovered below by shifting the value right by 4.
  mini_buffer_ |= value << mini_buffer_written_;
  std::uint8_t bytes[8];
  store_le64(mini_buffer_, bytes);
  VX_RETURN_IF_ERROR(output.write_all(std::span<const std::uint8_t>(bytes, 8)));
  // The bits of `value` that did not fit; none when the word was empty before.
  mini_buffer_ = mini_buffer_written_ == 0 ? 0 : value >> (64 - mini_buffer_written_);
  mini_buffer_written_ = total - 64;
  return {};
}

io::Result<void> BitPacker::close(Write& output) {
  if (mini_buffer_written_ > 0) {
    std::uint8_t bytes[8];
    store_le64(mini_buffer_, bytes);
    const std::size_t used = (mini_buffer_written_ + 7) / 8;
    VX_RETURN_IF_ERROR(output.write_all(std::span<const std::uint8_t>(bytes, used)));
  }
  mini_buffer_ = 0;
  mini_buffer_written_ = 0;
  return {};
}

}  // namespace quarnel::bitpacker
