// Tests of RFC 3339 parsing.
#include "quarnel/common/rfc3339.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace quarnel {
namespace {

// Reduces a parse to its nanosecond count, or nothing on refusal, so that one comparison checks
// both acceptance and value. The accepted table goes through this helper, while the refused table
// calls the parser directly and asks only whether a value came back.
std::optional<std::int64_t> nanos(std::string_view text) {
  auto parsed = parse_rfc3339(text);
  if (!parsed) return std::nullopt;
  return parsed->into_timestamp_nanos();
}

TEST(Rfc3339, AcceptedForms) {
  struct Case {
    std::string_view text;
    std::int64_t nanos;
  };
  // Several rows name one instant in different spellings: 14:30 at +02:00 and 10:00 at -02:30 are
  // both 12:30 UTC. The row half a second before the epoch expects a negative count, and 2000 is a
  // leap year because it divides by 400.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2023-05-01T12:30:00Z", 1'682'944'200'000'000'000},
      {"2023-05-01t12:30:00z", 1'682'944'200'000'000'000},
      {"2023-05-01T14:30:00+02:00", 1'682'944'200'000'000'000},
      {"2023-05-01T10:00:00-02:30", 1'682'944'200'000'000'000},
      {"2023-05-01T12:30:00.123456789+02:00", 1'682'937'000'123'456'789},
      {"1970-01-01T00:00:00.5Z", 500'000'000},
      // Digits beyond the ninth are cut, not rounded.
      {"1970-01-01T00:00:00.1234567899Z", 123'456'789},
      {"1969-12-31T23:59:59.5Z", -500'000'000},
      {"2000-02-29T00:00:00Z", 951'782'400'000'000'000},
      // The two ends of the representable range.
      {"1677-09-21T00:12:43.145224192Z", std::numeric_limits<std::int64_t>::min()},
      {"2262-04-11T23:47:16.854775807Z", std::numeric_limits<std::int64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(nanos(c.text), c.nanos);
  }
}

TEST(Rfc3339, RefusedForms) {
  // Most rows break the grammar or a field's range in a single place. The years 9999 and 0000 are
  // well formed and fail only because their nanosecond counts overflow 64 bits.
  const std::string_view cases[] = {
      "",
      "2023-05-01",
      "2023-05-01T12:30Z",
      "2023-05-01T12:30:00",
      "2023-05-01 12:30:00Z",
      "2023-05-01T12:30:00.Z",
      "2023-05-01T12:30:00+0200",
      "2023-05-01T12:30:00Zx",
      " 2023-05-01T12:30:00Z",
      "23-05-01T12:30:00Z",
      "2023-13-01T12:30:00Z",
      "2023-02-30T12:30:00Z",
      "2023-02-29T12:30:00Z",
      "2023-05-01T24:00:00Z",
      "2023-05-01T12:60:00Z",
      "2023-05-01T12:30:60Z",
      "2023-05-01T12:30:00+24:00",
      // Outside what DateTime holds: one nanosecond past either end.
      "1677-09-21T00:12:43.145224191Z",
      "2262-04-11T23:47:16.854775808Z",
      "9999-12-31T23:59:59Z",
      "0000-01-01T00:00:00Z",
  };
  for (std::string_view text : cases) {
    // Names the text in a failure message, since the loop shares one assertion.
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_rfc3339(text).has_value());
  }
}

}  // namespace
}  // namespace quarnel
