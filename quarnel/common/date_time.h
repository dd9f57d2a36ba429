// DateTime: an instant as i64 nanoseconds since 1970-01-01T00:00:00Z, and the precision to
// which dates are truncated elsewhere. Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace quarnel {

enum class DateTimePrecision : std::uint8_t {
  kSeconds = 0,
  kMilliseconds = 1,
  kMicroseconds = 2,
  kNanoseconds = 3,
};

// A calendar date-time with its offset from UTC in seconds (east positive).
struct CivilDateTime {
  int year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  std::uint32_t nanosecond = 0;
  std::int32_t utc_offset_seconds = 0;
};

class DateTime {
 public:
  constexpr DateTime() = default;

  static constexpr DateTime from_timestamp_nanos(std::int64_t nanos) { return DateTime(nanos); }
  static constexpr DateTime from_timestamp_micros(std::int64_t micros) {
    return DateTime(micros * 1000);
  }
  static constexpr DateTime from_timestamp_millis(std::int64_t millis) {
    return DateTime(millis * 1'000'000);
  }
  static constexpr DateTime from_timestamp_secs(std::int64_t secs) {
    return DateTime(secs * 1'000'000'000);
  }
  // The instant of a calendar date-time (its offset subtracted). An instant outside the i64
  // nanosecond range (1677-09-21 to 2262-04-11) throws InvariantViolation.
  static DateTime from_utc(const CivilDateTime& civil);

  constexpr std::int64_t into_timestamp_nanos() const { return timestamp_nanos_; }
  // Rounds toward zero to the precision.
  DateTime truncate(DateTimePrecision precision) const;

  // RFC 3339 in UTC: 1970-01-01T00:00:01.5Z (fraction without trailing zeros, none when 0).
  std::string debug() const;

  friend constexpr auto operator<=>(DateTime, DateTime) = default;

 private:
  constexpr explicit DateTime(std::int64_t nanos) : timestamp_nanos_(nanos) {}

  std::int64_t timestamp_nanos_ = 0;
};

}  // namespace quarnel
