/*
 * Each function here turns its arguments into a new value and shares no state with the others.
 * None of them reports an error: input that does not fit comes back as 0, empty text or zero
 * bytes, so a caller that must tell bad input from a real zero has to check first. IsDottedQuad is
 * such a check on shape, while DottedQuadToBytes takes any text and leans on StrToIntDef for each
 * part.
 */
#include "util/socks_bytes.h"

#include "util/text.h"

namespace ravenpost {

std::string Word16ToBytes(std::uint16_t value) {
    std::string bytes(2, '\0');
    bytes[0] = static_cast<char>(value / 256);
    bytes[1] = static_cast<char>(value % 256);
    return bytes;
}

std::uint16_t BytesToWord16(std::string_view text, std::int32_t position) {
    // Callers count positions from 1; index is the same place counted from 0.
    if (position < 1) return 0;
    const std::size_t index = static_cast<std::size_t>(position) - 1;
    if (index + 2 > text.size()) return 0;
    // Through unsigned char, since a signed char would turn bytes from 0x80 up negative. Bytes
    // 0x1F 0x90 give 31 * 256 + 144 = 8080.
    const auto high = static_cast<unsigned char>(text[index]);
    const auto low = static_cast<unsigned char>(text[index + 1]);
    return static_cast<std::uint16_t>(high * 256 + low);
}

bool IsDottedQuad(std::string_view text) {
    int dots = 0;
    for (const char c : text) {
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return false;
    }
    return dots == 3;
}

std::string DottedQuadToBytes(std::string_view text) {
    std::string bytes(4, '\0');
    for (std::size_t part = 0; part < 4; ++part) {
        std::string_view value = text;
        if (part < 3) {
            const std::size_t dot = text.find('.');
            value = text.substr(0, dot);
            // Once the dots run out the rest is empty and reads as 0, so "10.1" gives 10, 1, 0, 0.
            text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
        }
        // The low byte of the number is its value modulo 256, negative numbers included.
        bytes[part] = static_cast<char>(static_cast<std::uint32_t>(StrToIntDef(value, 0)) & 0xFF);
    }
    return bytes;
}

std::string IPv6BytesToText(std::string_view bytes) {
    if (bytes.size() != 16) return {};
    std::uint16_t groups[8];
    for (std::size_t i = 0; i < 8; ++i)
        groups[i] = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[2 * i]) * 256 +
                                               static_cast<unsigned char>(bytes[2 * i + 1]));
    // The longest run of zero groups (the first of equal ones), if at least two long.
    std::size_t bestAt = 8, bestLength = 0;
    for (std::size_t i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < 8 && groups[end] == 0) ++end;
        // Strictly greater, so the first of two equal runs stays.
        if (end - i > bestLength) {
            bestAt = i;
            bestLength = end - i;
        }
        i = end;
    }
    // No group has index 8, so the loop below then writes every group out.
    if (bestLength < 2) bestAt = 8;
    constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == bestAt) {
            text += "::";
            // One less than the run, because the loop's own ++i steps over its last group.
            i += bestLength - 1;
            continue;
        }
        if (!text.empty() && text.back() != ':') text += ':';
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (groups[i] >> shift) & 0xF;
            // Skips leading zeros but keeps the last digit, so a lone zero group still shows as
            // "0".
            if (digit == 0 && !started && shift > 0) continue;
            started = true;
            text += kHex[digit];
        }
    }
    return text;
}

}  // namespace ravenpost
