// The mail date, the zone offset through TZ, the formatter and its name tables.
#include "util/mail_date.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "platform/date_format.h"
#include "platform/local_time.h"
#include "tests/support/mail_date_shape.h"
#include "tests/support/time_locale.h"

namespace ravenpost {
namespace {

// Sets TZ for one test and puts the previous zone back; keeps the name tables as they were.
class ZoneFixture : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* tz = ::getenv("TZ")) savedTz_ = tz;
        savedDays_ = ShortDayNames;
        savedMonths_ = ShortMonthNames;
    }
    void TearDown() override {
        if (savedTz_)
            ::setenv("TZ", savedTz_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
        ShortDayNames = savedDays_;
        ShortMonthNames = savedMonths_;
    }
    static void UseZone(const char* tz) {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }

private:
    std::optional<std::string> savedTz_;
    std::array<std::string, 7> savedDays_;
    std::array<std::string, 12> savedMonths_;
};

const std::array<std::string, 7> kGermanDays = {"So", "Mo", "Di", "Mi", "Do", "Fr", "Sa"};
const std::array<std::string, 12> kGermanMonths = {"Jan", "Feb", "Mrz", "Apr", "Mai", "Jun",
                                                   "Jul", "Aug", "Sep", "Okt", "Nov", "Dez"};

TDateTime At(int year, int month, int day, int hour, int minute, int second, int ms = 0) {
    return TDateTime{year, month, day, hour, minute, second, ms};
}

using ZoneOffset = ZoneFixture;

// POSIX zone strings, so no time zone database is needed; none has daylight saving time.
TEST_F(ZoneOffset, SignAndFourDigitsThroughTz) {
    struct Case {
        const char* tz;
        std::int32_t minutes;
        const char* text;
    };
    const Case cases[] = {
        {"UTC0", 0, "+0000"},          {"<-0330>3:30", -210, "-0330"},
        {"<+0545>-5:45", 345, "+0545"}, {"<+01>-1", 60, "+0100"},
        {"<-05>5", -300, "-0500"},      {"<+1245>-12:45", 765, "+1245"},
        {"<-00>0:30", -30, "-0030"},  // under an hour west still shows the minus
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tz);
        UseZone(c.tz);
        EXPECT_EQ(ZoneBiasMinutes(), c.minutes);
        EXPECT_EQ(ZoneOffsetText(), c.text);
    }
}

// The zone's standard and daylight offsets, at moments on either side of the change, in a
// northern and a southern zone; the bias in force is the C library's offset at that moment.
TEST_F(ZoneOffset, StandardAndDaylightBiasAtAMoment) {
    struct Case {
        const char* tz;
        std::time_t when;
        TimeZoneId id;
        std::int32_t bias, daylightBias;
    };
    constexpr std::time_t kJanuary2024 = 1705320000;  // 2024-01-15 12:00 UTC
    constexpr std::time_t kJuly2024 = 1719835200;     // 2024-07-01 12:00 UTC
    const Case cases[] = {
        {"CET-1CEST,M3.5.0,M10.5.0/3", kJanuary2024, TimeZoneId::Standard, -60, -60},
        {"CET-1CEST,M3.5.0,M10.5.0/3", kJuly2024, TimeZoneId::Daylight, -60, -60},
        {"<+10>-10<+11>,M10.1.0,M4.1.0/3", kJanuary2024, TimeZoneId::Daylight, -600, -60},
        {"<+10>-10<+11>,M10.1.0,M4.1.0/3", kJuly2024, TimeZoneId::Standard, -600, -60},
        {"<-0330>3:30", kJuly2024, TimeZoneId::Unknown, 210, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " at " + std::to_string(c.when));
        UseZone(c.tz);
        TTimeZoneInformation info;
        EXPECT_EQ(GetTimeZoneInformationAt(c.when, info), c.id);
        EXPECT_EQ(info.Bias, c.bias);
        EXPECT_EQ(info.StandardBias, 0);
        EXPECT_EQ(info.DaylightBias, c.daylightBias);

        std::tm fields{};
        ::localtime_r(&c.when, &fields);
        const std::int32_t extra = c.id == TimeZoneId::Daylight ? info.DaylightBias : 0;
        EXPECT_EQ(-(info.Bias + extra), fields.tm_gmtoff / 60);
    }
}

TEST_F(ZoneOffset, LocalTimeFollowsTz) {
    UseZone("<+0545>-5:45");
    // Compare with UTC shifted by hand; retry when a second boundary falls in between.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The precise clock, as GetLocalTime reads it: time() may lag it by a tick.
        auto now = [] {
            return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        };
        const std::time_t before = now();
        const TDateTime local = GetLocalTime();
        if (now() != before) continue;
        const std::time_t shifted = before + 345 * 60;
        std::tm expected{};
        ::gmtime_r(&shifted, &expected);
        EXPECT_EQ(local.Year, expected.tm_year + 1900);
        EXPECT_EQ(local.Month, expected.tm_mon + 1);
        EXPECT_EQ(local.Day, expected.tm_mday);
        EXPECT_EQ(local.Hour, expected.tm_hour);
        EXPECT_EQ(local.Minute, expected.tm_min);
        EXPECT_EQ(local.Second, expected.tm_sec);
        return;
    }
    FAIL() << "the clock kept crossing second boundaries";
}

using MailDate = ZoneFixture;

