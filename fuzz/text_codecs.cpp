// The codecs a message's text and headers go through: quoted-printable, encoded words, and a
// header line folded around a value. Any bytes are decoded; encoded, they read back. The first
// byte chooses the variant, the rest is the text. Checked: decode(encode(x)) == x for
// quoted-printable and encoded words; an unstructured header value reads back byte for byte
// and keeps its lines within 998 octets.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/fake_wire.h"
#include "util/encoded_word.h"
#include "util/header_line.h"
#include "util/quoted_printable.h"

using namespace ravenpost;

namespace {

// The value after "name: " with the folds taken out (RFC 5322 unfolding).
std::string Unfolded(const std::string& field) {
    std::string value = field.substr(field.find(':') + 1);
    if (value.starts_with(' ')) value.erase(0, 1);
    for (std::size_t at; (at = value.find("\r\n")) != std::string::npos;) value.erase(at, 2);
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t variant = data[0];
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

    QuotedPrintableDecode(text);
    const std::string qpEncoded = QuotedPrintableEncode(text);
    fuzz::Check(QuotedPrintableDecode(qpEncoded) == text, "quoted-printable reads back");

    DecodeEncodedWords(text);
    fuzz::Check(DecodeEncodedWords(EncodeWord(text, "utf-8")) == text, "an encoded word reads back");

    // A subject: one line, as a caller can give it.
    if (text.find_first_of("\r\n") == std::string::npos) {
        THeaderLine line("subject");
        line.AppendText(text, (variant & 1) != 0);
        fuzz::Check(DecodeEncodedWords(Unfolded(line.Text())) == text, "a subject reads back");
        for (std::size_t start = 0;;) {
            const std::size_t end = line.Text().find("\r\n", start);
            const std::size_t length = (end == std::string::npos ? line.Text().size() : end) - start;
            fuzz::Check(length <= THeaderLine::kMaxLine, "no header line over 998 octets");
            if (end == std::string::npos) break;
            start = end + 2;
        }
        THeaderLine parameter("content-disposition");
        parameter.Append("attachment");
        parameter.AppendParameter("filename", text);
        parameter.AppendEncoded(text, "utf-8");
    }
    return 0;
}
