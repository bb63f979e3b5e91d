// What a message text becomes on the way, worked out apart from the composer.
#pragma once

#include <string>

namespace ravenpost::test {

// Any CR LF, CR or LF as CR LF, and one at the end: what the text becomes on the way.
inline std::string Canonical(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out += "\r\n";
        } else {
            out += text[i];
        }
    }
    if (!out.empty() && !out.ends_with("\r\n")) out += "\r\n";
    return out;
}

}  // namespace ravenpost::test
