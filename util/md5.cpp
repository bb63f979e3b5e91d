#include "util/md5.h"

#include <bit>
#include <cstring>

namespace ravenpost {

namespace {

// Words of a block and of the length are little-endian whatever the host's order; the
// compiler turns this into a single load on little-endian machines.
std::uint32_t LoadLe32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

void StoreLe32(std::uint32_t word, std::uint8_t* p) {
    p[0] = static_cast<std::uint8_t>(word);
    p[1] = static_cast<std::uint8_t>(word >> 8);
    p[2] = static_cast<std::uint8_t>(word >> 16);
    p[3] = static_cast<std::uint8_t>(word >> 24);
}

// One step of each round: `xt` is the message word plus the step's constant. Each step waits
// for the one before, so the auxiliary functions take forms with few operations after `b`.
inline void FF(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
               std::uint32_t xt, int s) {
    a = std::rotl(a + (d ^ (b & (c ^ d))) + xt, s) + b;
}

// G as (b and d) plus (c and not d): the two terms share no set bit, so the sum equals G,
// and the term without `b` is added before `b` is known. Worth about 15% of MD5's speed.
inline void GG(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
               std::uint32_t xt, int s) {
    a = std::rotl(a + xt + (c & ~d) + (b & d), s) + b;
}

inline void HH(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
               std::uint32_t xt, int s) {
    a = std::rotl(a + (b ^ c ^ d) + xt, s) + b;
}

inline void II(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
               std::uint32_t xt, int s) {
    a = std::rotl(a + (c ^ (b | ~d)) + xt, s) + b;
}

}  // namespace

void Md5Init(Md5Context& context) {
    context = Md5Context{};
    context.state = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
}

void Md5Transform(std::array<std::uint32_t, 4>& state,
                  const std::array<std::uint8_t, kMd5BlockSize>& block) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = LoadLe32(block.data() + 4 * i);

    std::uint32_t a = state[0];
    std::uint32_t b = state[1];
    std::uint32_t c = state[2];
    std::uint32_t d = state[3];

    // Written out step by step so that every shift and word index is a constant.
    FF(a, b, c, d, x[0] + 0xd76aa478, 7);
    FF(d, a, b, c, x[1] + 0xe8c7b756, 12);
    FF(c, d, a, b, x[2] + 0x242070db, 17);
    FF(b, c, d, a, x[3] + 0xc1bdceee, 22);
    FF(a, b, c, d, x[4] + 0xf57c0faf, 7);
    FF(d, a, b, c, x[5] + 0x4787c62a, 12);
    FF(c, d, a, b, x[6] + 0xa8304613, 17);
    FF(b, c, d, a, x[7] + 0xfd469501, 22);
    FF(a, b, c, d, x[8] + 0x698098d8, 7);
    FF(d, a, b, c, x[9] + 0x8b44f7af, 12);
    FF(c, d, a, b, x[10] + 0xffff5bb1, 17);
    FF(b, c, d, a, x[11] + 0x895cd7be, 22);
    FF(a, b, c, d, x[12] + 0x6b901122, 7);
    FF(d, a, b, c, x[13] + 0xfd987193, 12);
    FF(c, d, a, b, x[14] + 0xa679438e, 17);
    FF(b, c, d, a, x[15] + 0x49b40821, 22);

    GG(a, b, c, d, x[1] + 0xf61e2562, 5);
    GG(d, a, b, c, x[6] + 0xc040b340, 9);
    GG(c, d, a, b, x[11] + 0x265e5a51, 14);
    GG(b, c, d, a, x[0] + 0xe9b6c7aa, 20);
    GG(a, b, c, d, x[5] + 0xd62f105d, 5);
    GG(d, a, b, c, x[10] + 0x02441453, 9);
    GG(c, d, a, b, x[15] + 0xd8a1e681, 14);
    GG(b, c, d, a, x[4] + 0xe7d3fbc8, 20);
    GG(a, b, c, d, x[9] + 0x21e1cde6, 5);
    GG(d, a, b, c, x[14] + 0xc33707d6, 9);
    GG(c, d, a, b, x[3] + 0xf4d50d87, 14);
    GG(b, c, d, a, x[8] + 0x455a14ed, 20);
    GG(a, b, c, d, x[13] + 0xa9e3e905, 5);
    GG(d, a, b, c, x[2] + 0xfcefa3f8, 9);
    GG(c, d, a, b, x[7] + 0x676f02d9, 14);
    GG(b, c, d, a, x[12] + 0x8d2a4c8a, 20);

    HH(a, b, c, d, x[5] + 0xfffa3942, 4);
    HH(d, a, b, c, x[8] + 0x8771f681, 11);
    HH(c, d, a, b, x[11] + 0x6d9d6122, 16);
    HH(b, c, d, a, x[14] + 0xfde5380c, 23);
    HH(a, b, c, d, x[1] + 0xa4beea44, 4);
    HH(d, a, b, c, x[4] + 0x4bdecfa9, 11);
    HH(c, d, a, b, x[7] + 0xf6bb4b60, 16);
    HH(b, c, d, a, x[10] + 0xbebfbc70, 23);
    HH(a, b, c, d, x[13] + 0x289b7ec6, 4);
    HH(d, a, b, c, x[0] + 0xeaa127fa, 11);
    HH(c, d, a, b, x[3] + 0xd4ef3085, 16);
    HH(b, c, d, a, x[6] + 0x04881d05, 23);
    HH(a, b, c, d, x[9] + 0xd9d4d039, 4);
    HH(d, a, b, c, x[12] + 0xe6db99e5, 11);
    HH(c, d, a, b, x[15] + 0x1fa27cf8, 16);
    HH(b, c, d, a, x[2] + 0xc4ac5665, 23);

