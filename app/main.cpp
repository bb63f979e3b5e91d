// ravenpost FROM TO SUBJECT HOST[:PORT] TEXT: sends one message and ends.
//
// Exit codes: 0 the server accepted the message (the only other sign is the beep); 1 it was
// not sent, with one line on standard error saying where it stopped, or an exception escaped;
// 2 fewer than five arguments, with the usage text on standard error.
#include <cstdio>
#include <string>

#include "mail/send_mail.h"
#include "net/block_socket.h"
#include "platform/message_box.h"
#include "platform/unhandled.h"

namespace {

using namespace ravenpost;

constexpr char kTitle[] = "Ravenpost " RAVENPOST_VERSION " - sends one message over SMTP";
constexpr char kUsage[] =
    "USAGE: Ravenpost <mail@from> <mail@to> <Subject> <SMTP-Host> <Mail-Data>";

constexpr int kExitSent = 0;
constexpr int kExitNotSent = 1;
constexpr int kExitUsage = 2;

// The server's text and the user's host go to a terminal: control bytes (a lone CR or LF
// inside a reply line among them) would break the one line or steer the terminal.
std::string Printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        out += byte < 0x20 || byte == 0x7f ? '?' : c;
    }
    return out;
}

bool HoldsLineBreak(const std::string& value) {
    return value.find_first_of("\r\n") != std::string::npos;
}

// One line that says where the transaction stopped and why.
std::string FailureLine(const TSendReport& report, const std::string& from,
                        const std::string& to, const std::string& host) {
    // Values refused before anything was sent; Step alone can't tell them from a refusal by
    // the server, the value itself can.
    if (report.Step == "sender" && HoldsLineBreak(from))
        return "the sender address holds a line break";
    if (report.Step == "recipient" && HoldsLineBreak(to))
        return "the recipient address holds a line break";
    if (report.Step == "subject") return "the subject holds a line break";

    if (report.Step == "connect")
        return "connect to " + Printable(host) + " failed: " +
               (report.SocketError != 0 ? TBlockSocket::GetErrorDesc(report.SocketError)
                                        : std::string("no connection"));
    const std::string step = report.Step.empty() ? "message" : report.Step;
    // A socket error explains a missing or cut reply better than the part that came.
    if (report.SocketError != 0)
        return step + " failed: " + TBlockSocket::GetErrorDesc(report.SocketError);
    if (!report.ReplyText.empty()) return step + " refused: " + Printable(report.ReplyText);
    if (report.ReplyCode != 0) return step + " refused: " + std::to_string(report.ReplyCode);
    return step + " failed: no reply from the server";
}

int Run(int argc, char** argv) {
    if (argc < 6) {
        MessageBoxExA(nullptr, kUsage, kTitle, MB_OK | MB_ICONEXCLAMATION, 0);
        return kExitUsage;
    }
    const std::string from = argv[1], to = argv[2], subject = argv[3], host = argv[4];
    const TStringList body{argv[5]};
    TSendReport report;
    if (SendMail(from, to, subject, host, body, &report)) {
        MessageBeep(0);
        return kExitSent;
    }
    const std::string line = "ravenpost: " + FailureLine(report, from, to, host) + "\n";
    std::fputs(line.c_str(), stderr);
    return kExitNotSent;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& error) {
        return ReportUnhandledException(error);
    } catch (...) {
        return ReportUnknownException();
    }
}
