#include "mail/smtp_send.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "platform/socket_api.h"
#include "util/text.h"

namespace ravenpost {

namespace {

constexpr std::string_view kCrLf = "\r\n";
// RFC 5321: the data ends with a line that holds a single full stop.
constexpr std::string_view kEndOfData = ".\r\n";
// Larger writes gain little on any link; per-line writes stall on delayed acknowledgements.
constexpr std::size_t kDataWriteSize = 64 * 1024;

// A CR, LF or NUL inside a command argument would end the command line early (or truncate it
// on the server), so the rest of the value would be read as commands of its own.
bool FitsInCommandLine(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::size_t FindLineBreak(std::string_view text) {
    // Two memchr passes: most lines hold neither byte, and memchr scans fast.
    const char* begin = text.data();
    const auto* cr = static_cast<const char*>(std::memchr(begin, '\r', text.size()));
    const std::size_t searchLf = cr != nullptr ? static_cast<std::size_t>(cr - begin) : text.size();
    const auto* lf = static_cast<const char*>(std::memchr(begin, '\n', searchLf));
    if (lf != nullptr) return static_cast<std::size_t>(lf - begin);
    if (cr != nullptr) return static_cast<std::size_t>(cr - begin);
    return std::string_view::npos;
}

// Calls emit with each line of the message as it goes on the wire, before dot-stuffing: every
// CR, LF or CR LF inside a list line breaks it, so no bare line end (and no early end of data)
// can reach the server.
template <typename Emit>
void ForEachWireLine(const TStrings& lines, Emit&& emit) {
    for (const std::string& line : lines) {
        std::string_view rest(line);
        for (;;) {
            const std::size_t at = FindLineBreak(rest);
            if (at == std::string_view::npos) {
                emit(rest);
                break;
            }
            emit(rest.substr(0, at));
            const bool crLf = rest[at] == '\r' && at + 1 < rest.size() && rest[at + 1] == '\n';
            rest.remove_prefix(at + (crLf ? 2 : 1));
        }
    }
}

// The size the SIZE parameter declares: every wire line with its CR LF, before dot-stuffing.
std::int64_t WireSize(const TStrings& lines) {
    std::int64_t size = 0;
    ForEachWireLine(lines, [&size](std::string_view line) {
        size += static_cast<std::int64_t>(line.size() + kCrLf.size());
    });
    return size;
}

// Gathers data bytes into writes of at most kDataWriteSize, keeping room for the end-of-data
// line so that it always leaves in the same write as the last lines.
class DataWriter {
public:
    explicit DataWriter(TTCPBlockSocket& sock) : sock_(sock), buffer_(kDataWriteSize, '\0') {}

    void Line(std::string_view line) {
        // RFC 5321 transparency: a leading full stop is doubled, the server strips it again.
        if (!line.empty() && line.front() == '.') Append(".");
        Append(line);
        Append(kCrLf);
    }

    void Finish() {
        std::memcpy(buffer_.data() + used_, kEndOfData.data(), kEndOfData.size());
        used_ += kEndOfData.size();
        Flush();
    }

private:
    static constexpr std::size_t kLineRoom = kDataWriteSize - kEndOfData.size();

    void Append(std::string_view bytes) {
        while (!bytes.empty()) {
            if (used_ == kLineRoom) Flush();
            const std::size_t take = std::min(bytes.size(), kLineRoom - used_);
            std::memcpy(buffer_.data() + used_, bytes.data(), take);
            used_ += take;
            bytes.remove_prefix(take);
        }
    }

    void Flush() {
        // A failed write shows in the reply to the end of data.
        sock_.WriteBuffer(buffer_.data(), static_cast<std::int32_t>(used_));
        used_ = 0;
    }

    TTCPBlockSocket& sock_;
    std::string buffer_;
    std::size_t used_ = 0;
};

// "ddd-" goes on to another line: the first '-' stands right after the code.
bool AnnouncesMore(const std::string& line) { return line.find('-') == 3; }

std::int32_t CodeOf(const std::string& line) {
    if (line.size() < 3) return 0;
    std::int32_t code = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        code = code * 10 + (line[i] - '0');
    }
    return code;
}

bool IsHelloAccepted(std::int32_t code) { return code >= 250 && code <= 259; }

}  // namespace

TSMTPSend::TSMTPSend() {
    Sock.OpenSocket();
    // A hostile server must not make a single reply line grow without end.
    Sock.LineLimit = kMaxReplyLineLength;
    HeloName = Sock.LocalHostName();
}

void TSMTPSend::SendCommand(std::string_view command, std::string_view traceAs) {
    std::string line;
    line.reserve(command.size() + kCrLf.size());
    line.append(command).append(kCrLf);
    if (Trace) Trace(TTraceKind::Sent, std::string(traceAs.empty() ? command : traceAs));
    Sock.WriteText(line);
}

void TSMTPSend::TraceNote(const std::string& line) {
    if (Trace) Trace(TTraceKind::Note, line);
}

std::int32_t TSMTPSend::ReadReply() {
    ReplyLines.clear();
    bool overCap = false;
    for (;;) {
        ReplyLines.push_back(Sock.ReadLine(Timeout));
        ReplyText = ReplyLines.back();
        if (Trace && Sock.LastErrorCode == 0) Trace(TTraceKind::Received, ReplyText);
        if (Sock.LastErrorCode == WSAENOBUFS) {
            overCap = true;
            break;
        }
        if (Sock.LastErrorCode != 0 || !AnnouncesMore(ReplyText)) break;
        if (ReplyLines.size() >= static_cast<std::size_t>(kMaxReplyLines)) {
            // Bounded like an over-long line, and reported the same way.
            Sock.LastErrorCode = WSAENOBUFS;
            overCap = true;
            break;
        }
    }
    if (overCap) {
        ReplyCode = 0;
        StatusClass = StatusSubject = StatusDetail = 0;
        return ReplyCode;
    }
    ReplyCode = CodeOf(ReplyLines.front());
    ParseStatusCode(ReplyLines.front());
    return ReplyCode;
}

void TSMTPSend::ParseStatusCode(const std::string& line) {
    StatusClass = StatusSubject = StatusDetail = 0;
    // RFC 3463 "class.subject.detail" follows the three-digit code and its separator.
    std::string rest = line.size() > 4 ? line.substr(4) : std::string();
    const std::string classText = TextBefore(rest, ".");
    rest = TextAfter(rest, ".");
    const std::int32_t statusClass = StrToIntDef(classText, 0);
    if (classText.size() != 1 || statusClass == 0) return;
    const std::string subjectText = TextBefore(rest, ".");
    rest = TextAfter(rest, ".");
    if (subjectText.empty() || subjectText.size() > 3) return;
    const std::string detailText = TextBefore(rest, " ");
    if (detailText.empty() || detailText.size() > 3) return;
    StatusClass = statusClass;
    StatusSubject = StrToIntDef(subjectText, 0);
    StatusDetail = StrToIntDef(detailText, 0);
}

bool TSMTPSend::OpenConnection() {
    Sock.DropSocket();
    Sock.OpenSocket();
    Sock.ConnectTo(TargetHost, TargetPort);
    return Sock.LastErrorCode == 0;
}

bool TSMTPSend::SayEhlo() {
    if (!FitsInCommandLine(HeloName)) return false;
    SendCommand("EHLO " + HeloName);
    return IsHelloAccepted(ReadReply());
}

bool TSMTPSend::SayHelo() {
    if (!FitsInCommandLine(HeloName)) return false;
    SendCommand("HELO " + HeloName);
    return IsHelloAccepted(ReadReply());
}

bool TSMTPSend::StartSession() {
    Extended = true;
    Authenticated = false;
    Capabilities.clear();
    SizeAdvertised = false;
    MaxMessageSize = 0;
    FailedStep.clear();

    if (!OpenConnection()) {
        FailedStep = "connect";
        return false;
    }
    if (ReadReply() != 220) {
        FailedStep = "greeting";
        return false;
    }
    if (!SayEhlo()) {
        Extended = false;
        if (!SayHelo()) {
            FailedStep = "hello";
            return false;
        }
    }
    // After HELO the server has said nothing about its extensions.
    if (!Extended) return true;

    // The first line carries the server's name, the others one extension each after "250-".
    for (std::size_t i = 1; i < ReplyLines.size(); ++i) {
        const std::string& line = ReplyLines[i];
        Capabilities.push_back(line.size() > 4 ? line.substr(4) : std::string());
    }

    if (!User.empty() || !Password.empty()) Authenticated = LogIn();

    const std::string size = FindCapability("SIZE");
    if (!size.empty()) {
        SizeAdvertised = true;
        // "SIZE" and the blank after it, then the limit (RFC 1870); none stated reads as 0.
        MaxMessageSize = StrToIntDef(size.size() > 5 ? std::string_view(size).substr(5) : "", 0);
    }
    return true;
}

void TSMTPSend::EndSession() {
    SendCommand("QUIT");
    ReadReply();
    Sock.DropSocket();
}

bool TSMTPSend::SetSender(const std::string& address, std::int32_t size) {
    FailedStep = "sender";
    if (!FitsInCommandLine(address)) return false;
    std::string command = "MAIL FROM:<" + address + ">";
    if (SizeAdvertised && size > 0) command += " SIZE=" + std::to_string(size);
    SendCommand(command);
    if (ReadReply() != 250) return false;
    FailedStep.clear();
    return true;
}

bool TSMTPSend::AddRecipient(const std::string& address) {
    FailedStep = "recipient";
    if (!FitsInCommandLine(address)) return false;
    SendCommand("RCPT TO:<" + address + ">");
    // 251 (forwarded) is not taken as a plain acceptance.
    if (ReadReply() != 250) return false;
    FailedStep.clear();
    return true;
}

bool TSMTPSend::TransmitData(const TStrings& lines) {
    FailedStep = "data";
    SendCommand("DATA");
    if (ReadReply() != 354) return false;

    FailedStep = "message";
    DataWriter writer(Sock);
    ForEachWireLine(lines, [&writer](std::string_view line) { writer.Line(line); });
    writer.Finish();
    if (ReadReply() != 250) return false;
    FailedStep.clear();
    return true;
}

std::string TSMTPSend::FindCapability(const std::string& keyword) {
    const std::string wanted = UpperAscii(keyword);
    for (const std::string& line : Capabilities) {
        if (line.size() >= wanted.size() &&
            UpperAscii(std::string_view(line).substr(0, wanted.size())) == wanted)
            return line;
    }
    return {};
}

THostPort SplitHostPort(const std::string& text) {
    const std::size_t colon = text.rfind(':');
    if (colon != std::string::npos && colon > 0 && colon + 1 < text.size() &&
        text.find(':') == colon)
        return {text.substr(0, colon), text.substr(colon + 1)};
    return {text, "smtp"};
}

bool SendMailRaw(const std::string& from, const std::string& to, const std::string& host,
                 const TStrings& message, const std::string& user, const std::string& password,
                 TSendReport* report) {
    TSMTPSend smtp;
    THostPort target = SplitHostPort(host);
    smtp.TargetHost = std::move(target.Host);
    smtp.TargetPort = std::move(target.Port);
    smtp.User = user;
    smtp.Password = password;

    bool sent = false;
    const bool started = smtp.StartSession();
    if (started) {
        // A size beyond what SIZE can carry here is not declared rather than declared wrong.
        const std::int64_t size = WireSize(message);
        const std::int32_t declared =
            size <= std::numeric_limits<std::int32_t>::max() ? static_cast<std::int32_t>(size) : 0;
        sent = smtp.SetSender(from, declared) && smtp.AddRecipient(to) &&
               smtp.TransmitData(message);
    }

    if (report != nullptr) {
        report->Step = smtp.FailedStep;
        // A value refused before sending leaves the reply fields of an earlier step behind.
        const bool refusedBeforeSending =
            (report->Step == "hello" && !FitsInCommandLine(smtp.HeloName)) ||
            (report->Step == "sender" && !FitsInCommandLine(from)) ||
            (report->Step == "recipient" && !FitsInCommandLine(to));
        if (refusedBeforeSending) {
            report->SocketError = 0;
            report->ReplyCode = 0;
            report->ReplyText.clear();
        } else {
            report->SocketError = smtp.Sock.LastErrorCode;
            report->ReplyCode = smtp.ReplyCode;
            report->ReplyText = smtp.ReplyText;
        }
    }

    // After a failed start the connection is closed without QUIT, when smtp goes.
    if (started) smtp.EndSession();
    return sent;
}

}  // namespace ravenpost
