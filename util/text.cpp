/*
 * Trims, splits, parses and shortens byte strings, returning new strings that do not depend on the
 * input's lifetime. TLineBreaks is the one piece with state: it holds a view of its text, which
 * must outlive it, and the break positions it found last. Clipped and Quoted share one limit and
 * one length note, and cut through Utf8PrefixLength.
 */
#include "util/text.h"

#include "util/utf8.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace ravenpost {

std::string TrimBlanks(std::string_view value) {
    // Unsigned, or bytes from 0x80 up could compare as negative and UTF-8 text would lose its
    // ends.
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
    std::size_t begin = 0, end = value.size();
    while (begin < end && blank(value[begin])) ++begin;
    while (end > begin && blank(value[end - 1])) --end;
    return std::string(value.substr(begin, end - begin));
}

std::string TextBefore(std::string_view value, std::string_view delimiter) {
    const std::size_t pos = value.find(delimiter);
    return TrimBlanks(pos == std::string_view::npos ? value : value.substr(0, pos));
}

std::string TextAfter(std::string_view value, std::string_view delimiter) {
    const std::size_t pos = value.find(delimiter);
    return TrimBlanks(pos == std::string_view::npos ? value : value.substr(pos + delimiter.size()));
}

std::int32_t StrToIntDef(std::string_view text, std::int32_t fallback) {
    // from_chars takes a minus sign only; a plus is ours to take, and only one sign in all.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return fallback;
    }
    std::int32_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
    // The whole text must be used up: "12a" stops early and " 5" never starts, as from_chars skips
    // no blanks.
    if (text.empty() || ec != std::errc() || ptr != end) return fallback;
    return value;
}

std::size_t TLineBreaks::Next(std::size_t from) {
    // memchr is the fastest search the C library has; each search is kept until passed.
    auto find = [this](char c, std::size_t at) {
        if (at >= text_.size()) return std::string_view::npos;
        const void* found = std::memchr(text_.data() + at, c, text_.size() - at);
        return found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) -
                                                           text_.data())
                                : std::string_view::npos;
    };
    // A position still ahead is reused, and npos stays final because from only grows. In
    // "a\nb\r\n", Next(0) gives 1 with the CR at 3 remembered; Next(2) searches for an LF only and
    // returns 3. A CR LF pair counts as two breaks, so a caller wanting one must step past both.
    if (!searched_ || (cr_ != std::string_view::npos && cr_ < from)) cr_ = find('\r', from);
    if (!searched_ || (lf_ != std::string_view::npos && lf_ < from)) lf_ = find('\n', from);
    searched_ = true;
    // npos is the largest size_t, so a break that was found wins over one that was not.
    return std::min(cr_, lf_);
}

std::string UpperAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string LowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string GroupedDigits(std::int64_t value) {
    std::string digits = std::to_string(value);
    const std::size_t first = digits.front() == '-' ? 1 : 0;
    // Works from the right, so earlier inserts do not shift later ones. Counting from first keeps
    // a comma from following the minus sign: "-342729" becomes "-342,729".
    for (std::size_t at = digits.size(); at > first + 3; at -= 3) digits.insert(at - 3, 1, ',');
    return digits;
}

namespace {

std::string LengthNote(std::size_t size) {
    return " (" + GroupedDigits(static_cast<std::int64_t>(size)) + " bytes)";
}

}  // namespace

std::string Clipped(std::string_view text) {
    if (text.size() <= kMaxQuoted) return std::string(text);
    // The cut may fall short of the limit: a three-byte character starting at offset 199 would end
    // at 202, so only 199 bytes are kept. The note counts the full text.
    return std::string(text.substr(0, Utf8PrefixLength(text, kMaxQuoted))) + "..." + LengthNote(text.size());
}

std::string Quoted(std::string_view text) {
    if (text.size() <= kMaxQuoted) return "\"" + std::string(text) + "\"";
    return "\"" + std::string(text.substr(0, Utf8PrefixLength(text, kMaxQuoted))) + "...\"" + LengthNote(text.size());
}

}  // namespace ravenpost
