/*
 * Checks MD5, HMAC-MD5 and the hex writer against published digests, against OpenSSL and against
 * values built by hand. The streaming calls run in one order: Md5Init sets up a context, Md5Update
 * absorbs any number of pieces, and Md5Final returns the raw digest and leaves the context zeroed.
 * Md5Digest does all of that for a single string, so the split tests compare the streaming path
 * with it. Raw digests mostly pass through HexLower before comparison, which keeps failures
 * readable but makes those checks depend on HexLower too.
 */
#include "util/md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "util/hex.h"
#include "tests/support/random_bytes.h"

namespace ravenpost {
namespace {

using namespace std::string_literals;

using test::RandomBytes;

// The string starts at OpenSSL's largest digest size, because EVP_Digest writes without knowing
// the room it has, and is then cut to the reported length, 16 bytes for MD5.
std::string OpenSslMd5(const std::string& data) {
    std::string digest(EVP_MAX_MD_SIZE, '\0');
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &length,
               EVP_md5(), nullptr);
    digest.resize(length);
    return digest;
}

// OpenSSL takes the key before the text while HmacMd5 takes the text first. Both are strings here,
// so a mix-up would compile and show only as a wrong MAC.
std::string OpenSslHmacMd5(const std::string& text, const std::string& key) {
    std::string mac(EVP_MAX_MD_SIZE, '\0');
    unsigned int length = 0;
    HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(),
         reinterpret_cast<unsigned char*>(mac.data()), &length);
    mac.resize(length);
    return mac;
}

// Feeds the pieces to one context, so bytes left over from one piece have to be joined with the
// next. An empty list gives the digest of the empty message.
std::string Digest(const std::vector<std::string>& pieces) {
    Md5Context context;
    Md5Init(context);
    for (const std::string& piece : pieces) Md5Update(context, piece);
    return Md5Final(context);
}

// Compares whole arrays with value-initialised ones, so a single byte left anywhere in the 64-byte
// buffer fails, not just one in the part last used.
void ExpectWiped(const Md5Context& context) {
    EXPECT_EQ(context.state, (std::array<std::uint32_t, 4>{}));
    EXPECT_EQ(context.count, (std::array<std::uint32_t, 2>{}));
    EXPECT_EQ(context.buffer, (std::array<std::uint8_t, kMd5BlockSize>{}));
}

struct KnownDigest {
    std::string data;
    std::string hex;
};

// The 62-character and 80-character inputs are the ones that need a second block; the shorter ones
// fit into one together with their padding.
TEST(Md5, ReproducesTheRfc1321Suite) {
    const std::vector<KnownDigest> suite = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [data, hex] : suite) {
        EXPECT_EQ(HexLower(Md5Digest(data)), hex) << '"' << data << '"';
    }
}

// Lengths around the point where the 0x80 byte and the 8-byte length stop fitting into the
// last block, and around whole blocks.
TEST(Md5, HandlesLengthsAroundTheBlockBoundaries) {
    const std::vector<std::pair<std::size_t, std::string>> known = {
        {55, "ef1772b6dff9a122358552954ad0df65"},  // 0x80 and length still fit
        {56, "3b0c8ac703f828b04c6c197006d17218"},  // the length needs a second block
        {63, "b06521f39153d618550606be297466d5"},  // only the 0x80 byte fits
        {64, "014842d480b571495a4a0363793f7367"},  // a whole block, padding alone
        {65, "c743a45e0d2e6a95cb859adae0248435"},
    };
    for (const auto& [length, hex] : known) {
        EXPECT_EQ(HexLower(Md5Digest(std::string(length, 'a'))), hex) << length;
    }
    // These lengths have no listed digest, so OpenSSL supplies it. They repeat the edges one block
    // later: 119 is 64 + 55, where the padding still fits, and 120 is 64 + 56, where it does not.
    for (std::size_t length : {57u, 119u, 120u, 127u, 128u, 129u}) {
        const std::string data(length, 'a');
        EXPECT_EQ(HexLower(Md5Digest(data)), HexLower(OpenSslMd5(data))) << length;
    }
}

