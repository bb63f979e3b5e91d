#include "platform/local_time.h"

#include <time.h>

#include <optional>

namespace ravenpost {

namespace {

// localtime_r need not look at TZ again (glibc's does not); tzset, once per call of ours, makes
// a changed TZ take effect. Once, because with TZ unset each tzset checks /etc/localtime.
bool LocalFields(std::time_t when, std::tm& fields) {
    return ::localtime_r(&when, &fields) != nullptr;
}

std::int32_t OffsetMinutes(const std::tm& fields) {
    return static_cast<std::int32_t>(fields.tm_gmtoff / 60);
}

}  // namespace

TDateTime GetLocalTime() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    TDateTime result = LocalTimeAt(now.tv_sec);
    result.Millisecond = static_cast<std::int32_t>(now.tv_nsec / 1000000);
    return result;
}

TDateTime LocalTimeAt(std::time_t when) {
    std::tm fields{};
    TDateTime result;
    ::tzset();
    if (!LocalFields(when, fields)) return result;
    result.Year = fields.tm_year + 1900;
    result.Month = fields.tm_mon + 1;  // tm counts months from 0
    result.Day = fields.tm_mday;
    result.Hour = fields.tm_hour;
    result.Minute = fields.tm_min;
    // A leap second (60) is shown as the last second of the minute.
    result.Second = fields.tm_sec > 59 ? 59 : fields.tm_sec;
    return result;
}

TimeZoneId GetTimeZoneInformation(TTimeZoneInformation& info) {
    return GetTimeZoneInformationAt(std::time(nullptr), info);
}

TimeZoneId GetTimeZoneInformationAt(std::time_t when, TTimeZoneInformation& info) {
    info = TTimeZoneInformation{};
    ::tzset();
    std::tm current{};
    if (!LocalFields(when, current)) return TimeZoneId::Unknown;

    // The C library only tells the offset in force at a moment, so sample the moment's year
    // (every 14 days, beginning before its first day) for the offset the moment does not show:
    // the standard one on daylight time, the daylight one on standard time. A zone whose rules
    // know no daylight time (UTC, for one) has none to look for.
    std::optional<std::int32_t> standard, daylight;
    const bool wantDaylight = current.tm_isdst == 0;
    const bool search = current.tm_isdst > 0 || (wantDaylight && ::daylight != 0);
    constexpr std::time_t kDay = 24 * 60 * 60;
    const std::time_t yearStart = when - static_cast<std::time_t>(current.tm_yday + 1) * kDay;
    for (std::time_t t = yearStart; search && t <= yearStart + 368 * kDay; t += 14 * kDay) {
        std::tm sample{};
        if (!LocalFields(t, sample) || sample.tm_year != current.tm_year) continue;
        if (wantDaylight && sample.tm_isdst > 0) {
            daylight = OffsetMinutes(sample);
            break;
        }
        if (!wantDaylight && sample.tm_isdst == 0) {
            standard = OffsetMinutes(sample);
            break;
        }
    }

    const std::int32_t now = OffsetMinutes(current);
    if (current.tm_isdst > 0) {
        // A zone on daylight time all year has no standard offset to tell it from.
        const std::int32_t base = standard.value_or(now);
        info.Bias = -base;
        info.DaylightBias = -(now - base);
        return TimeZoneId::Daylight;
    }
    info.Bias = -now;
    if (current.tm_isdst < 0 || !daylight) return TimeZoneId::Unknown;
    info.DaylightBias = -(*daylight - now);
    return TimeZoneId::Standard;
}

}  // namespace ravenpost
