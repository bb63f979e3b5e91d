#include "util/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "tests/support/random_bytes.h"

namespace ravenpost {
namespace {

using namespace std::string_literals;

using test::RandomBytes;

struct KnownAnswer {
    std::string data;
    std::string text;
};

// RFC 4648 section 10, plus whole-range bytes that use "+" and "/" and the high bit.
const std::vector<KnownAnswer> kKnownAnswers = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {"\xfb\xff\xbf", "+/+/"},
    {"\x00\x00\x00"s, "AAAA"},
    {"\x00"s, "AA=="},
    {"\xff\xff\xff\xff", "/////w=="},
    {"\x14\xfb\x9c\x03\xd9\x7e", "FPucA9l+"},
};

TEST(Base64, EncodesKnownAnswers) {
    for (const auto& [data, text] : kKnownAnswers) {
        EXPECT_EQ(Base64Encode(data), text) << "data of " << data.size() << " bytes";
    }
}

TEST(Base64, DecodesKnownAnswers) {
    for (const auto& [data, text] : kKnownAnswers) {
        EXPECT_EQ(Base64Decode(text), data) << text;
    }
}

TEST(Base64, RoundTripsRandomBytesOfEveryLengthUpTo300) {
    std::mt19937 rng(4648);
    for (std::size_t length = 0; length <= 300; ++length) {
        const std::string data = RandomBytes(rng, length);
        const std::string text = Base64Encode(data);
        ASSERT_EQ(text.size(), (length + 2) / 3 * 4) << length;
        ASSERT_EQ(text.find_first_not_of(kBase64Alphabet), std::string::npos) << length;
        // Pads only at the end: two after one leftover byte, one after two.
        const std::size_t pads = (3 - length % 3) % 3;
        ASSERT_EQ(text.find('='), pads == 0 ? std::string::npos : text.size() - pads) << length;
        ASSERT_EQ(Base64Decode(text), data) << length;
    }
}

TEST(Base64, RoundTripsEveryByteValue) {
    std::string all(256, '\0');
    for (int i = 0; i < 256; ++i) all[i] = static_cast<char>(i);
    // Three offsets put every byte value into every position of a group.
    for (std::size_t shift = 0; shift < 3; ++shift) {
        const std::string data = all.substr(shift) + all.substr(0, shift);
        EXPECT_EQ(Base64Decode(Base64Encode(data)), data) << shift;
    }
}

struct LenientCase {
    const char* why;
    std::string text;
    std::string data;
};

// Input that is not well-formed padded Base64 is still decoded, group by group.
const std::vector<LenientCase> kLenientCases = {
    {"a lone character is no group", "Q", ""},
    {"a lone non-digit is no group", "=", ""},
    {"a lone final character is ignored", "QUJDR", "ABC"},
    {"CR LF forms a group of marks that still yields its first byte", "QUJD\r\n", "ABC\0"s},
    {"a single trailing space is a lone final character", "QUJD ", "ABC"},
    {"unpadded final group of three", "QUJDRA", "ABCD"},
    {"the same group padded", "QUJDRA==", "ABCD"},
    {"unpadded final group of two characters", "QUJDREU", "ABCDE"},
    {"the same group padded", "QUJDREU=", "ABCDE"},
    {"a pad mid-text does not stop later groups", "QQ==QUJD", "AABC"},
    {"four pads give one zero byte", "====", "\0"s},
    {"a mark in the third position drops the digit after it", "QU=D", "A"},
    {"a mark in the fourth position ends the group after two bytes", "QUJ=", "AB"},
    {"a mark in the first position counts as zero bits", "=UJD", "\x01\x42\x43"},
    {"a mark in the second position counts as zero bits", "Q=JD", "\x40\x02\x43"},
    {"CR LF inside the text shifts the grouping after it", "QUJD\r\nRUZH", "ABC\0\x04Td"s},
    {"a space inside the text takes a position", "QUJD RUZH", "ABC\x01\x15\x19"},
    {"a space in the third position ends its group", "QU JD", "A"},
    {"a code of 128 or more is a mark", "Q\x80JD", "\x40\x02\x43"},
    {"a code of 255 in the first position is zero bits", "\xffUJD", "\x01\x42\x43"},
    {"DEL (127) is a mark", "QUJ\x7f", "AB"},
    {"a control code below 33 is a mark", "QUJ\t", "AB"},
    {"a zero byte is a mark", "QUJ\0"s, "AB"},
    {"punctuation other than + and / is a mark", "QUJ-", "AB"},
    {"a final group of two marks still yields a byte", "QUJD==", "ABC\0"s},
};

TEST(Base64, DecodesMalformedTextByTheLenientRules) {
    // Long texts take another path than short ones; a well-formed prefix sends every case
    // down both without changing its grouping.
    std::string prefix;
    for (int i = 0; i < 200; ++i) prefix += "QUJD";
    std::string decoded_prefix;
    for (int i = 0; i < 200; ++i) decoded_prefix += "ABC";
    for (const auto& [why, text, data] : kLenientCases) {
        EXPECT_EQ(Base64Decode(text), data) << why;
        EXPECT_EQ(Base64Decode(prefix + text), decoded_prefix + data) << why << ", long text";
    }
}

TEST(Base64, DecodeTableFollowsTheAlphabet) {
    for (int code = kBase64TableFirst; code <= kBase64TableLast; ++code) {
        const std::size_t position = kBase64Alphabet.substr(0, 64).find(static_cast<char>(code));
        const int expected = position == std::string_view::npos ? kBase64Mark : int(position);
        EXPECT_EQ(kBase64DecodeTable[code - kBase64TableFirst], expected) << code;
    }
}

TEST(Base64, EnginesWorkWithAnyAlphabet) {
    // The URL-safe alphabet with "." as pad: the engines know nothing of the standard one.
    constexpr std::string_view kUrlAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.";
    constexpr Base64DecodeTable kUrlTable = MakeBase64DecodeTable(kUrlAlphabet);
    EXPECT_EQ(EncodeTriples("\xfb\xff\xbf\xfb", kUrlAlphabet), "-_-_-w..");
    EXPECT_EQ(DecodeQuads("-_-_-w..", kUrlTable), "\xfb\xff\xbf\xfb");
    EXPECT_EQ(DecodeQuads("+/+/", kUrlTable), "\0"s) << "+ and / are marks here";

    // Digits at both ends of the range the table covers: "!" (33) and DEL (127).
    constexpr std::string_view kEdgeAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!\x7f=";
    constexpr Base64DecodeTable kEdgeTable = MakeBase64DecodeTable(kEdgeAlphabet);
    EXPECT_EQ(EncodeTriples("\xfb\xff\xbf", kEdgeAlphabet), "!\x7f!\x7f");
    EXPECT_EQ(DecodeQuads("!\x7f!\x7f", kEdgeTable), "\xfb\xff\xbf");
}

// OpenSSL's block codec must agree on everything well-formed.
TEST(Base64, AgreesWithOpenSslOnRandomData) {
    std::mt19937 rng(2045);
    for (int round = 0; round < 200; ++round) {
        const std::string data = RandomBytes(rng, rng() % 2000);
        std::string reference(4 * ((data.size() + 2) / 3) + 1, '\0');
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(reference.data()),
                                            reinterpret_cast<const unsigned char*>(data.data()),
                                            static_cast<int>(data.size()));
        reference.resize(static_cast<std::size_t>(written));
        const std::string text = Base64Encode(data);
        ASSERT_EQ(text, reference) << data.size();

        // OpenSSL keeps the zero bytes that stand for the pads; strip them to compare.
        std::string decoded(text.size() / 4 * 3 + 1, '\0');
        const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                           reinterpret_cast<const unsigned char*>(text.data()),
                                           static_cast<int>(text.size()));
        ASSERT_GE(length, 0);
        decoded.resize(static_cast<std::size_t>(length) - (3 - data.size() % 3) % 3);
        ASSERT_EQ(Base64Decode(text), decoded) << data.size();
    }
}

