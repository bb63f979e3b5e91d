#include "message/delivery_notice.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "message/composed_message.h"
#include "message/dkim_signer.h"
#include "message/submitted_message.h"
#include "util/header_line.h"
#include "util/quoted_printable.h"
#include "util/text.h"
#include "util/utf8.h"

namespace ravenpost {

namespace {

constexpr char kCrLf[] = "\r\n";
// Where the text for the person is wrapped.
constexpr std::size_t kTextWidth = 76;
// The longest run without blanks put on one line of a field: with the name or the fold's
// blank in front it stays well within THeaderLine::kMaxLine.
constexpr std::size_t kLongestRun = 900;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllDigits(std::string_view text, std::size_t least, std::size_t most) {
    if (text.size() < least || text.size() > most) return false;
    for (const char c : text)
        if (!IsDigit(c)) return false;
    return true;
}

// A server's reply or a caller's value as one line of printable ASCII, since it goes into a
// header field or a 7-bit text: a run of line breaks becomes one blank (the lines of a
// multi-line reply follow each other), a tab a blank, every other control byte and every
// byte above 127 a '?'. Blanks at either end go.
std::string OneLine(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool inBreak = false;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\r' || c == '\n') {
            if (!inBreak) out += ' ';
            inBreak = true;
            continue;
        }
        inBreak = false;
        if (c == '\t')
            out += ' ';
        else
            out += byte < 0x20 || byte >= 0x7f ? '?' : c;
    }
    return TrimBlanks(out);
}

// The words of a line (split at blanks), runs longer than most cut into pieces of most bytes.
std::vector<std::string_view> Words(std::string_view text, std::size_t most) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < text.size()) {
        if (text[at] == ' ') {
            ++at;
            continue;
        }
        std::size_t end = text.find(' ', at);
        if (end == std::string_view::npos) end = text.size();
        for (std::size_t piece = at; piece < end; piece += most)
            words.push_back(text.substr(piece, std::min(most, end - piece)));
        at = end;
    }
    return words;
}

// "Name: value" with CR LF, value made one safe line and folded at its blanks.
std::string Field(std::string_view name, std::string_view value) {
    THeaderLine line(name);
    const std::string safe = OneLine(value);
    for (const std::string_view word : Words(safe, kLongestRun)) line.Append(word);
    return line.Text() + kCrLf;
}

// The text wrapped at kTextWidth, each line starting with indent and ending in CR LF.
std::string Wrapped(std::string_view text, std::string_view indent) {
    std::string out, line;
    const std::size_t width = kTextWidth - indent.size();
    const std::string safe = OneLine(text);  // the words point into it
    for (const std::string_view word : Words(safe, width)) {
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += std::string(indent) + line + kCrLf;
            line.clear();
        }
        if (!line.empty()) line += ' ';
        line += word;
    }
    if (!line.empty()) out += std::string(indent) + line + kCrLf;
    return out;
}

// An address as RFC 3464 types it: "rfc822; ADDR" for ASCII; else "utf-8; ADDR" with each
// character outside ASCII as \x{HEX} (RFC 6533), which a 7-bit report can carry. Bytes that
// are no UTF-8 stand as U+FFFD.
std::string TypedAddress(std::string_view address) {
    if (IsAscii(address)) return "rfc822; " + std::string(address);
    std::string out = "utf-8; ";
    for (std::size_t at = 0; at < address.size();) {
        const auto lead = static_cast<unsigned char>(address[at]);
        const std::size_t length = Utf8CharLength(address, at);
        if (lead < 0x80) {
            out += address[at++];
            continue;
        }
        std::uint32_t code = 0xFFFD;
        if (length > 1) {
            code = lead & (0xFF >> (length + 1));
            for (std::size_t i = 1; i < length; ++i)
                code = (code << 6) | (static_cast<unsigned char>(address[at + i]) & 0x3F);
        }
        char hex[16];
        std::snprintf(hex, sizeof hex, "\\x{%04X}", static_cast<unsigned>(code));
        out += hex;
        at += length;
    }
    return out;
}

// An ORCPT value: "type;address" keeps its type, a bare address is typed like any other.
std::string TypedOriginal(std::string_view original) {
    const std::size_t semicolon = original.find(';');
    if (semicolon == std::string_view::npos) return TypedAddress(TrimBlanks(original));
    return TrimBlanks(original.substr(0, semicolon)) + "; " +
           TrimBlanks(original.substr(semicolon + 1));
}

// The reply as a diagnostic: its code in front when the text does not start with it.
std::string Diagnostic(const TRecipientFailure& failure) {
    std::string text = OneLine(failure.ReplyText);
    if (failure.ReplyCode != 0) {
        const std::string code = std::to_string(failure.ReplyCode);
        if (text.compare(0, code.size(), code) != 0) text = code + (text.empty() ? "" : " ") + text;
    }
    return "smtp; " + text;
}