TEST_F(MailDate, PatternElements) {
    UseZone("UTC0");
    struct Case {
        TDateTime value;
        const char* text;
    };
    const Case cases[] = {
        {At(2024, 3, 5, 9, 7, 3), "Tue, 5 Mar 2024 09:07:03 +0000"},  // one-digit day
        {At(2024, 3, 9, 0, 0, 0), "Sat, 9 Mar 2024 00:00:00 +0000"},
        {At(2023, 12, 31, 23, 59, 59, 999), "Sun, 31 Dec 2023 23:59:59 +0000"},  // ms dropped
        {At(2000, 2, 29, 12, 30, 5), "Tue, 29 Feb 2000 12:30:05 +0000"},         // leap day
        {At(2026, 1, 1, 1, 1, 1), "Thu, 1 Jan 2026 01:01:01 +0000"},
        {At(987, 6, 15, 10, 0, 0), "Fri, 15 Jun 0987 10:00:00 +0000"},  // four-digit year
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatMailDate(c.value), c.text);
        EXPECT_TRUE(test::IsMailDate(c.text));  // the shape the other tests look for
    }
    for (const char* wrong : {"Tue, 05 Mar 2024 09:07:03 +0000", "Di, 5 Mar 2024 09:07:03 +0000",
                              "Tue, 5 Mar 2024 9:07:03 +0000", "Tue, 5 Mar 2024 09:07:03 0000",
                              "Tue, 5 Mar 2024 09:07:03 +0000 "})
        EXPECT_FALSE(test::IsMailDate(wrong)) << wrong;
}

TEST_F(MailDate, ZoneIsTheOneInForceNow) {
    UseZone("<-0330>3:30");
    EXPECT_EQ(FormatMailDate(At(2024, 7, 1, 8, 0, 0)), "Mon, 1 Jul 2024 08:00:00 -0330");
}

// Under regional settings with other names the date is still English, and the local names
// are back in the tables afterwards, also when the formatter raises.
TEST_F(MailDate, EnglishNamesUnderOtherTablesThenLocalAgain) {
    UseZone("<+01>-1");
    ShortDayNames = kGermanDays;
    ShortMonthNames = kGermanMonths;
    // The formatter itself takes the tables' names.
    EXPECT_EQ(FormatDateTime("ddd, d mmm yyyy", At(2024, 3, 5, 0, 0, 0)), "Di, 5 Mrz 2024");

    EXPECT_EQ(FormatMailDate(At(2024, 3, 5, 9, 7, 3)), "Tue, 5 Mar 2024 09:07:03 +0100");
    EXPECT_EQ(ShortDayNames, kGermanDays);
    EXPECT_EQ(ShortMonthNames, kGermanMonths);

    EXPECT_THROW(FormatMailDate(At(2024, 13, 1, 0, 0, 0)), EConvertError);
    EXPECT_EQ(ShortDayNames, kGermanDays);
    EXPECT_EQ(ShortMonthNames, kGermanMonths);
}

TEST_F(MailDate, ValuesOutsideTheCalendarRaise) {
    const TDateTime invalid[] = {
        At(2024, 0, 1, 0, 0, 0),  At(2024, 13, 1, 0, 0, 0), At(2024, 4, 31, 0, 0, 0),
        At(2023, 2, 29, 0, 0, 0), At(2024, 1, 0, 0, 0, 0),  At(2024, 1, 1, 24, 0, 0),
        At(2024, 1, 1, 0, 60, 0), At(2024, 1, 1, 0, 0, 60), At(2024, 1, 1, -1, 0, 0),
        At(0, 1, 1, 0, 0, 0),
    };
    for (const TDateTime& v : invalid) {
        SCOPED_TRACE(std::to_string(v.Year) + "-" + std::to_string(v.Month) + "-" +
                     std::to_string(v.Day) + " " + std::to_string(v.Hour) + ":" +
                     std::to_string(v.Minute) + ":" + std::to_string(v.Second));
        EXPECT_THROW(FormatDateTime("d", v), EConvertError);
    }
}

TEST_F(MailDate, UnknownPatternElementRaises) {
    EXPECT_THROW(FormatDateTime("dd", At(2024, 1, 1, 0, 0, 0)), EConvertError);
    EXPECT_EQ(FormatDateTime("[d] x", At(2024, 1, 1, 0, 0, 0)), "[1] x");
}

// Sets environment variables for one scope and puts the previous values back.
class ScopedEnv {
public:
    void Set(const char* name, const std::string& value) {
        if (!saved_.count(name)) {
            const char* old = ::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

const std::array<std::string, 7> kEnglishDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const std::array<std::string, 12> kEnglishMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The tables are filled from the locale that LC_ALL names: the C locale's names (the same in
// C.UTF-8, and again when the named locale is not installed), or the locale's own.
TEST_F(MailDate, LocalNamesFromTheCLocale) {
    for (const char* locale : {"C", "POSIX", "C.UTF-8", "xx_NOWHERE.UTF-8"}) {
        SCOPED_TRACE(locale);
        ScopedEnv env;
        env.Set("LC_ALL", locale);
        ShortDayNames = kGermanDays;
        ShortMonthNames = kGermanMonths;
        LoadLocalNames();
        EXPECT_EQ(ShortDayNames, kEnglishDays);
        EXPECT_EQ(ShortMonthNames, kEnglishMonths);
    }
}

TEST_F(MailDate, LocalNamesFromAnotherLocale) {
    test::GermanTimeLocale german;
    if (!german.Ready()) GTEST_SKIP() << "localedef could not build a test locale";
    ScopedEnv env;
    env.Set("LOCPATH", german.Dir());
    env.Set("LC_ALL", test::GermanTimeLocale::kName);
    LoadLocalNames();
    EXPECT_EQ(ShortDayNames, kGermanDays);
    EXPECT_EQ(ShortMonthNames[2], "Mrz");
    EXPECT_EQ(ShortMonthNames[11], "Dez");
}

}  // namespace
}  // namespace ravenpost
