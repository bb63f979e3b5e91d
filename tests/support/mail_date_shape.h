// Whether a text has the shape of a mail date as the program writes it:
// "Tue, 5 Mar 2024 09:07:03 +0100" (English names, a one- or two-digit day, a numeric zone).
#pragma once

#include <string>
#include <string_view>

namespace ravenpost::test {

inline bool IsMailDate(std::string_view text) {
    auto digits = [&text](std::size_t n) {
        if (text.size() < n) return false;
        for (std::size_t i = 0; i < n; ++i)
            if (text[i] < '0' || text[i] > '9') return false;
        text.remove_prefix(n);
        return true;
    };
    auto literal = [&text](std::string_view s) {
        if (!text.starts_with(s)) return false;
        text.remove_prefix(s.size());
        return true;
    };
    auto oneOf = [&text](std::string_view names) {  // names of three letters, one after another
        for (std::size_t i = 0; i + 3 <= names.size(); i += 3)
            if (text.starts_with(names.substr(i, 3))) {
                text.remove_prefix(3);
                return true;
            }
        return false;
    };
    if (!oneOf("SunMonTueWedThuFriSat") || !literal(", ")) return false;
    if (text.empty() || text[0] == '0' || !digits(1)) return false;
    digits(1);  // the day's second digit, when it has one
    return literal(" ") && oneOf("JanFebMarAprMayJunJulAugSepOctNovDec") && literal(" ") &&
           digits(4) && literal(" ") && digits(2) && literal(":") && digits(2) && literal(":") &&
           digits(2) && literal(" ") && (literal("+") || literal("-")) && digits(4) &&
           text.empty();
}

}  // namespace ravenpost::test
