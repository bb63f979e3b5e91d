#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ravenpost {

// Value that stands for a character carrying no digit (the pad "=", punctuation, controls).
// None of its low six bits is set, so a mark used as digit bits contributes zero bits.
inline constexpr std::uint8_t kBase64Mark = 64;

// The standard alphabet: positions 0..63 give the digit for each 6-bit value, position 64
// (kBase64Mark) the pad character.
inline constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

// One entry per character code 33..127, at index code - 33: the character's 6-bit value,
// or kBase64Mark when it is not a digit. Codes outside 33..127 are marks without a look-up.
inline constexpr int kBase64TableFirst = 33;
inline constexpr int kBase64TableLast = 127;
using Base64DecodeTable = std::array<std::uint8_t, kBase64TableLast - kBase64TableFirst + 1>;

// Builds the decode table that belongs to an alphabet (only its first 64 characters count).
constexpr Base64DecodeTable MakeBase64DecodeTable(std::string_view alphabet) {
    Base64DecodeTable table{};
    table.fill(kBase64Mark);
    for (std::uint8_t value = 0; value < 64; ++value) {
        const int code = static_cast<unsigned char>(alphabet[value]);
        if (code >= kBase64TableFirst && code <= kBase64TableLast) {
            table[code - kBase64TableFirst] = value;
        }
    }
    return table;
}

// The decode table of kBase64Alphabet.
inline constexpr Base64DecodeTable kBase64DecodeTable = MakeBase64DecodeTable(kBase64Alphabet);

// Encodes three bytes to four characters of `alphabet`, which must hold at least 65
// characters (64 digits, then the pad). A final group of one or two bytes is completed with
// pad characters, so the result always has ((n + 2) / 3) * 4 characters. Never fails.
std::string EncodeTriples(const std::string& data, std::string_view alphabet);

// Decodes groups of four characters through `table` (entries 0..63 or kBase64Mark) and
// never fails. Lenient rules, which hold for every input:
//  - a group starts wherever at least two characters remain; a lone final character is
//    ignored, and positions past the end of a shorter final group count as marks;
//  - every character takes a position, digit or not; non-digits are marks;
//  - each group yields its first byte always, the second unless its third value is a mark,
//    the third unless its third or fourth value is a mark; a mark used as bits is zero;
//  - groups are independent: a pad does not stop the groups after it.
// Well-formed padded Base64 decodes exactly as RFC 4648 says.
std::string DecodeQuads(const std::string& text, const Base64DecodeTable& table);

// RFC 4648 Base64 of `data` with the standard alphabet, padded, without line breaks.
std::string Base64Encode(const std::string& data);

// Base64 for a message body (RFC 2045): lines of kBase64LineLength characters, each the
// code of kBase64LineBytes bytes, the last line shorter, every line ending in CR LF.
inline constexpr std::size_t kBase64LineBytes = 57;
inline constexpr std::size_t kBase64LineLength = 76;
// The size AppendBase64Lines gives for n bytes (0 for none).
std::int64_t Base64LinesSize(std::int64_t n);
// Appends the lines for data. Fed in pieces whose sizes are multiples of kBase64LineBytes
// (the last piece any size), the lines are those of the whole.
void AppendBase64Lines(std::string_view data, std::string& out);

// Bytes of the Base64 `text` under the lenient rules of DecodeQuads; never fails.
std::string Base64Decode(const std::string& text);

}  // namespace ravenpost
