#include "message/mail_address.h"

#include "util/text.h"
#include "util/utf8.h"

namespace ravenpost {

namespace {

// What a header line holds besides one mailbox: the field's name, a blank, a comma.
constexpr std::size_t kLineRoom = 30;

// RFC 5321 4.5.3.1.3: a path holds at most 256 octets with its angle brackets. A longer
// address is refused by every server, and no header line could hold it whole.
std::string CheckLength(const TMailbox& mailbox) {
    if (mailbox.Address.size() > kMaxAddressLength)
        return "the address is longer than the " + std::to_string(kMaxAddressLength) +
               " octets SMTP allows";
    return {};
}

}  // namespace

std::string CheckMailbox(std::string_view text, TMailbox& mailbox) {
    // The parser takes line breaks for folding; here they would add header lines.
    if (!FitsOneHeaderLine(text)) return "holds a line break";
    if (!IsValidUtf8(text)) return "is not valid UTF-8";
    std::string error;
    if (!ParseMailbox(text, mailbox, error)) return error;
    return CheckLength(mailbox);
}

std::string CheckAddressList(std::string_view text, std::vector<TMailbox>& mailboxes) {
    if (!FitsOneHeaderLine(text)) return "holds a line break";
    if (!IsValidUtf8(text)) return "is not valid UTF-8";
    std::string error;
    if (!ParseAddressList(text, mailboxes, error)) return error;
    for (const TMailbox& mailbox : mailboxes)
        if (std::string tooLong = CheckLength(mailbox); !tooLong.empty()) return tooLong;
    return {};
}

bool IsAddressHeader(std::string_view name) {
    static constexpr std::string_view kFields[] = {
        "SENDER",           "REPLY-TO",     "RESENT-FROM", "RESENT-SENDER",
        "RESENT-TO",        "RESENT-CC",    "RESENT-BCC",  "DISPOSITION-NOTIFICATION-TO",
        "MAIL-FOLLOWUP-TO", "MAIL-REPLY-TO"};
    const std::string upper = UpperAscii(name);
    for (const std::string_view field : kFields)
        if (upper == field) return true;
    return false;
}

bool NeedsSmtpUtf8(const TMailbox& mailbox) { return !IsAscii(mailbox.Address); }

std::string AddressDomain(std::string_view address) {
    const std::size_t at = address.rfind('@');
    return at == std::string_view::npos ? std::string() : std::string(address.substr(at + 1));
}

void AppendMailbox(THeaderLine& line, const TMailbox& mailbox, std::string_view written,
                   bool utf8) {
    const std::string trimmed = TrimBlanks(written);
    // As written it is one piece, never folded inside: one too long for a line goes in the
    // encoded form, whose words fold.
    const bool fits = trimmed.size() <= THeaderLine::kMaxLine - kLineRoom;
    if (fits && (utf8 || IsAscii(trimmed))) {
        line.Append(trimmed);
        return;
    }
    // Only the display name can be outside ASCII or long here: the address would need utf8,
    // and is short.
    if (!mailbox.DisplayName.empty()) line.AppendEncoded(mailbox.DisplayName, "utf-8");
    line.Append("<" + mailbox.Address + ">");
}

void AppendAddressList(THeaderLine& line, const std::vector<TMailbox>& mailboxes,
                       std::string_view written, bool utf8) {
    const std::string trimmed = TrimBlanks(written);
    if (mailboxes.size() == 1 && trimmed.find(',') == std::string::npos &&
        trimmed.find(':') == std::string::npos) {
        AppendMailbox(line, mailboxes.front(), trimmed, utf8);
        return;
    }
    if ((utf8 || IsAscii(trimmed)) && trimmed.size() < THeaderLine::kMaxLine / 2) {
        line.Append(trimmed);
        return;
    }
    for (std::size_t i = 0; i < mailboxes.size(); ++i) {
        if (i > 0) line.Attach(",");
        const TMailbox& m = mailboxes[i];
        if (m.DisplayName.empty()) {
            line.Append(m.Address);
        } else if (IsAscii(m.DisplayName) || utf8) {
            std::string quoted = "\"";
            for (const char c : m.DisplayName) {
                if (c == '"' || c == '\\') quoted += '\\';
                quoted += c;
            }
            line.Append(quoted + "\"");
            line.Append("<" + m.Address + ">");
        } else {
            line.AppendEncoded(m.DisplayName, "utf-8");
            line.Append("<" + m.Address + ">");
        }
    }
}

}  // namespace ravenpost
