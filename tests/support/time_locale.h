// A locale of the tests' own with German short day and month names, compiled with the C
// library's localedef into a temporary directory, for code that reads names from LC_TIME.
// Use: LOCPATH=Dir(), LC_ALL=kName.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace ravenpost::test {

class GermanTimeLocale {
public:
    static constexpr char kName[] = "xx_RAVENPOST";

    GermanTimeLocale() {
        char pattern[] = "/tmp/ravenpost-locale-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return;
        dir_ = pattern;
        const std::string source = dir_ + "/source";
        std::ofstream(source) << "LC_TIME\n"
                                 "abday \"So\";\"Mo\";\"Di\";\"Mi\";\"Do\";\"Fr\";\"Sa\"\n"
                                 "day \"Sonntag\";\"Montag\";\"Dienstag\";\"Mittwoch\";"
                                 "\"Donnerstag\";\"Freitag\";\"Samstag\"\n"
                                 "abmon \"Jan\";\"Feb\";\"Mrz\";\"Apr\";\"Mai\";\"Jun\";\"Jul\";"
                                 "\"Aug\";\"Sep\";\"Okt\";\"Nov\";\"Dez\"\n"
                                 "mon \"Januar\";\"Februar\";\"Maerz\";\"April\";\"Mai\";\"Juni\";"
                                 "\"Juli\";\"August\";\"September\";\"Oktober\";\"November\";"
                                 "\"Dezember\"\n"
                                 "d_t_fmt \"%a %d %b %Y %T\"\nd_fmt \"%d.%m.%Y\"\nt_fmt \"%T\"\n"
                                 "am_pm \"\";\"\"\nt_fmt_ampm \"\"\nEND LC_TIME\n";
        // -c: the other categories are missing on purpose, which localedef only warns about.
        const std::string command = "localedef -c -i '" + source + "' '" + dir_ + "/" + kName +
                                    "' >/dev/null 2>&1";
        [[maybe_unused]] const int status = std::system(command.c_str());
        std::error_code ignored;
        ready_ = std::filesystem::exists(dir_ + "/" + kName + "/LC_TIME", ignored);
    }
    ~GermanTimeLocale() {
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    GermanTimeLocale(const GermanTimeLocale&) = delete;
    GermanTimeLocale& operator=(const GermanTimeLocale&) = delete;

    // False when localedef is missing or failed.
    bool Ready() const { return ready_; }
    const std::string& Dir() const { return dir_; }

private:
    std::string dir_;
    bool ready_ = false;
};

}  // namespace ravenpost::test
