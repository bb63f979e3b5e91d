// The local clock and the time zone, from the C library; TZ is honoured (re-read on each call).
#pragma once

#include <cstdint>
#include <ctime>

#include "platform/date_time.h"

namespace ravenpost {

// The local wall-clock date and time now, to the millisecond.
TDateTime GetLocalTime();

// The local wall-clock date and time at a moment given in seconds since 1970 (UTC).
TDateTime LocalTimeAt(std::time_t when);

// The zone's offsets in minutes, with UTC = local time + bias.
struct TTimeZoneInformation {
    std::int32_t Bias = 0;          // of standard time
    std::int32_t StandardBias = 0;  // added to Bias while standard time is in force
    std::int32_t DaylightBias = 0;  // added to Bias while daylight saving time is in force
};

// What is in force now. Unknown: the zone has no daylight saving time this year (or the
// C library cannot tell).
enum class TimeZoneId : int { Unknown = 0, Standard = 1, Daylight = 2 };

// The zone as it stands now.
TimeZoneId GetTimeZoneInformation(TTimeZoneInformation& info);
// The zone as it stands at the given moment, with the standard and daylight offsets of that
// moment's year.
TimeZoneId GetTimeZoneInformationAt(std::time_t when, TTimeZoneInformation& info);

}  // namespace ravenpost
