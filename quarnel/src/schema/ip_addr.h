// Ipv6Addr: an IPv6 address as 16 octets in network order; IPv4 addresses travel in their
// IPv4-mapped form (::ffff:a.b.c.d). Plain value; thread-safe.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>

#include "quarnel/common/vint.h"

namespace quarnel {

struct Ipv6Addr {
  std::array<std::uint8_t, 16> octets{};

  // The address read as a big-endian 128-bit number, and back.
  static Ipv6Addr from_u128(u128 value);
  u128 to_u128() const;
  // ::ffff:a.b.c.d
  static Ipv6Addr from_ipv4_mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);

  // The standard text form: zeros compressed, lowercase hex, IPv4-mapped addresses with a
  // dotted tail.
  std::string to_string() const;

  friend constexpr auto operator<=>(const Ipv6Addr&, const Ipv6Addr&) = default;
};

}  // namespace quarnel
