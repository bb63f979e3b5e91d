#include "platform/date_format.h"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <ctime>
#include <iterator>

namespace ravenpost {

std::array<std::string, 7> ShortDayNames;
std::array<std::string, 12> ShortMonthNames;

namespace {

// The locale name that setlocale(LC_TIME, "") would pick: LC_ALL, LC_TIME, LANG, else "C".
std::string TimeLocaleName() {
    for (const char* variable : {"LC_ALL", "LC_TIME", "LANG"})
        if (const char* value = std::getenv(variable); value != nullptr && value[0] != '\0')
            return value;
    return "C";
}

}  // namespace

void LoadLocalNames() {
    // The C library's C.UTF-8 has the C locale's time names; naming C spares every start the
    // reading of the locale files.
    std::string localeName = TimeLocaleName();
    if (localeName == "C.UTF-8" || localeName == "C.utf8") localeName = "C";
    if (localeName == "C" || localeName == "POSIX") {
        // The C locale's names are fixed; no locale need be switched to read them.
        static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        std::copy(std::begin(kDays), std::end(kDays), ShortDayNames.begin());
        std::copy(std::begin(kMonths), std::end(kMonths), ShortMonthNames.begin());
        return;
    }
    // LC_TIME changes only for these lines. setlocale rather than a locale object of our own:
    // the C library's newlocale leaks the parsed LOCPATH on every call.
    const char* current = std::setlocale(LC_TIME, nullptr);
    const std::string previous = current != nullptr ? current : "C";
    if (std::setlocale(LC_TIME, localeName.c_str()) == nullptr) std::setlocale(LC_TIME, "C");
    auto name = [](const char* format, const std::tm& fields) {
        char text[128];
        return std::string(text, std::strftime(text, sizeof text, format, &fields));
    };
    for (int day = 0; day < 7; ++day) {
        std::tm fields{};
        fields.tm_wday = day;
        ShortDayNames[static_cast<std::size_t>(day)] = name("%a", fields);
    }
    for (int month = 0; month < 12; ++month) {
        std::tm fields{};
        fields.tm_mon = month;
        ShortMonthNames[static_cast<std::size_t>(month)] = name("%b", fields);
    }
    std::setlocale(LC_TIME, previous.c_str());
}

namespace {

// The platform reads the user's names at start, before main runs; this definition comes
// after the tables', so they exist by then.
[[maybe_unused]] const bool namesLoaded = (LoadLocalNames(), true);

bool IsLeapYear(std::int32_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

std::int32_t DaysInMonth(std::int32_t year, std::int32_t month) {
    static constexpr std::int32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

void CheckValue(const TDateTime& v) {
    const bool valid = v.Year >= 1 && v.Year <= 9999 && v.Month >= 1 && v.Month <= 12 &&
                       v.Day >= 1 && v.Day <= DaysInMonth(v.Year, v.Month) && v.Hour >= 0 &&
                       v.Hour <= 23 && v.Minute >= 0 && v.Minute <= 59 && v.Second >= 0 &&
                       v.Second <= 59 && v.Millisecond >= 0 && v.Millisecond <= 999;
    if (!valid) throw EConvertError("Invalid argument to date encode");
}

// As "%0*d" writes it (the sign counts toward the width).
void AppendNumber(std::string& out, std::int32_t value, int minDigits) {
    char text[16];
    const char* end = std::to_chars(text, text + sizeof text, value).ptr;
    const char* digits = value < 0 ? text + 1 : text;
    if (value < 0) out += '-';
    const long width = static_cast<long>(minDigits) - (end - text);
    if (width > 0) out.append(static_cast<std::size_t>(width), '0');
    out.append(digits, end);
}

bool IsElementLetter(char c) {
    return c == 'd' || c == 'm' || c == 'y' || c == 'h' || c == 'n' || c == 's';
}

}  // namespace

int DayOfWeek(std::int32_t year, std::int32_t month, std::int32_t day) {
    // Sakamoto's method: a year that starts in March puts the leap day at the end.
    static constexpr int kMonthShift[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    if (month < 3) year -= 1;
    return static_cast<int>(
        (year + year / 4 - year / 100 + year / 400 + kMonthShift[month - 1] + day) % 7);
}

std::string FormatDateTime(std::string_view pattern, const TDateTime& value) {
    CheckValue(value);
    std::string out;
    std::size_t i = 0;
    while (i < pattern.size()) {
        const char c = pattern[i];
        if (!IsElementLetter(c)) {
            out += c;
            ++i;
            continue;
        }
        std::size_t run = 1;
        while (i + run < pattern.size() && pattern[i + run] == c) ++run;
        const std::string_view element = pattern.substr(i, run);
        i += run;
        if (element == "d") {
            AppendNumber(out, value.Day, 1);
        } else if (element == "ddd") {
            out += ShortDayNames[static_cast<std::size_t>(
                DayOfWeek(value.Year, value.Month, value.Day))];
        } else if (element == "mmm") {
            out += ShortMonthNames[static_cast<std::size_t>(value.Month - 1)];  // months count from 1
        } else if (element == "yyyy") {
            AppendNumber(out, value.Year, 4);
        } else if (element == "hh") {
            AppendNumber(out, value.Hour, 2);
        } else if (element == "nn") {
            AppendNumber(out, value.Minute, 2);
        } else if (element == "ss") {
            AppendNumber(out, value.Second, 2);
        } else {
            throw EConvertError("Unsupported date-time format element \"" +
                                std::string(element) + "\"");
        }
    }
    return out;
}

}  // namespace ravenpost
