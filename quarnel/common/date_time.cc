// DateTime and its text. Pure; thread-safe.
#include "quarnel/common/date_time.h"

#include <chrono>

#include <fmt/format.h>

#include "src/util/error.h"

namespace quarnel {

// Converts calendar fields to a signed count of nanoseconds from the Unix epoch, and turns that
// count back into UTC text. Dates before 1970 are negative counts, so the rounding direction of
// each division matters. Invalid dates and results beyond 64 bits are rejected before a DateTime
// is built.
DateTime DateTime::from_utc(const CivilDateTime& civil) {
  using namespace std::chrono;
  const year_month_day date{year{civil.year}, month{civil.month}, day{civil.day}};
  VX_INVARIANT(date.ok(), "invalid calendar date");
  const std::int64_t days = sys_days(date).time_since_epoch().count();
  // Subtracting the offset gives UTC: 12:00 at +3600 seconds becomes 11:00.
  const std::int64_t seconds = days * 86400 + civil.hour * 3600 + civil.minute * 60 +
                               civil.second - civil.utc_offset_seconds;
  std::int64_t nanos = 0;
  // The addition runs only if the product fitted, so nanos is valid by then.
  const bool overflow = __builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &nanos) ||
                        __builtin_add_overflow(nanos, std::int64_t{civil.nanosecond}, &nanos);
  VX_INVARIANT(!overflow, "date time outside the representable range");
  return DateTime(nanos);
}

DateTime DateTime::truncate(DateTimePrecision precision) const {
  std::int64_t unit = 1;
  switch (precision) {
    case DateTimePrecision::kSeconds: unit = 1'000'000'000; break;
    case DateTimePrecision::kMilliseconds: unit = 1'000'000; break;
    case DateTimePrecision::kMicroseconds: unit = 1'000; break;
    case DateTimePrecision::kNanoseconds: unit = 1; break;
  }
  // Division rounds toward zero, so negative times move later: -1500 in microseconds gives -1000.
  return DateTime((timestamp_nanos_ / unit) * unit);
}

std::string DateTime::debug() const {
  using namespace std::chrono;
  // Floor division, so that the fraction is never negative.
  std::int64_t secs = timestamp_nanos_ / 1'000'000'000;
  std::int64_t frac = timestamp_nanos_ % 1'000'000'000;
  // For -1 ns, secs 0 and frac -1 become -1 and 999999999, which prints as
  // 1969-12-31T23:59:59.999999999Z.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  std::int64_t days = secs / 86400;
  std::int64_t in_day = secs % 86400;
  if (in_day < 0) {
    in_day += 86400;
    days -= 1;
  }
  const year_month_day date{sys_days{std::chrono::days{days}}};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()),
                                static_cast<unsigned>(date.day()), in_day / 3600,
                                (in_day / 60) % 60, in_day % 60);
  if (frac != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 becomes 005000000, then 005. A nonzero
    // fraction guarantees the trimming stops.
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

}  // namespace quarnel
