// The quoted-printable content transfer encoding of RFC 2045, section 6.7.
#pragma once

#include <string>
#include <string_view>

namespace ravenpost {

// Encodes any bytes. A CR LF pair is a line break and stays one; every other byte outside
// 33..126, "=" itself, and a space or tab at the end of a line is written =XX (upper-case
// hex). Lines longer than 76 characters are cut with soft line breaks ("=" CR LF), never
// inside an =XX. Decoding the result gives back the input byte for byte.
std::string QuotedPrintableEncode(std::string_view data);

// Decodes leniently and never fails: a soft line break (also "=" LF) is dropped, =XX in
// either case becomes its byte, an "=" that starts neither stays as it is, spaces and tabs
// at the end of a line are dropped (a transport may have added them), and every line break
// (CR LF or a lone LF) becomes CR LF.
std::string QuotedPrintableDecode(std::string_view text);

}  // namespace ravenpost
