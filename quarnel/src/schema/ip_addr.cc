// Ipv6Addr conversions. Pure; thread-safe.
#include "quarnel/src/schema/ip_addr.h"

#include <arpa/inet.h>

namespace quarnel {

// Converts an address between octets, a 128-bit number and text. from_u128 peels off low bytes
// from octet 15 down and to_u128 shifts them in from octet 0, so the two are inverse: 1 becomes
// ::1.
Ipv6Addr Ipv6Addr::from_u128(u128 value) {
  Ipv6Addr addr;
  for (int i = 15; i >= 0; --i) {
    addr.octets[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
  return addr;
}

u128 Ipv6Addr::to_u128() const {
  u128 value = 0;
  for (const std::uint8_t octet : octets) value = (value << 8) | octet;
  return value;
}

Ipv6Addr Ipv6Addr::from_ipv4_mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c,
                                    std::uint8_t d) {
  // Octets 0 to 9 stay zero through the member initializer, as the mapped prefix requires.
  Ipv6Addr addr;
  addr.octets[10] = 0xff;
  addr.octets[11] = 0xff;
  addr.octets[12] = a;
  addr.octets[13] = b;
  addr.octets[14] = c;
  addr.octets[15] = d;
  return addr;
}

std::string Ipv6Addr::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET6, octets.data(), text, sizeof(text)) == nullptr) return "?";
  return text;
}

}  // namespace quarnel
