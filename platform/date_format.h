// The date-time formatter and its process-wide short day and month names.
//
// The name tables are filled from the user's LC_TIME locale when the program starts. They are
// shared by the whole process without a lock: no thread may format while another changes them.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "platform/date_time.h"
#include "platform/exception.h"

namespace ravenpost {

// Short day names, Sunday first.
extern std::array<std::string, 7> ShortDayNames;
// Short month names, January first.
extern std::array<std::string, 12> ShortMonthNames;

// Fills both tables from the locale that LC_ALL, LC_TIME and LANG name (the C locale's names
// when none is set or the named one is not installed). Switches the process's LC_TIME for the
// call and puts it back: no other thread may use the locale meanwhile.
void LoadLocalNames();

// A date-time value that names no real date or time of day.
class EConvertError : public Exception {
public:
    using Exception::Exception;
    const char* ClassName() const override { return "EConvertError"; }
};

// Formats the value by the pattern. Elements:
//   d     day of the month without a leading zero      ddd   ShortDayNames of its weekday
//   mmm   ShortMonthNames of its month                 yyyy  the year in (at least) four digits
//   hh    hour 00 to 23     nn  minutes 00 to 59       ss    seconds 00 to 59 (fraction dropped)
// Any other character stands for itself. Raises EConvertError for a value outside the
// calendar (month 13, 31 April, hour 24, ...) and for a run of d, m, y, h, n or s that is
// none of the elements.
std::string FormatDateTime(std::string_view pattern, const TDateTime& value);

// 0 for Sunday to 6 for Saturday, by the proleptic Gregorian calendar.
int DayOfWeek(std::int32_t year, std::int32_t month, std::int32_t day);

}  // namespace ravenpost