TEST(Md5, GivesTheSameDigestForAnySplit) {
    // A fixed seed makes the message and the random splits the same on every run, so a failing
    // cut, size or round can be repeated.
    std::mt19937 rng(1321);
    // 300 bytes are four whole blocks and 44 bytes over, so a split can fall inside a block, on
    // its edge or in the unfinished tail.
    const std::string message = RandomBytes(rng, 300);
    const std::string whole = Md5Digest(message);

    // Every cut into two pieces, including an empty first or last piece.
    for (std::size_t cut = 0; cut <= message.size(); ++cut) {
        ASSERT_EQ(Digest({message.substr(0, cut), message.substr(cut)}), whole) << cut;
    }
    // Pieces of one fixed size each leave the buffer filled to every level from 1 to 63.
    for (std::size_t size = 1; size <= 65; ++size) {
        // At size 65 each full piece holds a block and one byte more, so the bytes held over grow
        // 1, 2, 3, 4 before the last piece of 40 brings them to 44.
        std::vector<std::string> pieces;
        for (std::size_t at = 0; at < message.size(); at += size) {
            pieces.push_back(message.substr(at, size));
        }
        ASSERT_EQ(Digest(pieces), whole) << size;
    }
    // Random sizes with empty pieces mixed in.
    for (int round = 0; round < 200; ++round) {
        std::vector<std::string> pieces;
        for (std::size_t at = 0; at < message.size();) {
            // About a quarter of the draws force an empty piece. Such a piece does not move the
            // position, so the loop simply draws again.
            const std::size_t size = rng() % 4 == 0 ? 0 : rng() % 150;
            pieces.push_back(message.substr(at, size));
            // Advances by what was really taken, since substr shortens the last piece when the
            // drawn size runs past the end.
            at += pieces.back().size();
        }
        ASSERT_EQ(Digest(pieces), whole) << round;
    }
}

