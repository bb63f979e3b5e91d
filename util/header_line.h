// One header field built piece by piece and folded so that its lines stay within 78
// characters where the pieces allow (RFC 5322, section 2.2.3), with the encodings a value
// outside plain ASCII needs: encoded words (RFC 2047) and parameter values (RFC 2231).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ravenpost {

class THeaderLine {
public:
    // The column a line should not pass.
    static constexpr std::size_t kFoldAt = 78;
    // The column no line may pass.
    static constexpr std::size_t kMaxLine = 998;

    // Starts the field "name:".
    explicit THeaderLine(std::string_view name);

    // Appends a piece that stays whole, after one blank. When the piece would carry the line
    // past kFoldAt and the line already holds a piece, the blank becomes a fold (CR LF and
    // a blank), which unfolding turns back into the blank. The field's first piece is folded
    // before only when it would carry the name's line past kMaxLine. An empty piece is never
    // folded before, so no line is blank only.
    void Append(std::string_view piece);
    // Appends bytes right after what is there, without a blank and without folding.
    void Attach(std::string_view bytes);
    // Appends a value as it is, folded only at its own blanks: a structured value, or one a
    // caller has encoded, whose bytes must stay.
    void AppendAsWritten(std::string_view value);
    // Appends text as encoded words in the charset named, folded between words. With "utf-8"
    // a word never cuts a well-formed character in two. Decoded, the words give the bytes.
    void AppendEncoded(std::string_view text, std::string_view charset);
    // Appends an unstructured value (a subject) so that it reads back byte for byte: as it is,
    // folded only at its own blanks, when it is plain ASCII (or, with utf8, well-formed
    // UTF-8) without control bytes and without anything that looks like an encoded word;
    // otherwise, and when a run without blanks would pass kMaxLine, as encoded words.
    void AppendText(std::string_view value, bool utf8 = false);
    // Appends "; name=value" for a MIME parameter: a quoted string when the value is plain
    // ASCII and fits a line, else the RFC 2231 form name*=utf-8''%XX..., cut into numbered
    // continuations (name*0*=, name*1*=, ...) at whole characters when it does not fit.
    void AppendParameter(std::string_view name, std::string_view value);

    // The field so far, without a final CR LF.
    const std::string& Text() const { return text_; }

private:
    std::size_t Column() const;

    std::string text_;
    std::size_t lineStart_ = 0;
    int linePieces_ = 0;  // on the current line: folding before the first would gain nothing
};

// Whether a value can go into a header without adding lines: it holds no CR, LF or NUL.
bool FitsOneHeaderLine(std::string_view value);

// Whether the text is a header field name: one or more printable ASCII characters other
// than ":" (RFC 5322, section 3.6.8).
bool IsHeaderName(std::string_view name);

}  // namespace ravenpost
