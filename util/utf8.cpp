#include "util/utf8.h"

#include <cstdint>
#include <cstring>

namespace ravenpost {

namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Eight bytes at p, in any alignment.
std::uint64_t Word(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// The length of a well-formed sequence at p (n bytes available), else 0. The second byte's
// range is what rules out overlong forms, surrogates and code points past U+10FFFF.
std::size_t SequenceLength(const unsigned char* p, std::size_t n) {
    const unsigned char b = p[0];
    if (b < 0x80) return 1;
    auto cont = [&](std::size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
    unsigned char low = 0x80, high = 0xBF;
    std::size_t length = 0;
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        if (b == 0xE0) low = 0xA0;
        if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        if (b == 0xF0) low = 0x90;
        if (b == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (n < 2 || p[1] < low || p[1] > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (!cont(i)) return 0;
    return length;
}

}  // namespace

// Texts run to megabytes (a message body), so both look at eight bytes at a time.
bool IsAscii(std::string_view text) {
    const char* p = text.data();
    const std::size_t n = text.size();
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32)
        if ((Word(p + i) | Word(p + i + 8) | Word(p + i + 16) | Word(p + i + 24)) & kHighBits)
            return false;
    for (; i < n; ++i)
        if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
    return true;
}

bool IsValidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        if (i + 8 <= n && (Word(text.data() + i) & kHighBits) == 0) {
            i += 8;
            continue;
        }
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const std::size_t length = SequenceLength(p + i, n - i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::size_t Utf8CharLength(std::string_view text, std::size_t at) {
    if (at >= text.size()) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + at;
    const std::size_t length = SequenceLength(p, text.size() - at);
    return length == 0 ? 1 : length;
}

std::size_t Utf8PrefixLength(std::string_view text, std::size_t most) {
    std::size_t end = 0;
    while (end < text.size()) {
        const std::size_t next = end + Utf8CharLength(text, end);
        if (next > most) break;
        end = next;
    }
    return end;
}

}  // namespace ravenpost
