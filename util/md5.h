#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ravenpost {

// Length of an MD5 digest and of the block it works on, in bytes.
inline constexpr std::size_t kMd5DigestSize = 16;
inline constexpr std::size_t kMd5BlockSize = 64;

// Working state of one MD5 computation, held by the caller; it owns nothing.
struct Md5Context {
    std::array<std::uint32_t, 4> state;  // chaining value A, B, C, D
    std::array<std::uint32_t, 2> count;  // bits absorbed modulo 2^64, low word first
    // Bytes of the incomplete block, at its start; (count[0] / 8) % 64 of them.
    std::array<std::uint8_t, kMd5BlockSize> buffer;
};

// Zeroes the whole context and sets the initial chaining value. Allocates nothing.
void Md5Init(Md5Context& context);

// Absorbs `data` (any length, also empty). Splitting a message across calls in any way gives
// the same digest as one call. Allocates nothing.
void Md5Update(Md5Context& context, const std::string& data);

// Pads, returns the 16-byte digest and overwrites the whole context with zeros; the context
// must pass through Md5Init before it is used again.
std::string Md5Final(Md5Context& context);

// Applies one 64-byte block to the chaining value. Allocates nothing.
void Md5Transform(std::array<std::uint32_t, 4>& state,
                  const std::array<std::uint8_t, kMd5BlockSize>& block);

// The 16-byte MD5 digest of `data` (RFC 1321).
std::string Md5Digest(const std::string& data);

// The 16-byte HMAC-MD5 of `text` under `key` (RFC 2104); note the order, text first.
// A key longer than 64 bytes is replaced by its digest; any key and text are accepted.
std::string HmacMd5(const std::string& text, const std::string& key);

}  // namespace ravenpost
