#include "smtp/reply_lines.h"

#include <algorithm>

#include "util/text.h"
#include "util/utf8.h"

namespace ravenpost {

namespace {

// "250-" or "250 ": what stands before an extension in each line of an EHLO reply.
constexpr std::size_t kEhloLinePrefix = 4;
constexpr std::string_view kEllipsis = "...";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The three digits of the reply code a line begins with; empty when it begins with none.
std::string_view CodeOf(std::string_view line) {
    if (line.size() < 3 || !IsDigit(line[0]) || !IsDigit(line[1]) || !IsDigit(line[2])) return {};
    return line.substr(0, 3);
}

// The digits at text[at], one to most of them; 0 when there are none or too many.
std::size_t DigitRun(std::string_view text, std::size_t at, std::size_t most) {
    std::size_t n = 0;
    while (at + n < text.size() && IsDigit(text[at + n])) ++n;
    return n <= most ? n : 0;
}

// The length of an RFC 3463 status ("5.1.1") that text begins with, ended by a blank or the
// end of the text; 0 when it begins with none.
std::size_t StatusLength(std::string_view text) {
    if (text.size() < 5 || (text[0] != '2' && text[0] != '4' && text[0] != '5') || text[1] != '.')
        return 0;
    const std::size_t subject = DigitRun(text, 2, 3);
    if (subject == 0 || 2 + subject >= text.size() || text[2 + subject] != '.') return 0;
    const std::size_t detail = DigitRun(text, 3 + subject, 3);
    const std::size_t end = 3 + subject + detail;
    if (detail == 0 || (end < text.size() && text[end] != ' ')) return 0;
    return end;
}

}  // namespace

TReplyLines::TReplyLines(TStringList lines) {
    if (!lines.empty()) lines_ = std::make_shared<TStringList>(std::move(lines));
}

TReplyLines::TReplyLines(std::initializer_list<std::string> lines)
    : TReplyLines(TStringList(lines)) {}

const TStringList& TReplyLines::List() const {
    static const TStringList kNone;
    return lines_ ? *lines_ : kNone;
}

TStringList& TReplyLines::Own() {
    if (!lines_)
        lines_ = std::make_shared<TStringList>();
    else if (lines_.use_count() > 1)
        lines_ = std::make_shared<TStringList>(*lines_);
    return *lines_;
}

void TReplyLines::clear() {
    // A list nobody else holds keeps its room for the next reply; a shared one stays as the
    // others hold it.
    if (lines_ && lines_.use_count() == 1)
        lines_->clear();
    else
        lines_.reset();
}

void TReplyLines::push_back(std::string line) { Own().push_back(std::move(line)); }

TCapabilities::TCapabilities(TStringList entries) : lines_(std::move(entries)) {}

TCapabilities::TCapabilities(std::initializer_list<std::string> entries) : lines_(entries) {}

TCapabilities TCapabilities::OfEhloReply(const TReplyLines& reply) {
    TCapabilities capabilities;
    if (reply.empty()) return capabilities;
    capabilities.lines_ = reply;
    capabilities.first_ = 1;  // the server's name
    capabilities.skip_ = kEhloLinePrefix;
    return capabilities;
}

std::string_view TCapabilities::operator[](size_type index) const {
    const std::string_view line = lines_[first_ + index];
    return line.size() > skip_ ? line.substr(skip_) : std::string_view();
}

bool operator==(const TCapabilities& a, const TStringList& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool operator==(const TCapabilities& a, const TCapabilities& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

std::string JoinedReply(const TReplyLines& lines) {
    std::string out;
    auto add = [&out](std::string_view piece) {
        if (piece.empty()) return;
        if (!out.empty()) out += ' ';
        out.append(piece);
    };
    std::string_view code, status;
    for (std::size_t i = 0; i < lines.size() && out.size() <= kMaxJoinedReply; ++i) {
        std::string_view rest = lines[i];
        const std::string_view lineCode = CodeOf(rest);
        if (!lineCode.empty()) {
            rest.remove_prefix(3);
            if (!rest.empty() && (rest[0] == ' ' || rest[0] == '-')) rest.remove_prefix(1);
            if (i == 0) code = lineCode;
            if (i == 0 || lineCode != code) add(lineCode);
            if (const std::size_t length = StatusLength(rest); length != 0) {
                const std::string_view lineStatus = rest.substr(0, length);
                if (i == 0) status = lineStatus;
                if (i == 0 || lineStatus != status) add(lineStatus);
                rest.remove_prefix(length);
            }
        }
        add(TrimBlanks(rest));
    }
    if (out.size() > kMaxJoinedReply) {
        // The ellipsis follows a whole character.
        out.resize(Utf8PrefixLength(out, kMaxJoinedReply - kEllipsis.size()));
        out.append(kEllipsis);
    }
    return out;
}

}  // namespace ravenpost
