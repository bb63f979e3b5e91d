#include "util/base64.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace ravenpost {

namespace {

static_assert(kBase64Alphabet.size() == 65);
static_assert(kBase64Alphabet[kBase64Mark] == '=');
static_assert(kBase64DecodeTable['A' - kBase64TableFirst] == 0);
static_assert(kBase64DecodeTable['/' - kBase64TableFirst] == 63);
static_assert(kBase64DecodeTable['=' - kBase64TableFirst] == kBase64Mark);

constexpr unsigned kSixBits = 0x3F;
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

std::uint32_t ByteSwap32(std::uint32_t x) {
    return (x & 0xFF) << 24 | (x & 0xFF00) << 8 | (x >> 8 & 0xFF00) | x >> 24;
}

std::uint64_t ByteSwap64(std::uint64_t x) {
    return std::uint64_t{ByteSwap32(static_cast<std::uint32_t>(x))} << 32 |
           ByteSwap32(static_cast<std::uint32_t>(x >> 32));
}

// Eight bytes read as one number, the first byte most significant.
std::uint64_t LoadBigEndian64(const unsigned char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return kLittleEndian ? ByteSwap64(word) : word;
}

// Writes the low 24 bits of `bits`, most significant byte first.
void StoreThreeBytes(std::uint32_t bits, unsigned char* dst) {
    dst[0] = static_cast<unsigned char>(bits >> 16);
    dst[1] = static_cast<unsigned char>(bits >> 8);
    dst[2] = static_cast<unsigned char>(bits);
}

// The sextet of one character, straight from the caller's table.
unsigned SextetOf(unsigned char code, const Base64DecodeTable& table) {
    if (code < kBase64TableFirst || code > kBase64TableLast) return kBase64Mark;
    return table[code - kBase64TableFirst];
}

// A group that may hold marks: the first byte is always written, a mark in the third or
// fourth position cuts the group short, and a mark used as bits counts as zero.
unsigned char* DecodeGroup(unsigned s1, unsigned s2, unsigned s3, unsigned s4, unsigned char* dst) {
    *dst++ = static_cast<unsigned char>((s1 & kSixBits) << 2 | (s2 & kSixBits) >> 4);
    if (s3 == kBase64Mark) return dst;
    *dst++ = static_cast<unsigned char>((s2 & 0x0F) << 4 | (s3 & kSixBits) >> 2);
    if (s4 == kBase64Mark) return dst;
    *dst++ = static_cast<unsigned char>((s3 & 0x03) << 6 | (s4 & kSixBits));
    return dst;
}

// A whole group, character by character. Kept out of line: inlined into the loop over placed
// sextets, it makes that loop hold the four characters in registers, a quarter slower.
[[gnu::noinline]] unsigned char* DecodeWholeGroup(const unsigned char* group,
                                                  const Base64DecodeTable& table,
                                                  unsigned char* dst) {
    return DecodeGroup(SextetOf(group[0], table), SextetOf(group[1], table),
                       SextetOf(group[2], table), SextetOf(group[3], table), dst);
}

// For each position in a group and each byte code, the sextet already shifted into place,
// or kMarkFlag for a mark. A group without marks is then four look-ups or-ed together, and
// one test of the result finds a mark anywhere in it.
struct PlacedSextets {
    static constexpr std::uint32_t kMarkFlag = 1u << 24;
    std::uint32_t at[4][256];

    explicit PlacedSextets(const Base64DecodeTable& table) {
        for (int position = 0; position < 4; ++position) {
            std::fill(std::begin(at[position]), std::end(at[position]), kMarkFlag);
            const int shift = 18 - 6 * position;
            for (int code = kBase64TableFirst; code <= kBase64TableLast; ++code) {
                const unsigned sextet = table[code - kBase64TableFirst];
                if (sextet != kBase64Mark) at[position][code] = sextet << shift;
            }
        }
    }
};

// Filling the 4 KiB of PlacedSextets costs about as much as decoding a few hundred characters
// group by group, so shorter texts, such as a server's challenge, go without.
constexpr std::size_t kPlacedSextetsFrom = 512;

}  // namespace

namespace {

// Writes the ((n + 2) / 3) * 4 characters for n bytes at dst; returns the end.
char* EncodeInto(const unsigned char* in, std::size_t n, const char* digit, char* dst) {
    std::size_t i = 0;
    // Two groups from one 8-byte read while it stays inside the data.
    for (; n - i >= 8; i += 6) {
        // Written out: at -O2 the compiler leaves a loop over the eight digits rolled.
        const std::uint64_t word = LoadBigEndian64(in + i);
        dst[0] = digit[word >> 58];
        dst[1] = digit[word >> 52 & kSixBits];
        dst[2] = digit[word >> 46 & kSixBits];
        dst[3] = digit[word >> 40 & kSixBits];
        dst[4] = digit[word >> 34 & kSixBits];
        dst[5] = digit[word >> 28 & kSixBits];
        dst[6] = digit[word >> 22 & kSixBits];
        dst[7] = digit[word >> 16 & kSixBits];
        dst += 8;
    }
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
        dst += 4;
    }
    return dst;
}

