// The INI-like text of a configuration file: "[name]" begins a section, "key = value" sets a
// key in the section above it, and a line whose first non-blank byte is '#' is a comment.
// Lines end in LF or CR LF and may be of any length. A '#' after a value is part of the value
// (a password or a shell command may hold one), and the value is everything after the first
// '=' without its leading and trailing blanks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ravenpost {

struct TIniEntry {
    std::string Key;
    std::string Value;
    std::int32_t Line = 0;  // counted from 1
};

struct TIniSection {
    std::string Name;
    std::int32_t Line = 0;
    std::vector<TIniEntry> Entries;  // in the order of the text
};

struct TIniText {
    std::vector<TIniSection> Sections;  // in the order of the text
};

// Where the text stopped being readable and why (Line 0 and empty Reason when it did not).
struct TIniError {
    std::int32_t Line = 0;
    std::string Reason;
};

// Reads the whole text into out; false with error set at the first line that is not a
// section, a key, a comment or blank. Also refused: a key before any section, a section or
// a key within its section given twice (except the repeatable keys, which stand for lists),
// a NUL byte. Keys are [A-Za-z0-9._-]+ as written.
bool ParseIniText(std::string_view text, TIniText& out, TIniError& error,
                  const std::vector<std::string_view>& repeatable = {});

}  // namespace ravenpost
