// RFC 3339 parsing. Pure; thread-safe.
#include "quarnel/common/rfc3339.h"

#include <chrono>
#include <cstdint>

namespace quarnel {

namespace {

// Reads exactly `count` ASCII digits at `pos`, advancing past them.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  // The subtraction can't wrap, because pos moves only past characters already found to exist and
  // so stays at or below text.size().
  if (text.size() - pos < count) return false;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  // Reached only when all the characters were digits, so a failed read changes neither pos nor
  // out.
  pos += count;
  out = value;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::optional<DateTime> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!read_digits(text, pos, 4, year) || !expect(text, pos, '-') ||
      !read_digits(text, pos, 2, month) || !expect(text, pos, '-') ||
      !read_digits(text, pos, 2, day)) {
    return std::nullopt;
  }
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't')) return std::nullopt;
  ++pos;
  if (!read_digits(text, pos, 2, hour) || !expect(text, pos, ':') ||
      !read_digits(text, pos, 2, minute) || !expect(text, pos, ':') ||
      !read_digits(text, pos, 2, second)) {
    return std::nullopt;
  }
  // The digit reader admits 00 to 99, so ranges are checked here; 24:00:00 and a leap second
  // written as 60 are both refused.
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;

  std::int64_t nanos_of_second = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Later digits are consumed but not added, which keeps the value at or below 999,999,999
      // however long the fraction is.
      if (digits < 9) nanos_of_second = nanos_of_second * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" has one digit, so 5 is multiplied by ten
    // eight times and gives 500,000,000.
    for (std::size_t i = digits; i < 9; ++i) nanos_of_second *= 10;
  }

  std::int64_t offset_seconds = 0;
  if (pos >= text.size()) return std::nullopt;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    const bool negative = text[pos] == '-';
    ++pos;
    int offset_hours = 0, offset_minutes = 0;
    if (!read_digits(text, pos, 2, offset_hours) || !expect(text, pos, ':') ||
        !read_digits(text, pos, 2, offset_minutes)) {
      return std::nullopt;
    }
    if (offset_hours > 23 || offset_minutes > 59) return std::nullopt;
    // The offset is how far local time is ahead of UTC, so it's subtracted later: 14:30 at +02:00
    // gives 7200 seconds and becomes 12:30 UTC.
    offset_seconds = (offset_hours * 3600 + offset_minutes * 60) * (negative ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  using namespace std::chrono;
  const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  // Refuses month 0, month 13 or February 30 before the conversion to days, which needs a valid
  // date for a meaningful result.
  if (!date.ok()) return std::nullopt;
  const std::int64_t days = sys_days(date).time_since_epoch().count();
  // At most about 3.2e11 seconds in magnitude: no overflow before the nanosecond product.
  std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
  // Before the epoch the product alone can leave the range while the sum does not (the
  // earliest instant has a fraction): carry one second into the fraction first.
  if (seconds < 0 && nanos_of_second > 0) {
    // For the earliest instant, -9223372037 s and 145224192 ns become -9223372036 s and -854775808
    // ns, whose product and sum both fit.
    seconds += 1;
    nanos_of_second -= 1'000'000'000;
  }
  std::int64_t nanos = 0;
  // Well-formed dates too far from 1970 for 64-bit nanoseconds, such as those in year 9999, end
  // here.
  if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &nanos) ||
      __builtin_add_overflow(nanos, nanos_of_second, &nanos)) {
    return std::nullopt;
  }
  return DateTime::from_timestamp_nanos(nanos);
}

}  // namespace quarnel
