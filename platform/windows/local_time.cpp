// The local clock and the time zone of Windows.
#include "platform/local_time.h"

#include <windows.h>

#include <ctime>

namespace ravenpost {

namespace {

// Minutes from the start of 1601 (FILETIME's epoch) of a SYSTEMTIME; false when invalid.
bool Minutes(const SYSTEMTIME& time, long long& minutes) {
    FILETIME file{};
    if (!::SystemTimeToFileTime(&time, &file)) return false;
    ULARGE_INTEGER ticks{};
    // FILETIME keeps its 64-bit count in two 32-bit halves, joined here into one number.
    ticks.LowPart = file.dwLowDateTime;
    ticks.HighPart = file.dwHighDateTime;
    // A minute is 600,000,000 ticks of 100 ns; the division drops the seconds left over.
    minutes = static_cast<long long>(ticks.QuadPart / (10'000'000ULL * 60));
    return true;
}

}  // namespace

TDateTime GetLocalTime() {
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    TDateTime result;
    result.Year = now.wYear;
    result.Month = now.wMonth;
    result.Day = now.wDay;
    result.Hour = now.wHour;
    result.Minute = now.wMinute;
    result.Second = now.wSecond;
    result.Millisecond = now.wMilliseconds;
    return result;
}

TDateTime LocalTimeAt(std::time_t when) {
    std::tm fields{};
    TDateTime result;
    // A time that cannot be converted gives a default TDateTime. Millisecond keeps its default
    // either way, since time_t counts whole seconds here.
    if (::localtime_s(&fields, &when) != 0) return result;
    result.Year = fields.tm_year + 1900;
    result.Month = fields.tm_mon + 1;  // tm counts months from 0
    result.Day = fields.tm_mday;
    result.Hour = fields.tm_hour;
    result.Minute = fields.tm_min;
    // A leap second, 60, becomes 59.
    result.Second = fields.tm_sec > 59 ? 59 : fields.tm_sec;
    return result;
}

TimeZoneId GetTimeZoneInformation(TTimeZoneInformation& info) {
    TIME_ZONE_INFORMATION zone{};
    const DWORD id = ::GetTimeZoneInformation(&zone);
    // Cleared before the check, so a failure leaves default values in info and not the caller's
    // old ones.
    info = TTimeZoneInformation{};
    if (id == TIME_ZONE_ID_INVALID) return TimeZoneId::Unknown;
    info.Bias = zone.Bias;
    info.StandardBias = zone.StandardBias;
    info.DaylightBias = zone.DaylightBias;
    if (id == TIME_ZONE_ID_STANDARD) return TimeZoneId::Standard;
    if (id == TIME_ZONE_ID_DAYLIGHT) return TimeZoneId::Daylight;
    return TimeZoneId::Unknown;
}

TimeZoneId GetTimeZoneInformationAt(std::time_t when, TTimeZoneInformation& info) {
    info = TTimeZoneInformation{};
    // The moment as a UTC SYSTEMTIME: seconds since 1970 to 100 ns ticks since 1601.
    ULARGE_INTEGER ticks{};
    // For when = 0 this is 116,444,736,000,000,000. A negative time wraps as unsigned, and the sum
    // wraps back to the right count for moments since 1601.
    ticks.QuadPart = (static_cast<unsigned long long>(when) + 11'644'473'600ULL) * 10'000'000ULL;
    FILETIME file{ticks.LowPart, ticks.HighPart};
    SYSTEMTIME utc{}, local{};
    if (!::FileTimeToSystemTime(&file, &utc)) return TimeZoneId::Unknown;
    TIME_ZONE_INFORMATION zone{};
    // Asks for the rules of the moment's own year (in UTC), since a zone's daylight saving rules
    // can differ from year to year.
    if (!::GetTimeZoneInformationForYear(utc.wYear, nullptr, &zone)) return TimeZoneId::Unknown;
    info.Bias = zone.Bias;
    info.StandardBias = zone.StandardBias;
    info.DaylightBias = zone.DaylightBias;
    // A zone without daylight saving time names no day for its change.
    if (zone.DaylightDate.wMonth == 0) return TimeZoneId::Unknown;
    long long utcMinutes = 0, localMinutes = 0;
    if (!::SystemTimeToTzSpecificLocalTime(&zone, &utc, &local) || !Minutes(utc, utcMinutes) ||
        !Minutes(local, localMinutes))
        return TimeZoneId::Unknown;
    // Both times have the same seconds, so dropping them does not change the difference. With Bias
    // -60 and DaylightBias -60, 12:00 UTC is 14:00 local in summer: -120, the sum of the two, so
    // Daylight. In winter it is -60, so Standard.
    const long long bias = utcMinutes - localMinutes;
    // With equal biases the difference cannot tell the two apart, and the answer is Standard.
    return bias == zone.Bias + zone.DaylightBias && zone.DaylightBias != zone.StandardBias
               ? TimeZoneId::Daylight
               : TimeZoneId::Standard;
}

}  // namespace ravenpost
