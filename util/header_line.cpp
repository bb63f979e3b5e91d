/*
 * Grows a header field as text while tracking where its current line starts and how many pieces
 * that line holds. Append is the one place that folds; the encoders cut their output into pieces
 * and hand them to it, while Attach adds bytes with no check on length. A parameter puts its
 * semicolon right after whatever was written last, so the field's main value has to be appended
 * first.
 */
#include "util/header_line.h"

#include <algorithm>
#include <vector>

#include "util/encoded_word.h"
#include "util/utf8.h"

namespace ravenpost {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// attribute-char of RFC 2231: printable ASCII except blanks, "*", "'", "%" and the tspecials.
bool IsAttributeChar(unsigned char c) {
    if (c <= 32 || c >= 127) return false;
    return std::string_view("*'%()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) ==
           std::string_view::npos;
}

std::string PercentEncode(std::string_view bytes) {
    std::string out;
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (IsAttributeChar(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHexDigits[c >> 4];
            out += kHexDigits[c & 0x0F];
        }
    }
    return out;
}

// Each space ends a word, so two in a row give an empty word between them, and an empty value
// gives one empty word. The views point into value, which must outlive them.
std::vector<std::string_view> SplitAtBlanks(std::string_view value) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    for (;;) {
        const std::size_t blank = value.find(' ', start);
        if (blank == std::string_view::npos) {
            words.push_back(value.substr(start));
            return words;
        }
        words.push_back(value.substr(start, blank - start));
        start = blank + 1;
    }
}

}  // namespace

THeaderLine::THeaderLine(std::string_view name) : text_(name) { text_ += ':'; }

std::size_t THeaderLine::Column() const { return text_.size() - lineStart_; }

void THeaderLine::Append(std::string_view piece) {
    // Beside a long name the first piece may not fit at all: then it starts the next line,
    // which a field may do right after its colon.
    const bool noRoomBesideName =
        lineStart_ == 0 && linePieces_ == 0 && Column() + 1 + piece.size() > kMaxLine;
    // With the line at column 70, a piece of 7 gives 70 + 1 + 7 = 78 and stays; a piece of 8 gives
    // 79 and folds.
    if (!piece.empty() &&
        (noRoomBesideName || (linePieces_ > 0 && Column() + 1 + piece.size() > kFoldAt))) {
        text_ += "\r\n";
        lineStart_ = text_.size();
        linePieces_ = 0;
    }
    text_ += ' ';
    text_ += piece;
    ++linePieces_;
}

void THeaderLine::Attach(std::string_view bytes) { text_ += bytes; }

void THeaderLine::AppendAsWritten(std::string_view value) {
    for (const std::string_view word : SplitAtBlanks(value)) Append(word);
}

void THeaderLine::AppendEncoded(std::string_view text, std::string_view charset) {
    const bool whole = charset == "utf-8" || charset == "UTF-8";
    const std::size_t overhead = EncodedWordOverhead(charset);
    std::size_t at = 0;
    while (at < text.size()) {
        // The room for this word on the current line, else on a fresh one. Eight characters
        // of Base64 carry the longest UTF-8 character.
        std::size_t room = kFoldAt > Column() + 1 ? kFoldAt - Column() - 1 : 0;
        if (room < overhead + 8) room = kFoldAt - 1;
        // Base64 turns 3 bytes into 4 characters, so only whole groups count. After "Subject:" in
        // utf-8, room is 78 - 8 - 1 = 69 and the overhead 12; 57 / 4 * 3 gives 42 bytes, a word of
        // 68 characters.
        const std::size_t maxBytes = (std::min(room, kMaxEncodedWord) - overhead) / 4 * 3;
        std::size_t end = at;
        for (;;) {
            // In other charsets the step is 1 even past the end of the text, so end can overshoot;
            // substr clamps the last word and the outer loop stops.
            const std::size_t step = whole ? Utf8CharLength(text, end) : 1;
            if (step == 0 || end + step - at > maxBytes) break;
            end += step;
        }
        if (end == at) end = at + 1;  // only with a charset too long for any word
        Append(EncodeWord(text.substr(at, end - at), charset));
        at = end;
    }
}

void THeaderLine::AppendText(std::string_view value, bool utf8) {
    bool plain = utf8 ? IsValidUtf8(value) : IsAscii(value);
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 32 && c != '\t') || c == 127) plain = false;
    }
    if (value.find("=?") != std::string_view::npos) plain = false;
    const std::vector<std::string_view> words = SplitAtBlanks(value);
    // Measured from the present column for every word, though later ones may start a fresh line,
    // so the test errs towards encoding.
    for (const std::string_view word : words)
        if (word.size() + 1 > kMaxLine - Column()) plain = false;
    if (!plain) {
        AppendEncoded(value, IsValidUtf8(value) ? "utf-8" : "unknown-8bit");
        return;
    }
    AppendAsWritten(value);
}

void THeaderLine::AppendParameter(std::string_view name, std::string_view value) {
    Attach(";");
    bool quotable = IsAscii(value);
    for (const char c : value)
        if (static_cast<unsigned char>(c) < 32 || c == 127) quotable = false;
    if (quotable) {
        std::string piece(name);
        piece += "=\"";
        for (const char c : value) {
            if (c == '"' || c == '\\') piece += '\\';
            piece += c;
        }
        piece += '"';
        // Blank and piece take at most 77 columns, which leaves one for the ";" a following
        // parameter attaches.
        if (piece.size() + 1 < kFoldAt) {
            Append(piece);
            return;
        }
    }
    const std::string charset = IsValidUtf8(value) ? "utf-8" : "unknown-8bit";
    const std::string single = std::string(name) + "*=" + charset + "''" + PercentEncode(value);
    if (single.size() + 1 < kFoldAt) {
        Append(single);
        return;
    }
    // Continuations: each holds whole characters and, with its "name*N*=" and ";", fits a
    // line of its own.
    std::size_t at = 0;
    for (int index = 0; at < value.size(); ++index) {
        std::string piece = std::string(name) + "*" + std::to_string(index) + "*=";
        if (index == 0) piece += charset + "''";
        // For "filename" the first prefix, "filename*0*=utf-8''", has 19 characters, leaving 78 -
        // 2 - 19 = 57, enough for 19 escaped bytes.
        const std::size_t room = kFoldAt - 2 - piece.size();  // the blank and the ";"
        std::size_t end = at;
        std::string encoded;
        for (;;) {
            const std::size_t step = Utf8CharLength(value, end);
            if (step == 0) break;
            const std::string more = PercentEncode(value.substr(end, step));
            // The end > at test lets the first character in whatever its encoded size, so a tight
            // room cannot stall the outer loop.
            if (end > at && encoded.size() + more.size() > room) break;
            encoded += more;
            end += step;
        }
        if (index > 0) Attach(";");
        Append(piece + encoded);
        at = end;
    }
}

bool FitsOneHeaderLine(std::string_view value) {
    // The length is given because the NUL would otherwise end the set early.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool IsHeaderName(std::string_view name) {
    if (name.empty()) return false;
    // Where char is signed, bytes from 128 up are negative and fail c <= 32; where it is unsigned,
    // c >= 127 catches them.
    for (const char c : name)
        if (c <= 32 || c >= 127 || c == ':') return false;
    return true;
}

}  // namespace ravenpost