// Every line break as CR LF: a lone CR or LF included.
std::string CrLfLines(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            out += kCrLf;
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Whether CR LF text can go as 7bit: ASCII without NUL, no bare CR, lines within the limit.
bool SevenBitLines(std::string_view text) {
    if (!IsAscii(text) || text.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(kCrLf, start);
        if (end == std::string_view::npos) end = text.size();
        if (end - start > THeaderLine::kMaxLine) return false;
        start = end + 2;
    }
    return true;
}

// The part for the person.
std::string PersonText(const TDeliveryNotice& notice) {
    std::string text =
        Wrapped("This is the mail system at " +
                    (notice.ReportingMta.empty() ? std::string("localhost") : notice.ReportingMta) +
                    ". Your message could not be delivered to " +
                    (notice.Recipients.size() == 1 ? "one recipient." : "these recipients."),
                "");
    if (!notice.Reason.empty()) text += kCrLf + Wrapped(notice.Reason, "");
    for (const TRecipientFailure& failure : notice.Recipients) {
        text += kCrLf + Wrapped("<" + failure.Recipient + ">", "");
        if (failure.ReplyCode == 0 && failure.ReplyText.empty()) {
            text += Wrapped("No server accepted or refused it.", "    ");
        } else {
            const std::string server =
                failure.RemoteMta.empty() ? std::string("The server") : failure.RemoteMta;
            text += Wrapped(server + " said: " + Diagnostic(failure).substr(6), "    ");
        }
    }
    text += kCrLf + Wrapped(
                        "The delivery report and the header of your message follow. No copy of "
                        "the message text is kept here.",
                        "");
    return text;
}

// The machine-readable part: the fields about the message, then one block per recipient.
std::string StatusReport(const TDeliveryNotice& notice) {
    std::string report = Field(
        "Reporting-MTA",
        "dns; " + (notice.ReportingMta.empty() ? std::string("localhost") : notice.ReportingMta));
    if (!notice.EnvelopeId.empty()) report += Field("Original-Envelope-Id", notice.EnvelopeId);
    if (!notice.ArrivalDate.empty()) report += Field("Arrival-Date", notice.ArrivalDate);
    for (const TRecipientFailure& failure : notice.Recipients) {
        report += kCrLf;
        report += Field("Final-Recipient", TypedAddress(failure.Recipient));
        if (!failure.OriginalRecipient.empty())
            report += Field("Original-Recipient", TypedOriginal(failure.OriginalRecipient));
        report += Field("Action", "failed");
        report += Field("Status", IsDeliveryStatus(failure.Status)
                                      ? failure.Status
                                      : DeliveryStatusOf(failure.ReplyCode, failure.ReplyText));
        if (!failure.RemoteMta.empty()) report += Field("Remote-MTA", "dns; " + failure.RemoteMta);
        if (failure.ReplyCode != 0 || !OneLine(failure.ReplyText).empty())
            report += Field("Diagnostic-Code", Diagnostic(failure));
    }
    return report;
}

// The original header block alone: whatever follows its end (the message text) stays out.
std::string OriginalHeaderBlock(std::string_view originalHeader) {
    const std::string lines = CrLfLines(originalHeader);
    std::string header(HeaderBlockOf(lines));
    if (!header.empty() && !header.ends_with(kCrLf)) header += kCrLf;
    return header;
}

// A header address: one line, but an address outside ASCII stays as it is (it travels with
// SMTPUTF8 and UTF-8 header fields, RFC 6532).
std::string AddressField(std::string_view name, std::string_view address) {
    std::string safe;
    for (const char c : address) {
        const auto byte = static_cast<unsigned char>(c);
        safe += byte < 0x20 || byte == 0x7f ? '?' : c;
    }
    THeaderLine line(name);
    line.Append(TrimBlanks(safe));
    return line.Text() + kCrLf;
}

// Removes RFC 5322 comments, "(...)" nested, outside quoted strings.
std::string WithoutComments(std::string_view value) {
    std::string out;
    int depth = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\\' && i + 1 < value.size()) {
            if (depth == 0) out.append(value.substr(i, 2));
            ++i;
        } else if (quoted) {
            out += c;
            if (c == '"') quoted = false;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')' && depth > 0) {
            --depth;
        } else if (depth == 0) {
            out += c;
            if (c == '"') quoted = true;
        }
    }
    return out;
}

// The pieces of a Content-Type value between semicolons outside quoted strings.
std::vector<std::string> Parameters(std::string_view value) {
    std::vector<std::string> pieces(1);
    bool quoted = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == ';' && !quoted) {
            pieces.emplace_back();
            continue;
        }
        if (c == '\\' && quoted && i + 1 < value.size()) {
            pieces.back() += value[++i];
            continue;
        }
        if (c == '"')
            quoted = !quoted;
        else
            pieces.back() += c;
    }
    return pieces;
}

