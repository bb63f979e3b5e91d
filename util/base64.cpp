#include "util/base64.h"

#include <algorithm>
#include <cstddef>

namespace ravenpost {

namespace {

static_assert(kBase64Alphabet.size() == 65);
static_assert(kBase64Alphabet[kBase64Mark] == '=');
static_assert(kBase64DecodeTable['A' - kBase64TableFirst] == 0);
static_assert(kBase64DecodeTable['/' - kBase64TableFirst] == 63);
static_assert(kBase64DecodeTable['=' - kBase64TableFirst] == kBase64Mark);

constexpr unsigned kSixBits = 0x3F;

// A group that holds a mark: the first byte is always written, a mark in the third or
// fourth position cuts the group short, and a mark used as bits counts as zero.
unsigned char* DecodeMarkedGroup(unsigned s1, unsigned s2, unsigned s3, unsigned s4,
                                 unsigned char* dst) {
    *dst++ = static_cast<unsigned char>((s1 & kSixBits) << 2 | (s2 & kSixBits) >> 4);
    if (s3 == kBase64Mark) return dst;
    *dst++ = static_cast<unsigned char>((s2 & 0x0F) << 4 | (s3 & kSixBits) >> 2);
    if (s4 == kBase64Mark) return dst;
    *dst++ = static_cast<unsigned char>((s3 & 0x03) << 6 | (s4 & kSixBits));
    return dst;
}

}  // namespace

std::string EncodeTriples(const std::string& data, std::string_view alphabet) {
    const std::size_t n = data.size();
    std::string out((n + 2) / 3 * 4, '\0');
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    const char* digit = alphabet.data();
    char* dst = out.data();

    std::size_t i = 0;
    for (; n - i >= 3; i += 3) {
        const unsigned group = unsigned{in[i]} << 16 | unsigned{in[i + 1]} << 8 | in[i + 2];
        dst[0] = digit[group >> 18];
        dst[1] = digit[group >> 12 & kSixBits];
        dst[2] = digit[group >> 6 & kSixBits];
        dst[3] = digit[group & kSixBits];
        dst += 4;
    }
    if (const std::size_t rest = n - i; rest > 0) {
        // Missing bytes count as zero; the digits that would hold only their bits are pads.
        const unsigned group = unsigned{in[i]} << 16 | (rest == 2 ? unsigned{in[i + 1]} << 8 : 0);
        dst[0] = digit[group >> 18];
        dst[1] = digit[group >> 12 & kSixBits];
        dst[2] = digit[rest == 2 ? group >> 6 & kSixBits : kBase64Mark];
        dst[3] = digit[kBase64Mark];
    }
    return out;
}

std::string DecodeQuads(const std::string& text, const Base64DecodeTable& table) {
    const std::size_t length = text.size();
    // Four characters never give more than three bytes, so the input length always suffices.
    std::string out(length, '\0');

    // Widen the table to every byte code once, so that the loop needs no range test.
    std::array<unsigned char, 256> value;
    value.fill(kBase64Mark);
    std::copy(table.begin(), table.end(), value.begin() + kBase64TableFirst);

    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    auto* const begin = reinterpret_cast<unsigned char*>(out.data());
    unsigned char* dst = begin;

    // i is the 0-based read position; a group starts while two or more characters remain.
    std::size_t i = 0;
    for (; length - i >= 4; i += 4) {
        const unsigned s1 = value[in[i]];
        const unsigned s2 = value[in[i + 1]];
        const unsigned s3 = value[in[i + 2]];
        const unsigned s4 = value[in[i + 3]];
        if (((s1 | s2 | s3 | s4) & kBase64Mark) != 0) {
            dst = DecodeMarkedGroup(s1, s2, s3, s4, dst);
            continue;
        }
        const unsigned group = s1 << 18 | s2 << 12 | s3 << 6 | s4;
        dst[0] = static_cast<unsigned char>(group >> 16);
        dst[1] = static_cast<unsigned char>(group >> 8);
        dst[2] = static_cast<unsigned char>(group);
        dst += 3;
    }
    // A short final group of two or three characters reads as if padded with marks.
    if (length - i >= 2) {
        const unsigned s3 = length - i == 3 ? value[in[i + 2]] : kBase64Mark;
        dst = DecodeMarkedGroup(value[in[i]], value[in[i + 1]], s3, kBase64Mark, dst);
    }

    out.resize(static_cast<std::size_t>(dst - begin));
    return out;
}

std::string Base64Encode(const std::string& data) { return EncodeTriples(data, kBase64Alphabet); }

std::string Base64Decode(const std::string& text) { return DecodeQuads(text, kBase64DecodeTable); }

}  // namespace ravenpost
