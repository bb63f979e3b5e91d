/*
 * Turns raw bytes into readable hexadecimal: the high four bits of a byte pick its first digit,
 * the low four its second.
 */
#include "util/hex.h"

#include <cstddef>
#include <string_view>

namespace ravenpost {

std::string HexLower(const std::string& data) {
    constexpr std::string_view kDigits = "0123456789abcdef";
    std::string text(data.size() * 2, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        text[2 * i] = kDigits[byte >> 4];
        text[2 * i + 1] = kDigits[byte & 0x0F];
    }
    return text;
}

}  // namespace ravenpost
