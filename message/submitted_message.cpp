#include "message/submitted_message.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "platform/random.h"

namespace ravenpost {

namespace {

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool IsContinuation(std::string_view line) {
    return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Where the colon after a field name (and the blanks an obsolete field may have before it)
// stands, or npos when there is none.
std::size_t ColonAfter(std::string_view line, std::size_t nameEnd) {
    std::size_t i = nameEnd;
    while (i < line.size() && IsBlank(line[i])) ++i;
    return i < line.size() && line[i] == ':' ? i : std::string_view::npos;
}

// The colon of a field of that name, or npos when the line is no such field.
std::size_t ColonOfField(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || !SameNameIgnoringCase(line.substr(0, name.size()), name))
        return std::string_view::npos;
    return ColonAfter(line, name.size());
}

bool NameIs(std::string_view line, std::string_view name) {
    return ColonOfField(line, name) != std::string_view::npos;
}

bool HasHighByte(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    return false;
}

// The line at pos, without its end; pos moves to the next. LF, CR LF and a lone CR each end
// a line: a bare CR is no line end a server accepts, and left inside a line it could be read
// as one by the next hop.
std::string_view NextLine(std::string_view input, std::size_t& pos) {
    const std::size_t end = input.find_first_of("\r\n", pos);
    const std::string_view line =
        input.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (end == std::string_view::npos)
        pos = input.size();
    else if (input[end] == '\r' && end + 1 < input.size() && input[end + 1] == '\n')
        pos = end + 2;
    else
        pos = end + 1;
    return line;
}

}  // namespace

THeaderExtent HeaderExtent(std::string_view start, bool dotEnds) {
    THeaderExtent extent;
    bool fields = false;
    for (std::size_t pos = 0; pos < start.size();) {
        const std::string_view line = NextLine(start, pos);
        // A last line not yet ended (a CR may still be followed by its LF) is judged by what it
        // may still become: a field, while a colon could still follow its name.
        const bool open = pos == start.size() && start.back() != '\n';
        const bool field = open ? IsHeaderFieldLine(std::string(line) + ":")
                                : IsHeaderFieldLine(line) && !(dotEnds && line == ".");
        if (!field && !(IsContinuation(line) && fields)) {
            extent.Ended = true;
            return extent;
        }
        fields = true;
        extent.Size = pos;
    }
    return extent;
}

bool IsHeaderFieldLine(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && line[i] > ' ' && line[i] < 0x7f && line[i] != ':') ++i;
    // Blanks before the colon are the obsolete form (RFC 5322 section 4.5), still written.
    return i > 0 && ColonAfter(line, i) != std::string_view::npos;
}

TSubmittedMessage TSubmittedMessage::Read(std::string_view input, bool dotEnds) {
    TSubmittedMessage message;
    message.body_.reserve(input.size() + input.size() / 32);
    bool inHeader = true;
    std::int64_t number = 0;
    std::size_t pos = 0;
    while (pos < input.size()) {
        const std::string_view line = NextLine(input, pos);
        ++number;

        if (message.nulLine_ == 0 && line.find('\0') != std::string_view::npos)
            message.nulLine_ = number;
        if (dotEnds && line == ".") break;
        if (inHeader) {
            if (line.empty()) {
                message.separator_ = true;
                inHeader = false;
                continue;
            }
            if (IsHeaderFieldLine(line) || (IsContinuation(line) && !message.header_.empty())) {
                message.header_.emplace_back(line);
                continue;
            }
            inHeader = false;
            // The body begins without an empty line in front; give it one.
            message.separator_ = !message.header_.empty();
        }
        message.body_.append(line);
        message.body_.append("\r\n");
    }
    return message;
}

bool TSubmittedMessage::HasField(std::string_view name) const {
    for (const std::string& line : header_)
        if (NameIs(line, name)) return true;
    return false;
}

std::vector<std::string> TSubmittedMessage::FieldValues(std::string_view name) const {
    std::vector<std::string> values;
    bool inField = false;
    for (const std::string& line : header_) {
        if (IsContinuation(line)) {
            if (inField) values.back() += line;
            continue;
        }
        const std::size_t colon = ColonOfField(line, name);
        inField = colon != std::string_view::npos;
        if (inField) values.push_back(line.substr(colon + 1));
    }
    return values;
}

void TSubmittedMessage::RemoveFields(std::string_view name) {
    std::vector<std::string> kept;
    kept.reserve(header_.size());
    bool inField = false;
    for (std::string& line : header_) {
        if (!IsContinuation(line)) inField = NameIs(line, name);
        if (!inField) kept.push_back(std::move(line));
    }
    header_ = std::move(kept);
}

void TSubmittedMessage::InsertIntoFields(
    std::string_view name, const std::function<std::vector<std::size_t>(const std::string&)>& where,
    const std::string& text) {
    for (std::size_t first = 0; first < header_.size(); ++first) {
        if (IsContinuation(header_[first])) continue;
        const std::size_t colon = ColonOfField(header_[first], name);
        if (colon == std::string_view::npos) continue;
        std::size_t last = first + 1;
        while (last < header_.size() && IsContinuation(header_[last])) ++last;
        // The value is the rest of the first line and the continuation lines, joined.
        std::string value = header_[first].substr(colon + 1);
        for (std::size_t i = first + 1; i < last; ++i) value += header_[i];
        const std::vector<std::size_t> offsets = where(value);
        // From the back, so that the offsets before stay where they were.
        for (auto offset = offsets.rbegin(); offset != offsets.rend(); ++offset) {
            std::size_t at = *offset + colon + 1;  // in the first line's terms
            std::size_t line = first;
            while (line + 1 < last && at > header_[line].size()) {
                at -= header_[line].size();
                ++line;
            }
            header_[line].insert(std::min(at, header_[line].size()), text);
        }
        first = last - 1;
    }
}

void TSubmittedMessage::AddField(const std::string& line) {
    // Kept as read fields are: a fold starts a line of its own.
    std::size_t start = 0;
    for (std::size_t fold; (fold = line.find("\r\n", start)) != std::string::npos; start = fold + 2)
        header_.push_back(line.substr(start, fold - start));
    header_.push_back(line.substr(start));
    // A message that was all body now has a header block: keep the two apart.
    if (!body_.empty()) separator_ = true;
}

bool TSubmittedMessage::EightBit() const { return HeaderEightBit() || HasHighByte(body_); }

bool TSubmittedMessage::HeaderEightBit() const {
    for (const std::string& line : header_)
        if (HasHighByte(line)) return true;
    return false;
}

std::string TSubmittedMessage::Compose() const {
    std::size_t size = body_.size() + 2;
    for (const std::string& line : header_) size += line.size() + 2;
    std::string out;
    out.reserve(size);
    for (const std::string& line : header_) {
        out += line;
        out += "\r\n";
    }
    if (separator_) out += "\r\n";
    out += body_;
    return out;
}

std::string NewMessageId(const std::string& domain) {
    std::string random;
    char hex[17];
    for (int i = 0; i < 2; ++i) {
        std::snprintf(hex, sizeof hex, "%016llx",
                      static_cast<unsigned long long>(SystemRandom64()));
        random += hex;
    }
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    return "<" + random + "." + std::to_string(seconds) + "@" +
           (domain.empty() ? std::string("localhost") : domain) + ">";
}

}  // namespace ravenpost