    II(a, b, c, d, x[0] + 0xf4292244, 6);
    II(d, a, b, c, x[7] + 0x432aff97, 10);
    II(c, d, a, b, x[14] + 0xab9423a7, 15);
    II(b, c, d, a, x[5] + 0xfc93a039, 21);
    II(a, b, c, d, x[12] + 0x655b59c3, 6);
    II(d, a, b, c, x[3] + 0x8f0ccc92, 10);
    II(c, d, a, b, x[10] + 0xffeff47d, 15);
    II(b, c, d, a, x[1] + 0x85845dd1, 21);
    II(a, b, c, d, x[8] + 0x6fa87e4f, 6);
    II(d, a, b, c, x[15] + 0xfe2ce6e0, 10);
    II(c, d, a, b, x[6] + 0xa3014314, 15);
    II(b, c, d, a, x[13] + 0x4e0811a1, 21);
    II(a, b, c, d, x[4] + 0xf7537e82, 6);
    II(d, a, b, c, x[11] + 0xbd3af235, 10);
    II(c, d, a, b, x[2] + 0x2ad7d2bb, 15);
    II(b, c, d, a, x[9] + 0xeb86d391, 21);

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void Md5Update(Md5Context& context, const std::string& data) {
    const auto* in = reinterpret_cast<const std::uint8_t*>(data.data());
    std::size_t n = data.size();
    const std::size_t held = (context.count[0] >> 3) % kMd5BlockSize;

    // 64-bit bit count in two words: the low part of n * 8 with its carry, then the bits of
    // n * 8 that lie above 32.
    const auto low_bits = static_cast<std::uint32_t>(n << 3);
    context.count[0] += low_bits;
    if (context.count[0] < low_bits) ++context.count[1];
    context.count[1] += static_cast<std::uint32_t>(n >> 29);

    if (held != 0) {
        const std::size_t room = kMd5BlockSize - held;
        if (n < room) {
            std::memcpy(context.buffer.data() + held, in, n);
            return;
        }
        std::memcpy(context.buffer.data() + held, in, room);
        Md5Transform(context.state, context.buffer);
        in += room;
        n -= room;
    }
    // Whole blocks are copied into the buffer too, so the transform takes one kind of block;
    // copying 64 bytes costs little beside transforming them.
    for (; n >= kMd5BlockSize; in += kMd5BlockSize, n -= kMd5BlockSize) {
        std::memcpy(context.buffer.data(), in, kMd5BlockSize);
        Md5Transform(context.state, context.buffer);
    }
    std::memcpy(context.buffer.data(), in, n);
}

std::string Md5Final(Md5Context& context) {
    constexpr std::size_t kLengthAt = kMd5BlockSize - 8;
    std::uint8_t* const buffer = context.buffer.data();
    const std::size_t held = (context.count[0] >> 3) % kMd5BlockSize;

    // The 0x80 byte always fits; the 8-byte length needs a block of its own when the
    // message leaves fewer than 8 bytes after it.
    buffer[held] = 0x80;
    if (held >= kLengthAt) {
        std::memset(buffer + held + 1, 0, kMd5BlockSize - held - 1);
        Md5Transform(context.state, context.buffer);
        std::memset(buffer, 0, kLengthAt);
    } else {
        std::memset(buffer + held + 1, 0, kLengthAt - held - 1);
    }
    StoreLe32(context.count[0], buffer + kLengthAt);
    StoreLe32(context.count[1], buffer + kLengthAt + 4);
    Md5Transform(context.state, context.buffer);

    std::string digest(kMd5DigestSize, '\0');
    auto* out = reinterpret_cast<std::uint8_t*>(digest.data());
    for (int i = 0; i < 4; ++i) StoreLe32(context.state[i], out + 4 * i);

    // The context held message bytes and a state derived from them; leave nothing behind.
    context = Md5Context{};
    return digest;
}

std::string Md5Digest(const std::string& data) {
    Md5Context context;
    Md5Init(context);
    Md5Update(context, data);
    return Md5Final(context);
}

std::string HmacMd5(const std::string& text, const std::string& key) {
    // A key longer than a block is replaced by its digest; one of exactly a block is kept.
    const bool hash_key = key.size() > kMd5BlockSize;
    const std::string hashed_key = hash_key ? Md5Digest(key) : std::string();
    const std::string& used_key = hash_key ? hashed_key : key;

    std::string inner_pad(kMd5BlockSize, '\x36');
    std::string outer_pad(kMd5BlockSize, '\x5c');
    for (std::size_t i = 0; i < used_key.size(); ++i) {
        inner_pad[i] = static_cast<char>(inner_pad[i] ^ used_key[i]);
        outer_pad[i] = static_cast<char>(outer_pad[i] ^ used_key[i]);
    }

    Md5Context context;
    Md5Init(context);
    Md5Update(context, inner_pad);
    Md5Update(context, text);
    const std::string inner_digest = Md5Final(context);

    Md5Init(context);
    Md5Update(context, outer_pad);
    Md5Update(context, inner_digest);
    return Md5Final(context);
}

}  // namespace ravenpost
