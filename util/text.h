// Small helpers on byte strings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ravenpost {

// The value without its leading and trailing bytes of codes 0 to 32.
std::string TrimBlanks(std::string_view value);

// The text before the first delimiter (all of the value when there is none), trimmed.
std::string TextBefore(std::string_view value, std::string_view delimiter);
// The text after the first delimiter (all of the value when there is none), trimmed.
std::string TextAfter(std::string_view value, std::string_view delimiter);

// A decimal number with an optional sign; the fallback for anything else, for empty text and
// for a value outside the 32-bit signed range.
std::int32_t StrToIntDef(std::string_view text, std::int32_t fallback);

// The line breaks (CR or LF) of a text, found in order: each byte is searched once for a CR
// and once for an LF however the text is walked, so a text with many of one and none of the
// other costs no more than any other.
class TLineBreaks {
public:
    explicit TLineBreaks(std::string_view text) : text_(text) {}
    // The position of the first CR or LF at or after from; npos when there is none. from may
    // not go back from one call to the next.
    std::size_t Next(std::size_t from);

private:
    std::string_view text_;
    // The next CR and LF at or after the last from (npos: none), valid once searched.
    std::size_t cr_ = 0, lf_ = 0;
    bool searched_ = false;
};

// ASCII a to z turned to upper case; every other byte as it is.
std::string UpperAscii(std::string_view text);
// ASCII A to Z turned to lower case; every other byte as it is.
std::string LowerAscii(std::string_view text);
// The decimal digits of value in groups of three, for a person: 342729 gives "342,729".
std::string GroupedDigits(std::int64_t value);

// The most bytes of outside text (a value, a key, a name) that a line for a person quotes.
inline constexpr std::size_t kMaxQuoted = 200;
// The text as a line for a person shows it: whole up to kMaxQuoted bytes; longer, its first
// bytes up to there (no UTF-8 character cut), "..." and the whole length: "abc... (1,000,000
// bytes)".
std::string Clipped(std::string_view text);
// Clipped text between double quotes: "\"abc...\" (1,000,000 bytes)" when it is long.
std::string Quoted(std::string_view text);

}  // namespace ravenpost
