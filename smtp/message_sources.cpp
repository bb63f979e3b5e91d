/*
 * Gives text held in memory as lines that each end in CR LF, in pieces as large as the reader asks
 * for. Both constructors run the splitter over the whole text to add up the size, and Read runs it
 * again to hand out the bytes, so the two must agree on what is a line. Between calls the state is
 * the rest of the current line and of its CR LF.
 */
#include "smtp/message_sources.h"

#include <algorithm>
#include <cstring>

namespace ravenpost {

namespace {

constexpr std::string_view kCrLf = "\r\n";

// Appends what is left of the line and then of its CR LF, within the room; returns the count.
std::size_t TakeFromLine(std::string_view& line, std::size_t& lineEndLeft, std::string& out,
                         std::size_t room) {
    const std::size_t bytes = std::min(room, line.size());
    out.append(line.data(), bytes);
    line.remove_prefix(bytes);
    if (!line.empty()) return bytes;
    // The line end may be split between calls: "ab" with room for 3 gives "ab" and the CR and
    // leaves lineEndLeft at 1, so the next call starts with the LF.
    const std::size_t end = std::min(room - bytes, lineEndLeft);
    out.append(kCrLf.substr(kCrLf.size() - lineEndLeft, end));
    lineEndLeft -= end;
    return bytes + end;
}

// The text's last "line" is only the empty rest after its final break (or an empty text):
// that is no line of the message.
bool IsTextLine(std::string_view line, const TLineSplitter& splitter) {
    return !line.empty() || splitter.LastHadBreak();
}

}  // namespace

std::size_t TLineSplitter::NextOf(char byte, std::size_t& cached) const {
    // A position found earlier stays right until pos_ passes it; npos (none left) stays right.
    if (cached == kUnknown || (cached != std::string_view::npos && cached < pos_)) {
        const void* at = std::memchr(text_.data() + pos_, byte, text_.size() - pos_);
        cached = at != nullptr ? static_cast<std::size_t>(static_cast<const char*>(at) - text_.data())
                               : std::string_view::npos;
    }
    return cached;
}

bool TLineSplitter::Next(std::string_view& line) {
    if (done_) return false;
    const std::size_t at = std::min(NextOf('\r', nextCr_), NextOf('\n', nextLf_));
    if (at == std::string_view::npos) {
        line = text_.substr(pos_);
        pos_ = text_.size();
        done_ = true;
        lastHadBreak_ = false;
        return true;
    }
    line = text_.substr(pos_, at - pos_);
    const bool crLf = text_[at] == '\r' && at + 1 < text_.size() && text_[at + 1] == '\n';
    // For "a\r\nb", at is 1 and pos_ becomes 3; the LF cached at 2 is then behind pos_ and is
    // searched for anew.
    pos_ = at + (crLf ? 2 : 1);
    lastHadBreak_ = true;
    return true;
}

TLinesSource::TLinesSource(const TStrings& lines) : lines_(lines) {
    for (const std::string& text : lines_) {
        TLineSplitter splitter(text);
        std::string_view line;
        while (splitter.Next(line))
            size_ += static_cast<std::int64_t>(line.size() + kCrLf.size());
    }
}

bool TLinesSource::NextLine() {
    for (;;) {
        if (splitting_ && splitter_.Next(line_)) {
            lineEndLeft_ = kCrLf.size();
            return true;
        }
        if (index_ == lines_.size()) return false;
        splitter_ = TLineSplitter(lines_[index_++]);
        splitting_ = true;
    }
}

std::size_t TLinesSource::Read(std::string& out, std::size_t max) {
    std::size_t given = 0;
    while (given < max) {
        // An empty line still owes its CR LF, so line_ alone cannot tell that a line is finished.
        if (line_.empty() && lineEndLeft_ == 0 && !NextLine()) break;
        given += TakeFromLine(line_, lineEndLeft_, out, max - given);
    }
    return given;
}

bool TLinesSource::Rewind() {
    index_ = 0;
    // Otherwise NextLine would first go on with the list line it was splitting before.
    splitting_ = false;
    line_ = {};
    lineEndLeft_ = 0;
    return true;
}

// splitter_ must view the member, not the parameter already moved from, so text_ has to stay
// declared before it.
TTextSource::TTextSource(std::string text) : text_(std::move(text)), splitter_(text_) {
    TLineSplitter splitter(text_);
    std::string_view line;
    while (splitter.Next(line))
        if (IsTextLine(line, splitter))
            size_ += static_cast<std::int64_t>(line.size() + kCrLf.size());
}

std::size_t TTextSource::Read(std::string& out, std::size_t max) {
    std::size_t given = 0;
    while (given < max) {
        if (line_.empty() && lineEndLeft_ == 0) {
            // "a\n" splits into "a" and an empty rest without a break, which ends the message here
            // instead of adding a blank line.
            if (!splitter_.Next(line_) || !IsTextLine(line_, splitter_)) break;
            lineEndLeft_ = kCrLf.size();
        }
        given += TakeFromLine(line_, lineEndLeft_, out, max - given);
    }
    return given;
}

bool TTextSource::Rewind() {
    splitter_ = TLineSplitter(text_);
    line_ = {};
    lineEndLeft_ = 0;
    return true;
}

}  // namespace ravenpost