bool IsDeliveryReportType(std::string_view value) {
    const std::vector<std::string> pieces = Parameters(WithoutComments(value));
    if (LowerAscii(TrimBlanks(pieces.front())) != "multipart/report") return false;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        const std::string& piece = pieces[i];
        const std::size_t equals = piece.find('=');
        if (equals == std::string::npos) continue;
        if (LowerAscii(TrimBlanks(piece.substr(0, equals))) == "report-type" &&
            LowerAscii(TrimBlanks(piece.substr(equals + 1))) == "delivery-status")
            return true;
    }
    return false;
}

}  // namespace

bool IsDeliveryStatus(std::string_view text) {
    if (text.size() < 5 || (text[0] != '2' && text[0] != '4' && text[0] != '5') || text[1] != '.')
        return false;
    const std::string_view rest = text.substr(2);
    const std::size_t dot = rest.find('.');
    return dot != std::string_view::npos && AllDigits(rest.substr(0, dot), 1, 3) &&
           AllDigits(rest.substr(dot + 1), 1, 3);
}

std::string DeliveryStatusOf(std::int32_t replyCode, std::string_view replyText) {
    const char statusClass = replyCode >= 400 && replyCode < 500 ? '4' : '5';
    std::string_view line = replyText.substr(0, replyText.find_first_of("\r\n"));
    if (line.size() >= 3 && AllDigits(line.substr(0, 3), 3, 3) &&
        (line.size() == 3 || line[3] == ' ' || line[3] == '-'))
        line.remove_prefix(std::min<std::size_t>(4, line.size()));
    const std::string_view status = line.substr(0, line.find(' '));
    if (IsDeliveryStatus(status) && status.front() == statusClass) return std::string(status);
    return std::string(1, statusClass) + ".0.0";
}

std::string ComposeDeliveryNotice(const TDeliveryNotice& notice, std::string_view originalHeader,
                                  const std::string& date, const std::string& messageId) {
    const std::string person = PersonText(notice);
    const std::string report = StatusReport(notice);
    std::string header = OriginalHeaderBlock(originalHeader);
    const bool quoted = !SevenBitLines(header);
    if (quoted) header = QuotedPrintableEncode(header);
    if (!header.empty() && !header.ends_with(kCrLf)) header += kCrLf;

    std::string boundary = NewBoundary();
    const auto holds = [&](const std::string& part) {
        return part.find("--" + boundary) != std::string::npos;
    };
    while (holds(person) || holds(report) || holds(header)) boundary = NewBoundary();

    std::string id = OneLine(messageId);
    if (!id.starts_with('<')) id = "<" + id + ">";
    const std::string reporter =
        notice.ReportingMta.empty() ? std::string("localhost") : notice.ReportingMta;

    std::string out;
    out += AddressField("From",
                        notice.From.empty() ? "MAILER-DAEMON@" + OneLine(reporter) : notice.From);
    out += AddressField("To", notice.To);
    out += Field("Subject", "Undelivered Mail Returned to Sender");
    out += Field("Date", date);
    out += Field("Message-ID", id);
    out += Field("Auto-Submitted", "auto-replied");
    out += Field("MIME-Version", "1.0");
    THeaderLine type("Content-Type");
    type.Append("multipart/report;");
    type.Append("report-type=delivery-status;");
    type.Append("boundary=\"" + boundary + "\"");
    out += type.Text() + kCrLf;
    out += kCrLf;
    out += "This is a delivery status notification in MIME format.\r\n";

    const std::string delimiter = "\r\n--" + boundary + kCrLf;
    out += delimiter;
    out += "Content-Type: text/plain; charset=us-ascii\r\n";
    out += "Content-Description: Notification\r\n\r\n";
    out += person;
    out += delimiter;
    out += "Content-Type: message/delivery-status\r\n";
    out += "Content-Description: Delivery report\r\n\r\n";
    out += report;
    out += delimiter;
    out += "Content-Type: text/rfc822-headers\r\n";
    if (quoted) out += "Content-Transfer-Encoding: quoted-printable\r\n";
    out += "Content-Description: Undelivered message header\r\n\r\n";
    out += header;
    out += "\r\n--" + boundary + "--\r\n";
    return out;
}

bool IsDeliveryNotice(std::string_view header) {
    const TSubmittedMessage message = TSubmittedMessage::Read(header, false);
    for (const std::string& value : message.FieldValues("Auto-Submitted"))
        if (LowerAscii(TrimBlanks(WithoutComments(value))) != "no") return true;
    for (const std::string& value : message.FieldValues("Content-Type"))
        if (IsDeliveryReportType(value)) return true;
    return false;
}

}  // namespace ravenpost
