// The sorted-string table's own varint: LEB128 (7-bit groups, least significant first, the high
// bit set on every byte but the last), unlike the engine VInt. At most 10 bytes. Pure functions;
// thread-safe.
// Byte layout: doc/quarnel-sstable.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quarnel/common/io_error.h"

namespace quarnel::sstable::vint {

inline constexpr std::size_t kMaxBytes = 10;

// Writes the encoding into `buffer` (at least 10 bytes) and returns its length.
std::size_t serialize(std::uint64_t value, std::uint8_t* buffer);
void serialize_into_vec(std::uint64_t value, std::vector<std::uint8_t>& out);
// Reads one varint from the front of `data` and advances past it. One cut short by the end of
// `data` or longer than 10 bytes fails (invalid data), `data` unchanged.
[[nodiscard]] io::Result<std::uint64_t> deserialize_read(std::span<const std::uint8_t>& data);

}  // namespace quarnel::sstable::vint
