/*
 * Turns what a person wrote for the delivery status options into the words sent in the envelope,
 * or refuses it. The two value functions fold case first and answer a refusal with an empty
 * string, so an empty result for a non-empty text means a bad value. The ENVID check measures the
 * encoder's own output, so limit and encoding stay in step.
 */
#include "smtp/dsn.h"

#include <algorithm>
#include <array>

#include "util/text.h"

namespace ravenpost {

std::string XText(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // A plain char may be signed: a byte such as 0xE9 would turn negative and index outside
        // kHex.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 33 || byte > 126 || c == '+' || c == '=') {
            out += '+';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

std::string DsnNotifyValue(std::string_view text) {
    const std::string upper = UpperAscii(text);
    if (upper == "NEVER") return upper;
    static constexpr std::array<std::string_view, 3> kKinds = {"SUCCESS", "FAILURE", "DELAY"};
    std::array<bool, 3> seen{};
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = upper.find(',', start);
        const std::string_view item = std::string_view(upper).substr(
            start, comma == std::string::npos ? std::string::npos : comma - start);
        const auto kind = std::find(kKinds.begin(), kKinds.end(), item);
        if (kind == kKinds.end()) return {};  // also "NEVER" beside another, and ",,"
        bool& once = seen[static_cast<std::size_t>(kind - kKinds.begin())];
        if (once) return {};
        once = true;
        if (comma == std::string::npos) return upper;
        start = comma + 1;
    }
}

std::string DsnReturnValue(std::string_view text) {
    const std::string upper = UpperAscii(text);
    return upper == "FULL" || upper == "HDRS" ? upper : std::string();
}

bool IsDsnEnvelopeId(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (c < 32 || c > 126) return false;
    // 33 blanks encode to 99 characters and pass; 34 make 102 and fail.
    return XText(text).size() <= kMaxDsnEnvelopeIdLength;
}

}  // namespace ravenpost
