// Tests of the DateTime and ByteCount texts and DateTime construction.
#include "quarnel/common/date_time.h"

#include <gtest/gtest.h>

#include "quarnel/common/byte_count.h"

namespace quarnel {
namespace {

// Checks exact results from fixed tables of inputs. The DateTime cases run both ways: nanosecond
// counts to UTC text, and calendar fields to nanosecond counts. They cover instants before 1970, a
// leap day and both ends of the i64 range, while the ByteCount cases sit at the unit boundaries.
TEST(DateTime, DebugTextIsRfc3339InUtc) {
  struct Case {
    std::int64_t nanos;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1'500'000'000, "1970-01-01T00:00:01.5Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {-1'000'000'000, "1969-12-31T23:59:59Z"},
      {951'782'400'000'000'123, "2000-02-29T00:00:00.000000123Z"},
      {INT64_MIN, "1677-09-21T00:12:43.145224192Z"},
      {INT64_MAX, "2262-04-11T23:47:16.854775807Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DateTime::from_timestamp_nanos(c.nanos).debug(), c.text);
  }
}

TEST(DateTime, FromUtcSubtractsTheOffset) {
  const DateTime utc = DateTime::from_utc({.year = 2000, .month = 2, .day = 29, .hour = 1});
  EXPECT_EQ(utc.into_timestamp_nanos(), 951'786'000'000'000'000);
  // 02:00 at an offset of +3600 seconds is the same instant as 01:00 UTC, so a sign error in the
  // offset would show as a two-hour difference.
  const DateTime east = DateTime::from_utc(
      {.year = 2000, .month = 2, .day = 29, .hour = 2, .utc_offset_seconds = 3600});
  EXPECT_EQ(east, utc);
  EXPECT_EQ(DateTime::from_utc({.year = 1969, .month = 12, .day = 31, .hour = 23, .minute = 59,
                                .second = 59, .nanosecond = 999'999'999})
                .into_timestamp_nanos(),
            -1);
  EXPECT_EQ(DateTime::from_timestamp_micros(3).into_timestamp_nanos(), 3000);
  // Truncation drops the fraction without rounding to nearest: 1.999999999 s becomes 1 s.
  EXPECT_EQ(DateTime::from_timestamp_nanos(1'999'999'999).truncate(DateTimePrecision::kSeconds),
            DateTime::from_timestamp_secs(1));
}

TEST(ByteCount, DecimalUnitsWithTwoDecimals) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  // 999'999 bytes stay in KB although two decimals round them to 1000.00, so the unit follows the
  // byte count, not the rounded text.
  const Case cases[] = {{0, "0 B"},
                        {999, "999 B"},
                        {1000, "1.00 KB"},
                        {1500, "1.50 KB"},
                        {999'999, "1000.00 KB"},
                        {1'000'000, "1.00 MB"},
                        {1'000'000'000'000'000, "1.00 PB"}};
  for (const Case& c : cases) EXPECT_EQ(ByteCount{c.bytes}.debug(), c.text);
}

}  // namespace
}  // namespace quarnel
