// Byte helpers for building and reading SOCKS5 messages (RFC 1928).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ravenpost {

// Two bytes, most significant first (network order, as RFC 1928 writes ports).
std::string Word16ToBytes(std::uint16_t value);

// The two bytes at position and position + 1, most significant first. Position counts from 1.
// 0 when the text does not hold both bytes (also when position is below 1).
std::uint16_t BytesToWord16(std::string_view text, std::int32_t position);

// True when the text holds only decimal digits and ".", with exactly three ".".
// Says nothing about the range of the parts: "1.2.3.400" and "..." pass.
bool IsDottedQuad(std::string_view text);

// Always four bytes, one per dotted part of the text: each part read as a decimal number
// (0 when it is empty or not a 32-bit number), modulo 256. Parts beyond the fourth stay in
// the fourth, which then reads as 0.
std::string DottedQuadToBytes(std::string_view text);

// Sixteen bytes of an IPv6 address as text (RFC 5952): lower-case hexadecimal groups without
// leading zeros, the longest run of two or more zero groups written "::". Empty text when the
// input is not 16 bytes long.
std::string IPv6BytesToText(std::string_view bytes);

}  // namespace ravenpost
