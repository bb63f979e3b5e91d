/*
 * Writes session lines to a stream after replacing the characters a terminal could take as
 * controls. The hook from TerminalTrace hands each line to TraceLine, which filters it through
 * Printable; that in turn asks Utf8Length about each byte above 127. The hook holds only the
 * stream's pointer, so the stream must stay open as long as the hook is in use.
 */
#include "app/trace.h"

namespace ravenpost {

namespace {

// The length of a well-formed UTF-8 sequence at text[at], or 0 when none starts there.
std::size_t Utf8Length(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;  // the range of the second byte (RFC 3629)
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        // These narrower ranges shut out overlong forms (after e0 and f0), surrogates (ed) and
        // values above U+10FFFF (f4).
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    // This must come before the reads below, which would otherwise run past the end of a cut-off
    // sequence.
    if (at + length > text.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xbf) return 0;
    return length;
}

}  // namespace

std::string Printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x80) {
            // Newlines and tabs become '?' too, so one traced line cannot pose as several.
            out += byte < 0x20 || byte == 0x7f ? '?' : text[at];
            ++at;
            continue;
        }
        const std::size_t length = Utf8Length(text, at);
        if (length == 0) {
            // Not UTF-8: a byte in the C1 range is a control in 8-bit terminals.
            out += byte <= 0x9f ? '?' : text[at];
            ++at;
        } else if (length == 2 && byte == 0xc2 && static_cast<unsigned char>(text[at + 1]) <= 0x9f) {
            out += '?';  // U+0080..U+009F
            at += 2;
        } else {
            out.append(text.substr(at, length));
            at += length;
        }
    }
    return out;
}

void TraceLine(std::FILE* out, TTraceKind kind, const std::string& line) {
    const char* mark = kind == TTraceKind::Sent ? "--> " : kind == TTraceKind::Received ? "<-- " : "*** ";
    // The newline is added after the filter, which would replace it.
    std::string text = mark + Printable(line) + "\n";
    std::fwrite(text.data(), 1, text.size(), out);
}

TTraceHook TerminalTrace(std::FILE* out) {
    return [out](TTraceKind kind, const std::string& line) { TraceLine(out, kind, line); };
}

}  // namespace ravenpost
