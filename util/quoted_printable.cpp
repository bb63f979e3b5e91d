/*
 * Converts bytes to quoted-printable text and back. The encoder walks the data byte by byte,
 * tracking the output column to place soft breaks, and keeps CR LF pairs as real line breaks. The
 * decoder works line by line: it drops trailing blanks, joins lines that end in '=' and resolves
 * the escapes in what remains.
 */
#include "util/quoted_printable.h"

#include <cstddef>

namespace ravenpost {

namespace {

constexpr std::size_t kMaxLine = 76;
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Only the full pair counts as a break; the encoder writes a lone CR as "=0D" and a lone LF as
// "=0A".
bool LineBreakAt(std::string_view data, std::size_t i) {
    return i + 1 < data.size() && data[i] == '\r' && data[i + 1] == '\n';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string QuotedPrintableEncode(std::string_view data) {
    std::string out;
    out.reserve(data.size() + data.size() / 8 + 16);
    std::size_t column = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (LineBreakAt(data, i)) {
            out += "\r\n";
            column = 0;
            ++i;
            continue;
        }
        const auto byte = static_cast<unsigned char>(data[i]);
        const bool lineEnds = i + 1 == data.size() || LineBreakAt(data, i + 1);
        // A blank at a line's end would be taken for padding a transport added.
        const bool literal = (byte >= 33 && byte <= 126 && byte != '=') ||
                             ((byte == ' ' || byte == '\t') && !lineEnds);
        const std::size_t width = literal ? 1 : 3;
        // The last character of a line may use the column a soft break would need.
        const std::size_t limit = lineEnds ? kMaxLine : kMaxLine - 1;
        // The check comes before writing, so an escape is never cut in two. At column 73 an escape
        // would reach 76: it fits if the line ends there, otherwise a soft break goes first.
        if (column + width > limit) {
            out += "=\r\n";
            column = 0;
        }
        if (literal) {
            out += static_cast<char>(byte);
        } else {
            out += '=';
            out += kHexDigits[byte >> 4];
            out += kHexDigits[byte & 0x0F];
        }
        column += width;
    }
    return out;
}

std::string QuotedPrintableDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t lf = text.find('\n', start);
        const bool hasBreak = lf != std::string_view::npos;
        std::size_t end = hasBreak ? lf : text.size();
        if (hasBreak && end > start && text[end - 1] == '\r') --end;
        while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
        // Tested after the blanks are gone, so a '=' followed by padding still joins the lines.
        const bool soft = end > start && text[end - 1] == '=';
        if (soft) --end;
        for (std::size_t i = start; i < end; ++i) {
            // Both digits must lie within this line. A '=' without two hex digits after it is
            // copied as it stands, so "=ZZ" remains "=ZZ".
            if (text[i] == '=' && i + 2 < end) {
                const int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
                if (high >= 0 && low >= 0) {
                    out += static_cast<char>(high << 4 | low);
                    i += 2;
                    continue;
                }
            }
            out += text[i];
        }
        if (!hasBreak) break;
        // A hard break comes out as CR LF even where the text had a bare LF; a last line without a
        // break gains none.
        if (!soft) out += "\r\n";
        start = lf + 1;
    }
    return out;
}

}  // namespace ravenpost
