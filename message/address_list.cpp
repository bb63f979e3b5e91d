/*
 * Reads header text in two passes: TTokenizer cuts the whole text into tokens, then TParser walks
 * them by recursive descent and appends a TMailbox for each address it completes. The parsing
 * functions stop when the tokenizer fails, so the parser sees finished tokens only, which it holds
 * by reference. Decisions and display names use a token's Text, while addresses are built from
 * Raw, so a quoted local part keeps its quotes. UnfoldHeaderValue stands apart and works on bytes
 * alone.
 */
#include "message/address_list.h"

#include <cstring>

#include "util/text.h"

namespace ravenpost {

namespace {

enum class TTokenKind { Atom, Quoted, DomainLiteral, Special };

// Run fills this with positional braces, so moving a field would mix up Text, Raw and Comment,
// which share a type.
struct TToken {
    TTokenKind Kind;
    std::string Text;     // a quoted string without quotes and escapes; else as written
    std::string Raw;      // as written
    std::string Comment;  // the text of a comment right after the token
    std::size_t End = 0;  // the offset just past the token in the text
};

// atext of RFC 5322, the dot of dot-atoms, and every byte above 127 (UTF-8 in names and in
// the addresses of RFC 6532).
bool IsAtomByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) return true;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // strchr also finds the terminating zero of its set, so without the first test a NUL byte
    // would count as atom text.
    return c != '\0' && std::strchr("!#$%&'*+-/=?^_`{|}~.", c) != nullptr;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Enough for a display name and an address, so that one address takes one allocation.
constexpr std::size_t kUsualTokens = 8;

class TTokenizer {
public:
    explicit TTokenizer(std::string_view text) : text_(text) {}

    bool Run(std::vector<TToken>& tokens, std::string& error) {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (IsBlank(c)) {
                ++pos_;
            } else if (c == '(') {
                std::string comment;
                if (!Comment(comment, error)) return false;
                if (!tokens.empty() && tokens.back().Comment.empty())
                    tokens.back().Comment = comment;
            } else if (c == '"') {
                TToken t{TTokenKind::Quoted, {}, {}, {}, 0};
                if (!Quoted(t, error)) return false;
                t.End = pos_;
                tokens.push_back(std::move(t));
            } else if (c == '[') {
                const std::size_t end = text_.find(']', pos_);
                if (end == std::string_view::npos) {
                    error = "a domain literal without its closing ']'";
                    return false;
                }
                const std::string raw(text_.substr(pos_, end + 1 - pos_));
                pos_ = end + 1;
                tokens.push_back({TTokenKind::DomainLiteral, raw, raw, {}, pos_});
            } else if (std::strchr("<>,:;@", c) != nullptr) {
                ++pos_;
                tokens.push_back(
                    {TTokenKind::Special, std::string(1, c), std::string(1, c), {}, pos_});
            } else if (IsAtomByte(c)) {
                const std::size_t start = pos_;
                while (pos_ < text_.size() && IsAtomByte(text_[pos_])) ++pos_;
                const std::string atom(text_.substr(start, pos_ - start));
                tokens.push_back({TTokenKind::Atom, atom, atom, {}, pos_});
            } else {
                error = "unexpected character '" + std::string(1, c) + "'";
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                    error = "a control character in an address";
                return false;
            }
        }
        return true;
    }

private:
    // A comment may nest and may hold quoted pairs (RFC 5322 3.2.2).
    bool Comment(std::string& text, std::string& error) {
        // pos_ still stands on the opening parenthesis, so the loop counts it: depth goes from 0
        // to 1 without storing it, and only inner parentheses are kept. "(a (b) c)" gives "a (b)
        // c".
        int depth = 0;
        for (; pos_ < text_.size(); ++pos_) {
            const char c = text_[pos_];
            if (c == '\\' && pos_ + 1 < text_.size()) {
                text += text_[++pos_];
            } else if (c == '(') {
                if (depth++ > 0) text += c;
            } else if (c == ')') {
                if (--depth == 0) {
                    ++pos_;
                    return true;
                }
                text += c;
            } else {
                text += c;
            }
        }
        error = "a comment without its closing ')'";
        return false;
    }

