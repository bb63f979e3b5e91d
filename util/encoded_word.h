// Encoded words of RFC 2047: text outside ASCII inside a header, as "=?charset?B?...?=".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ravenpost {

// The longest encoded word RFC 2047 allows.
inline constexpr std::size_t kMaxEncodedWord = 75;

// "=?charset?B?" + Base64 of the bytes + "?=".
std::string EncodeWord(std::string_view bytes, std::string_view charset);

// The characters an encoded word adds around its Base64.
inline std::size_t EncodedWordOverhead(std::string_view charset) { return charset.size() + 7; }

// Decodes every well-formed encoded word ("B" or "Q", any charset, bytes as they are) in a
// header value; blanks between two encoded words are dropped, everything else is kept. The
// bytes are not converted from the charset. Never fails.
std::string DecodeEncodedWords(std::string_view value);

}  // namespace ravenpost
