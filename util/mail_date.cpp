/*
 * Formats a date for a mail header, independent of the local day and month names. The platform
 * formatter reads its names from shared tables, so FormatMailDate holds an EnglishNamesScope that
 * swaps English names in and puts the saved ones back on leaving. ZoneOffsetText then adds the
 * offset, which ZoneBiasMinutes works out from the system's current zone.
 */
#include "util/mail_date.h"

#include <array>
#include <charconv>
#include <cstdlib>

#include "platform/date_format.h"
#include "platform/local_time.h"

namespace ravenpost {

namespace {

constexpr std::array<const char*, 7> kEnglishDayNames = {"Sun", "Mon", "Tue", "Wed",
                                                          "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kEnglishMonthNames = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// One set of saved names serves the whole process, so swaps cannot be nested, and
// RestoreLocalNames before a first UseEnglishNames would fill the platform's tables with empty
// strings.
std::array<std::string, 7> savedDayNames;
std::array<std::string, 12> savedMonthNames;

// Puts the local names back however the formatting ends.
class EnglishNamesScope {
public:
    EnglishNamesScope() { UseEnglishNames(); }
    ~EnglishNamesScope() { RestoreLocalNames(); }
    EnglishNamesScope(const EnglishNamesScope&) = delete;
    EnglishNamesScope& operator=(const EnglishNamesScope&) = delete;
};

}  // namespace

std::string FormatMailDate(const TDateTime& value) {
    EnglishNamesScope english;
    std::string text = FormatDateTime("ddd, d mmm yyyy hh:nn:ss", value);
    text += ' ';
    text += ZoneOffsetText();
    return text;
}

std::string ZoneOffsetText() {
    const std::int32_t bias = ZoneBiasMinutes();
    // The sign is written separately, so the division works on the magnitude: -210 gives 3 and 30,
    // hence "-0330".
    const long magnitude = std::labs(static_cast<long>(bias));
    // As "%c%.2ld%.2ld" writes it: hours and minutes in at least two digits each.
    std::string text(1, bias < 0 ? '-' : '+');
    for (const long part : {magnitude / 60, magnitude % 60}) {
        char digits[24];
        char* end = std::to_chars(digits, digits + sizeof digits, part).ptr;
        if (end - digits < 2) text += '0';
        text.append(digits, end);
    }
    return text;
}

std::int32_t ZoneBiasMinutes() {
    TTimeZoneInformation zone;
    // The system counts bias as minutes to add to local time to reach UTC, hence the negation.
    // With Bias -60 and DaylightBias -60, daylight time gives 120, two hours east.
    switch (GetTimeZoneInformation(zone)) {
        case TimeZoneId::Standard:
            return -(zone.Bias + zone.StandardBias);
        case TimeZoneId::Daylight:
            return -(zone.Bias + zone.DaylightBias);
        case TimeZoneId::Unknown:
            // Neither season is in force, so the base bias applies without a seasonal correction.
            break;
    }
    return -zone.Bias;
}

void UseEnglishNames() {
    for (std::size_t i = 0; i < kEnglishDayNames.size(); ++i) {
        savedDayNames[i] = ShortDayNames[i];
        ShortDayNames[i] = kEnglishDayNames[i];
    }
    for (std::size_t i = 0; i < kEnglishMonthNames.size(); ++i) {
        savedMonthNames[i] = ShortMonthNames[i];
        ShortMonthNames[i] = kEnglishMonthNames[i];
    }
}

void RestoreLocalNames() {
    for (std::size_t i = 0; i < savedDayNames.size(); ++i) ShortDayNames[i] = savedDayNames[i];
    for (std::size_t i = 0; i < savedMonthNames.size(); ++i)
        ShortMonthNames[i] = savedMonthNames[i];
}

}  // namespace ravenpost
