// Base64 decoding of any text, and the encoders against it. Checked: decoding what was encoded
// gives the bytes back, whole or as body lines; the line form has the size it announces and
// lines of at most 76 characters; decoding any text gives at most three bytes per four
// characters.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/fake_wire.h"
#include "util/base64.h"

using namespace ravenpost;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    const std::string decoded = Base64Decode(bytes);
    fuzz::Check(decoded.size() <= (size + 3) / 4 * 3, "at most three bytes per four characters");

    const std::string encoded = Base64Encode(bytes);
    fuzz::Check(encoded.size() == (size + 2) / 3 * 4, "the encoded size");
    fuzz::Check(Base64Decode(encoded) == bytes, "decode(encode(x)) == x");

    std::string lines;
    AppendBase64Lines(bytes, lines);
    fuzz::Check(static_cast<std::int64_t>(lines.size()) ==
                    Base64LinesSize(static_cast<std::int64_t>(size)),
                "the lines have the size announced");
    std::string joined;
    for (std::size_t start = 0; start < lines.size();) {
        const std::size_t end = lines.find("\r\n", start);
        fuzz::Check(end != std::string::npos, "every line ends in CR LF");
        fuzz::Check(end - start <= kBase64LineLength, "no line over 76 characters");
        joined.append(lines, start, end - start);
        start = end + 2;
    }
    fuzz::Check(joined == encoded, "the lines are the encoding, cut");
    return 0;
}
