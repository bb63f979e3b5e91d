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
            text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
        }
        // The low byte of the number is its value modulo 256, negative numbers included.
        bytes[part] = static_cast<char>(static_cast<std::uint32_t>(StrToIntDef(value, 0)) & 0xFF);
    }
    return bytes;
}

}  // namespace ravenpost