    bool Quoted(TToken& token, std::string& error) {
        // start keeps the offset of the opening quote, so that Raw spans both quotes and the
        // escapes while Text collects only the content.
        const std::size_t start = pos_++;
        for (; pos_ < text_.size(); ++pos_) {
            const char c = text_[pos_];
            if (c == '\\' && pos_ + 1 < text_.size()) {
                token.Text += text_[++pos_];
            } else if (c == '"') {
                ++pos_;
                token.Raw = std::string(text_.substr(start, pos_ - start));
                return true;
            } else {
                token.Text += c;
            }
        }
        error = "a quoted string without its closing '\"'";
        return false;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// i_ is the one cursor: a parsing method that succeeds leaves it just past what it consumed. A
// failure sets error_ and ends the parse, but mailboxes already pushed to out_ stay there.
class TParser {
public:
    TParser(const std::vector<TToken>& tokens, std::vector<TMailbox>& out, std::string& error)
        : t_(tokens), out_(out), error_(error) {}

    // Where each address without a domain ends in the text, when wanted.
    std::vector<std::size_t>* BareEnds = nullptr;

    bool List() {
        while (i_ < t_.size()) {
            if (Is(",")) {
                ++i_;
                continue;
            }
            if (!Address()) return false;
            if (i_ < t_.size() && !Is(",")) return Fail("expected ',' before", i_);
        }
        return true;
    }

    bool OneMailbox() {
        if (i_ >= t_.size()) {
            error_ = "no address";
            return false;
        }
        if (!Mailbox()) return false;
        if (i_ < t_.size()) return Fail("expected one address; more follows at", i_);
        return true;
    }

private:
    // The Kind test is needed because a quoted "," has the same Text as a real comma. Past the
    // last token the answer is false.
    bool Is(const char* special) const {
        return i_ < t_.size() && t_[i_].Kind == TTokenKind::Special && t_[i_].Text == special;
    }
    bool IsWord(std::size_t at) const {
        return at < t_.size() &&
               (t_[at].Kind == TTokenKind::Atom || t_[at].Kind == TTokenKind::Quoted);
    }

    bool Fail(const char* what, std::size_t at) {
        error_ = what;
        error_ += at < t_.size() ? " " + Quoted(t_[at].Raw) : std::string(" the end");
        return false;
    }

    bool Address() {
        std::size_t after = i_;
        while (IsWord(after)) ++after;
        if (after > i_ && after < t_.size() && t_[after].Kind == TTokenKind::Special &&
            t_[after].Text == ":")
            return Group(after + 1);
        return Mailbox();
    }

    // display-name ":" [mailbox-list] ";"; a missing ';' at the very end is forgiven.
    bool Group(std::size_t start) {
        i_ = start;
        while (i_ < t_.size()) {
            if (Is(";")) {
                ++i_;
                return true;
            }
            if (Is(",")) {
                ++i_;
                continue;
            }
            // Calling Mailbox and not Address keeps groups from nesting: a second "name:" fails at
            // its colon in the check below.
            if (!Mailbox()) return false;
            if (i_ < t_.size() && !Is(",") && !Is(";")) return Fail("expected ',' or ';' before", i_);
        }
        return true;
    }

    bool Mailbox() {
        const std::size_t start = i_;
        std::string name;
        while (IsWord(i_)) {
            if (!name.empty()) name += ' ';
            name += t_[i_].Text;
            ++i_;
        }
        if (Is("<")) return Angle(name);
        i_ = start;
        TMailbox box;
        if (!AddrSpec(box)) return false;
        // AddrSpec consumed at least one token, so i_ - 1 is valid and names the last token of the
        // address; comments on earlier tokens are ignored.
        box.DisplayName = t_[i_ - 1].Comment;
        out_.push_back(std::move(box));
        return true;
    }

    bool Angle(const std::string& name) {
        ++i_;  // '<'
        if (Is(">")) return Fail("an empty address at", i_);
        // An obsolete source route ("@a,@b:") names relays nobody uses any more.
        if (Is("@")) {
            while (i_ < t_.size() && !Is(":")) ++i_;
            if (!Is(":")) return Fail("a route without its ':' at", i_);
            ++i_;
        }
        TMailbox box;
        if (!AddrSpec(box)) return false;
        if (!Is(">")) return Fail("expected '>' before", i_);
        ++i_;
        box.DisplayName = name;
        out_.push_back(std::move(box));
        return true;
    }

    bool AddrSpec(TMailbox& box) {
        if (!IsWord(i_)) return Fail("expected an address at", i_);
        box.Address = t_[i_++].Raw;
        if (!Is("@")) {  // a local user such as "root"
            if (BareEnds != nullptr) BareEnds->push_back(t_[i_ - 1].End);
            return true;
        }
        ++i_;
        if (i_ >= t_.size() ||
            (t_[i_].Kind != TTokenKind::Atom && t_[i_].Kind != TTokenKind::DomainLiteral))
            return Fail("expected a domain after '@' at", i_);
        box.Address += "@" + t_[i_++].Raw;
        return true;
    }

    const std::vector<TToken>& t_;
    std::vector<TMailbox>& out_;
    std::string& error_;
    std::size_t i_ = 0;
};

}  // namespace

bool ParseAddressList(std::string_view text, std::vector<TMailbox>& mailboxes,
                      std::string& error) {
    mailboxes.clear();
    error.clear();
    std::vector<TToken> tokens;
    tokens.reserve(kUsualTokens);
    if (!TTokenizer(text).Run(tokens, error)) return false;
    return TParser(tokens, mailboxes, error).List();
}

bool ParseMailbox(std::string_view text, TMailbox& mailbox, std::string& error) {
    error.clear();
    std::vector<TToken> tokens;
    tokens.reserve(kUsualTokens);
    if (!TTokenizer(text).Run(tokens, error)) return false;
    std::vector<TMailbox> boxes;
    if (!TParser(tokens, boxes, error).OneMailbox()) return false;
    // Success means exactly one element in boxes. Until here mailbox is untouched, so a failed
    // parse leaves the caller's old value.
    mailbox = boxes.front();
    return true;
}

bool FindAddressesWithoutDomain(std::string_view text, std::vector<std::size_t>& ends,
                                std::string& error) {
    ends.clear();
    error.clear();
    std::vector<TToken> tokens;
    std::vector<TMailbox> boxes;
    if (!TTokenizer(text).Run(tokens, error)) return false;
    TParser parser(tokens, boxes, error);
    parser.BareEnds = &ends;
    if (parser.List()) return true;
    // Offsets recorded before the error are dropped; ParseAddressList, by contrast, leaves its
    // partial result.
    ends.clear();
    return false;
}

std::string UnfoldHeaderValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const bool crlf = value[i] == '\r' && i + 1 < value.size() && value[i + 1] == '\n';
        const std::size_t breakLength = crlf ? 2 : value[i] == '\n' ? 1 : 0;
        if (breakLength > 0 && i + breakLength < value.size() &&
            (value[i + breakLength] == ' ' || value[i + breakLength] == '\t')) {
            // The loop's own increment adds the last step, so the next byte read is the blank,
            // which is kept: "a", CR LF, " b" gives "a b". A break without a blank after it is
            // copied.
            i += breakLength - 1;
            continue;
        }
        out += value[i];
    }
    return out;
}

}  // namespace ravenpost