// Body lines: 76 characters for 57 bytes, CR LF after each, the last line shorter; fed in
// pieces of whole lines, the result is that of the whole.
TEST(Base64Lines, CutsLinesOf76AndAddsUpInPieces) {
    std::mt19937 rng(2045);
    for (const std::size_t length : {0u, 1u, 2u, 3u, 56u, 57u, 58u, 114u, 1000u, 5701u}) {
        const std::string data = RandomBytes(rng, length);
        std::string whole;
        AppendBase64Lines(data, whole);
        ASSERT_EQ(static_cast<std::int64_t>(whole.size()),
                  Base64LinesSize(static_cast<std::int64_t>(length)));
        std::string joined, expected;
        for (std::size_t at = 0; at < length; at += kBase64LineBytes)
            expected += Base64Encode(data.substr(at, kBase64LineBytes)) + "\r\n";
        EXPECT_EQ(whole, expected) << length;
        for (std::size_t at = 0; at < length; at += 2 * kBase64LineBytes)
            AppendBase64Lines(std::string_view(data).substr(at, 2 * kBase64LineBytes), joined);
        EXPECT_EQ(joined, whole) << length;
    }
    EXPECT_EQ(Base64LinesSize(0), 0);
    EXPECT_EQ(Base64LinesSize(1), 6);
    EXPECT_EQ(Base64LinesSize(57), 78);
    EXPECT_EQ(Base64LinesSize(58), 84);
    // 1 GB: 17,543,859 whole lines and 37 bytes left over (52 characters and CR LF).
    EXPECT_EQ(Base64LinesSize(1000000000), std::int64_t{17543859} * 78 + 54);
}

}  // namespace
}  // namespace ravenpost
