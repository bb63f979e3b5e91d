/*
 * Builds single encoded words and turns header values that hold them back into bytes. Decoding is
 * a left-to-right scan: at each position it either recognises a complete word, consumes it whole
 * and lets its encoding letter pick the Base64 or Q decoder, or copies what stands there. A
 * malformed word is therefore no error; it comes out as the literal text it was.
 */
#include "util/encoded_word.h"

#include <optional>

#include "util/base64.h"

namespace ravenpost {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The Q encoding: "_" is a space, =XX a byte.
std::string DecodeQ(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '_') {
            out += ' ';
        } else if (text[i] == '=' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
                   HexValue(text[i + 2]) >= 0) {
            // A "=" without two hex digits after it stays literal, so "=4" at the end comes out as
            // "=4", while "=C3" becomes 12 << 4 | 3, the byte 0xC3.
            out += static_cast<char>(HexValue(text[i + 1]) << 4 | HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The encoded word that starts at value[at]: its decoded bytes and where it ends.
std::optional<std::pair<std::string, std::size_t>> WordAt(std::string_view value, std::size_t at) {
    if (value.substr(at, 2) != "=?") return std::nullopt;
    const std::size_t charsetEnd = value.find('?', at + 2);
    if (charsetEnd == std::string_view::npos || charsetEnd == at + 2) return std::nullopt;
    if (charsetEnd + 2 >= value.size() || value[charsetEnd + 2] != '?') return std::nullopt;
    const char encoding = value[charsetEnd + 1];
    const std::size_t textStart = charsetEnd + 3;
    // The search starts past the "?" that follows the encoding letter: in "=?utf-8?Q?=41?=" that
    // "?" and the "=" of "=41" would otherwise read as the end.
    const std::size_t textEnd = value.find("?=", textStart);
    if (textEnd == std::string_view::npos) return std::nullopt;
    const std::string_view text = value.substr(textStart, textEnd - textStart);
    if (text.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
    if (encoding == 'B' || encoding == 'b') return {{Base64Decode(std::string(text)), textEnd + 2}};
    if (encoding == 'Q' || encoding == 'q') return {{DecodeQ(text), textEnd + 2}};
    return std::nullopt;
}

}  // namespace

std::string EncodeWord(std::string_view bytes, std::string_view charset) {
    std::string word = "=?";
    word += charset;
    word += "?B?";
    word += Base64Encode(std::string(bytes));
    word += "?=";
    return word;
}

std::string DecodeEncodedWords(std::string_view value) {
    std::string out;
    std::size_t i = 0;
    bool afterWord = false;
    while (i < value.size()) {
        if (auto word = WordAt(value, i)) {
            out += word->first;
            i = word->second;
            afterWord = true;
            continue;
        }
        if (afterWord && (value[i] == ' ' || value[i] == '\t' || value[i] == '\r' ||
                          value[i] == '\n')) {
            // Blanks (and folds) count only when no encoded word follows them.
            std::size_t end = value.find_first_not_of(" \t\r\n", i);
            if (end == std::string_view::npos) end = value.size();
            // For trailing blanks end is value.size(), where substr still gives an empty view, so
            // WordAt finds no word and the blanks are kept.
            if (!WordAt(value, end)) out.append(value.substr(i, end - i));
            i = end;
            continue;
        }
        out += value[i++];
        afterWord = false;
    }
    return out;
}

}  // namespace ravenpost
