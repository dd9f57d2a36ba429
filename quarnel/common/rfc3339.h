// RFC 3339 date-time parsing into DateTime: full-date, "T" or "t", partial-time with an
// optional fraction, then "Z", "z" or a numeric offset (doc/quarnel-rfc3339.md has the
// grammar). Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "quarnel/common/date_time.h"

namespace quarnel {

// The instant that the whole of `text` names, converted to UTC. None when the text does not
// follow the grammar, names no calendar date (2023-02-30), or lies outside what DateTime can
// hold. Fraction digits beyond the ninth are cut, never rounded.
std::optional<DateTime> parse_rfc3339(std::string_view text);

}  // namespace quarnel
