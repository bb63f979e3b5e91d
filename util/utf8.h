// Checks on UTF-8 byte strings, for deciding how text may travel in a message.
#pragma once

#include <cstddef>
#include <string_view>

namespace ravenpost {

// True when every byte is below 0x80.
bool IsAscii(std::string_view text);

// True when the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing past
// U+10FFFF, no sequence cut short.
bool IsValidUtf8(std::string_view text);

// The length of the well-formed UTF-8 character that starts at text[at], or 1 when the byte
// there does not start one (so that a walk over any bytes always moves on). 0 at the end.
std::size_t Utf8CharLength(std::string_view text, std::size_t at);

// The length of the longest start of text of at most most bytes that cuts no well-formed
// UTF-8 character in two, for cutting text that a person reads.
std::size_t Utf8PrefixLength(std::string_view text, std::size_t most);

}  // namespace ravenpost