// Two digits for each 12 bits, for the standard alphabet: half the look-ups of one digit at
// a time, on the path every attachment takes.
struct DigitPairs {
    char at[4096][2];
};
constexpr DigitPairs MakeDigitPairs() {
    DigitPairs pairs{};
    for (unsigned i = 0; i < 4096; ++i) {
        pairs.at[i][0] = kBase64Alphabet[i >> 6];
        pairs.at[i][1] = kBase64Alphabet[i & kSixBits];
    }
    return pairs;
}
constexpr DigitPairs kDigitPairs = MakeDigitPairs();

// EncodeInto with the standard alphabet.
char* EncodeStandard(const unsigned char* in, std::size_t n, char* dst) {
    std::size_t i = 0;
    for (; n - i >= 8; i += 6) {
        const std::uint64_t word = LoadBigEndian64(in + i);
        std::memcpy(dst, kDigitPairs.at[word >> 52], 2);
        std::memcpy(dst + 2, kDigitPairs.at[word >> 40 & 0xFFF], 2);
        std::memcpy(dst + 4, kDigitPairs.at[word >> 28 & 0xFFF], 2);
        std::memcpy(dst + 6, kDigitPairs.at[word >> 16 & 0xFFF], 2);
        dst += 8;
    }
    return EncodeInto(in + i, n - i, kBase64Alphabet.data(), dst);
}

}  // namespace

std::string EncodeTriples(const std::string& data, std::string_view alphabet) {
    std::string out((data.size() + 2) / 3 * 4, '\0');
    EncodeInto(reinterpret_cast<const unsigned char*>(data.data()), data.size(), alphabet.data(),
               out.data());
    return out;
}

std::int64_t Base64LinesSize(std::int64_t n) {
    const std::int64_t whole = n / kBase64LineBytes, rest = n % kBase64LineBytes;
    return whole * (kBase64LineLength + 2) + (rest > 0 ? (rest + 2) / 3 * 4 + 2 : 0);
}

void AppendBase64Lines(std::string_view data, std::string& out) {
    const std::size_t start = out.size();
    out.resize(start + static_cast<std::size_t>(Base64LinesSize(static_cast<std::int64_t>(data.size()))));
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    char* dst = out.data() + start;
    for (std::size_t i = 0; i < data.size(); i += kBase64LineBytes) {
        const std::size_t n = std::min<std::size_t>(kBase64LineBytes, data.size() - i);
        dst = EncodeStandard(in + i, n, dst);
        *dst++ = '\r';
        *dst++ = '\n';
    }
}

std::string DecodeQuads(const std::string& text, const Base64DecodeTable& table) {
    const std::size_t length = text.size();
    // Four characters never give more than three bytes, so the input length always suffices.
    std::string out(length, '\0');
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    auto* const begin = reinterpret_cast<unsigned char*>(out.data());
    unsigned char* dst = begin;

    // i is the 0-based read position; a group starts while two or more characters remain.
    std::size_t i = 0;
    if (length >= kPlacedSextetsFrom) {
        const PlacedSextets placed(table);
        for (; length - i >= 4; i += 4) {
            const std::uint32_t bits = placed.at[0][in[i]] | placed.at[1][in[i + 1]] |
                                       placed.at[2][in[i + 2]] | placed.at[3][in[i + 3]];
            if (bits & PlacedSextets::kMarkFlag) [[unlikely]] {
                dst = DecodeWholeGroup(in + i, table, dst);
                continue;
            }
            StoreThreeBytes(bits, dst);
            dst += 3;
        }
    }
    for (; length - i >= 4; i += 4) dst = DecodeWholeGroup(in + i, table, dst);
    // A short final group of two or three characters reads as if padded with marks.
    if (length - i >= 2) {
        const unsigned s3 = length - i == 3 ? SextetOf(in[i + 2], table) : kBase64Mark;
        dst = DecodeGroup(SextetOf(in[i], table), SextetOf(in[i + 1], table), s3, kBase64Mark, dst);
    }

    out.resize(static_cast<std::size_t>(dst - begin));
    return out;
}

std::string Base64Encode(const std::string& data) { return EncodeTriples(data, kBase64Alphabet); }

std::string Base64Decode(const std::string& text) { return DecodeQuads(text, kBase64DecodeTable); }

}  // namespace ravenpost
