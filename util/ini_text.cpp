/*
 * Parses configuration text in one pass, line by line, into sections with their entries.
 * ParseIniText trims each line and takes it as blank, comment, section heading or key, in that
 * order; a key goes to the section begun last. Two tables remember the line on which each section
 * name, and each key of the current section, first appeared, so that a repetition can be reported
 * with both lines. The first bad line ends the parse through Fail, and out then keeps what was
 * read before it.
 */
#include "util/ini_text.h"

#include <algorithm>
#include <unordered_map>

#include "util/text.h"

namespace ravenpost {

namespace {

bool IsKeyByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '.';
}

// Returns false in every case, so that a caller can record the error and leave in a single return
// statement.
bool Fail(TIniError& error, std::int32_t line, std::string reason) {
    error.Line = line;
    error.Reason = std::move(reason);
    return false;
}

}  // namespace

bool ParseIniText(std::string_view text, TIniText& out, TIniError& error,
                  const std::vector<std::string_view>& repeatable) {
    out = TIniText{};
    error = TIniError{};
    // An editor on another system may have put a byte order mark in front.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    // The line of each name seen, so that a name given again is found without a scan of
    // all before it: a file of many sections stays linear.
    using TLines = std::unordered_map<std::string, std::int32_t>;
    // sectionLines lasts for the whole text, keyLines for one section only, so the same key may
    // stand in two sections.
    TLines sectionLines, keyLines;
    std::int32_t number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t end = text.find('\n');
        std::string_view raw = text.substr(0, end);
        // The line feed is consumed with its line, so one at the very end of the text starts no
        // further line. raw still points into the caller's text and stays valid.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (raw.ends_with('\r')) raw.remove_suffix(1);
        if (raw.find('\0') != std::string_view::npos)
            return Fail(error, number, "the line holds a NUL byte");
        const std::string line = TrimBlanks(raw);
        if (line.empty() || line.front() == '#') continue;

        if (line.front() == '[') {
            // A lone "[" fails here too, as its last byte is also its first; the size - 2 below
            // therefore cannot wrap around.
            if (line.back() != ']')
                return Fail(error, number, "a section name must end with ']'");
            const std::string name = TrimBlanks(std::string_view(line).substr(1, line.size() - 2));
            if (name.empty()) return Fail(error, number, "the section name is empty");
            if (name.find_first_of("[]") != std::string::npos)
                return Fail(error, number, "a section name cannot hold '[' or ']'");
            const auto [seen, isNew] = sectionLines.try_emplace(name, number);
            if (!isNew)
                return Fail(error, number, "section [" + name + "] already began on line " +
                                               std::to_string(seen->second));
            out.Sections.push_back({name, number, {}});
            // A fresh table: clear() would keep, and wipe each time, a big section's buckets.
            keyLines = TLines();
            continue;
        }

        // The first '=' divides the line, so "a = b=c" gives key "a" and value "b=c".
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos)
            return Fail(error, number, "expected \"[name]\", \"key = value\" or a # comment");
        const std::string key = TrimBlanks(std::string_view(line).substr(0, equals));
        if (key.empty()) return Fail(error, number, "no key before '='");
        for (const char c : key)
            if (!IsKeyByte(c))
                return Fail(error, number, Quoted(key) + " is not a key: letters, digits, "
                                           "'-', '_' and '.' only");
        if (out.Sections.empty())
            return Fail(error, number, "key " + Quoted(key) + " comes before any [section]");
        TIniSection& section = out.Sections.back();
        // For a repeatable key try_emplace leaves the first line in place and the entry is still
        // appended, so its values keep the order of the text.
        const auto [seen, isNew] = keyLines.try_emplace(key, number);
        if (!isNew && std::find(repeatable.begin(), repeatable.end(), key) == repeatable.end())
            return Fail(error, number, "key " + Quoted(key) + " was already set on line " +
                                           std::to_string(seen->second));
        section.Entries.push_back(
            {key, TrimBlanks(std::string_view(line).substr(equals + 1)), number});
    }
    return true;
}

}  // namespace ravenpost