TEST(Md5, InitResetsAnyContext) {
    Md5Context context;
    // Every field gets a nonzero value first, so a field that Md5Init forgot would show up below.
    context.state = {1, 2, 3, 4};
    context.count = {5, 6};
    context.buffer.fill(0x77);
    Md5Init(context);
    EXPECT_EQ(context.state,
              (std::array<std::uint32_t, 4>{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476}));
    EXPECT_EQ(context.count, (std::array<std::uint32_t, 2>{}));
    EXPECT_EQ(context.buffer, (std::array<std::uint8_t, kMd5BlockSize>{}));
    Md5Update(context, "abc");
    EXPECT_EQ(HexLower(Md5Final(context)), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, CountsBitsInTwoWords) {
    Md5Context context;
    Md5Init(context);
    // 100 bytes are 800 bits: the count is kept in bits, low word first.
    Md5Update(context, std::string(100, 'x'));
    EXPECT_EQ(context.count, (std::array<std::uint32_t, 2>{800, 0}));

    // A low word one block short of wrapping carries into the high word.
    context.count = {0xFFFFFE00, 7};
    Md5Update(context, std::string(kMd5BlockSize, 'x'));
    EXPECT_EQ(context.count, (std::array<std::uint32_t, 2>{0, 8}));
}

// Md5Final must append both count words; rebuild the padded block by hand to check that.
TEST(Md5, FinalAppendsTheHighCountWord) {
    Md5Context context;
    Md5Init(context);
    // The high word counts units of 2^32 bits. Only the count is changed, so the chaining state is
    // still the initial one and the expected digest needs just one transform.
    context.count = {0, 1};  // as if 2^29 bytes had been absorbed
    Md5Update(context, "abc");
    const std::string digest = Md5Final(context);

    std::array<std::uint8_t, kMd5BlockSize> block{};
    block[0] = 'a';
    block[1] = 'b';
    block[2] = 'c';
    block[3] = 0x80;
    block[56] = 24;  // 3 bytes of 8 bits, low word first, least significant byte first
    block[60] = 1;
    std::array<std::uint32_t, 4> state = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
    Md5Transform(state, block);
    std::string expected;
    for (std::uint32_t word : state) {
        // Writes each state word least significant byte first, the order MD5 uses for its output:
        // 0x67452301 would give the bytes 01 23 45 67.
        for (int shift = 0; shift < 32; shift += 8) expected += static_cast<char>(word >> shift);
    }
    EXPECT_EQ(HexLower(digest), HexLower(expected));
}

TEST(Md5, FinalWipesTheContext) {
    // Held byte counts of 0, 55 and 56 cover both padding paths and an empty buffer.
    for (std::size_t length : {0u, 3u, 55u, 56u, 63u, 64u, 100u}) {
        Md5Context context;
        Md5Init(context);
        Md5Update(context, std::string(length, '\xa5'));
        Md5Final(context);
        ExpectWiped(context);
    }
}

TEST(Md5, AgreesWithOpenSslOnRandomData) {
    std::mt19937 rng(1992);
    for (int round = 0; round < 300; ++round) {
        // Lengths run from 0 to 2999, so inputs of many blocks are covered as well as empty ones.
        const std::string data = RandomBytes(rng, rng() % 3000);
        ASSERT_EQ(HexLower(Md5Digest(data)), HexLower(OpenSslMd5(data))) << data.size();
    }
}

// The fields stand in the argument order of HmacMd5, text before key, and the loops unpack them in
// that order.
struct KnownMac {
    std::string text;
    std::string key;
    std::string hex;
};

TEST(HmacMd5, ReproducesTheRfc2202Cases) {
    const std::vector<KnownMac> cases = {
        {"Hi There", std::string(16, '\x0b'), "9294727a3638bb1c13f48ef8158bfc9d"},
        {"what do ya want for nothing?", "Jefe", "750c783e6ab0b503eaa86e310a5db738"},
        {std::string(50, '\xdd'), std::string(16, '\xaa'), "56be34521d144c88dbb8c733f0e8b3f6"},
        {std::string(50, '\xcd'),
         "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15"
         "\x16\x17\x18\x19",
         "697eaf0aca3a3aea3a75164746ffaa79"},
        {"Test With Truncation", std::string(16, '\x0c'), "56461ef2342edc00f9bab995690efd4c"},
        {"Test Using Larger Than Block-Size Key - Hash Key First", std::string(80, '\xaa'),
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {"Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         std::string(80, '\xaa'), "6f630fad67cda0ee1fb1f562db3aa53e"},
    };
    for (const auto& [text, key, hex] : cases) {
        EXPECT_EQ(HexLower(HmacMd5(text, key)), hex) << text;
    }
}

// Keys around the block size, where a key stops being used as it is; values from OpenSSL.
TEST(HmacMd5, HandlesKeysAroundTheBlockSize) {
    // An empty key, one of exactly 64 bytes and one of 65 bytes, the first length that is hashed
    // before use.
    const std::vector<KnownMac> cases = {
        {"", "", "74e6f7298a9c2d168935f58c001bad88"},
        {"what do ya want for nothing?", "", "ae2e4b39f3b5ee2c8b585994294201ea"},
        {"", std::string(64, '\xaa'), "9a98c225f1ddbdbbba2fe5844d6ff431"},
        {"Hi There", std::string(64, '\xaa'), "76d7079bf69a39085d0d47a3104fdad6"},
        {"Hi There", std::string(65, '\xaa'), "957608d8dd3c64d5a32ebe290570160f"},
    };
    for (const auto& [text, key, hex] : cases) {
        EXPECT_EQ(HexLower(HmacMd5(text, key)), hex) << key.size() << " byte key";
    }
}

TEST(HmacMd5, UsesTheKeyOrItsDigestAsRfc2104Says) {
    // HMAC is MD5(outer pad + MD5(inner pad + text)), each pad being the zero-filled key XORed
    // with 0x5c or 0x36. With no key the pads are 64 plain bytes of those values.
    const std::string text = "challenge";
    const std::string key64(64, 'k');
    const std::string key65(65, 'k');
    // An empty key leaves both pads as they are.
    EXPECT_EQ(HmacMd5(text, ""),
              Md5Digest(std::string(64, '\x5c') + Md5Digest(std::string(64, '\x36') + text)));
    // A 64-byte key is used directly, so replacing it by its digest must change the MAC. At 65
    // bytes the digest is the key, so the replacement must change nothing.
    EXPECT_NE(HmacMd5(text, key64), HmacMd5(text, Md5Digest(key64)));
    EXPECT_EQ(HmacMd5(text, key65), HmacMd5(text, Md5Digest(key65)));
    // Text first, key second: swapping them changes the result.
    EXPECT_NE(HmacMd5(text, "key"), HmacMd5("key", text));
}

TEST(HmacMd5, AgreesWithOpenSslOnRandomInput) {
    std::mt19937 rng(2104);
    for (int round = 0; round < 300; ++round) {
        const std::string text = RandomBytes(rng, rng() % 300);
        // Key lengths of 0 to 149 fall on both sides of the 64-byte limit.
        const std::string key = RandomBytes(rng, rng() % 150);
        ASSERT_EQ(HexLower(HmacMd5(text, key)), HexLower(OpenSslHmacMd5(text, key)))
            << text.size() << " byte text, " << key.size() << " byte key";
    }
}

TEST(HexLower, WritesTwoLowercaseDigitsPerByte) {
    // The s suffix keeps the leading zero byte, at which a plain literal would end. Bytes from
    // 0x80 up check that a signed char is not widened into extra digits.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"\x00\x0a\xff"s, "000aff"},
        {"\x01\x23\x45\x67\x89\xab\xcd\xef", "0123456789abcdef"},
        {"\x10\xa0\xf0\x7f\x80", "10a0f07f80"},
    };
    for (const auto& [data, hex] : cases) EXPECT_EQ(HexLower(data), hex);
}

TEST(HexLower, RendersADigestAsThirtyTwoDigits) {
    const std::string hex = HexLower(Md5Digest("abc"));
    // Has to hold first: an empty string would pass the digit check below.
    ASSERT_EQ(hex.size(), 32u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace ravenpost
