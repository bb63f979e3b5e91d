// The reply reader and the status-code parser: a server's bytes, read reply after reply until
// the connection ends. Checked: a whole reply has the code of its first line and every line
// but the last announces another; the caps hold; a reply that did not end closes the socket;
// the status fields are all 0 or a class with subject and detail in range.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/fake_wire.h"
#include "smtp/smtp_send.h"

using namespace ravenpost;

namespace {

// The code a reply line carries, worked out apart from the reader: its first three bytes
// when all are digits, else 0.
std::int32_t CodeOf(const std::string& line) {
    const std::string head = line.substr(0, 3);
    const bool digits = head.size() == 3 && std::all_of(head.begin(), head.end(), [](char c) {
                            return c >= '0' && c <= '9';
                        });
    return digits ? std::stoi(head) : 0;
}

void CheckStatus(const TSMTPSend& smtp) {
    const bool none = smtp.StatusClass == 0 && smtp.StatusSubject == 0 && smtp.StatusDetail == 0;
    fuzz::Check(none || (smtp.StatusClass >= 1 && smtp.StatusClass <= 9),
                "status class is one digit");
    fuzz::Check(smtp.StatusSubject >= 0 && smtp.StatusSubject <= 999, "status subject in range");
    fuzz::Check(smtp.StatusDetail >= 0 && smtp.StatusDetail <= 999, "status detail in range");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::WireGuard guard(data, size);
    TSMTPSend smtp;
    smtp.TargetHost = "127.0.0.1";
    smtp.TargetPort = "25";
    if (!smtp.OpenConnection()) return 0;
    // Every reply takes at least one byte, so the input bounds the loop.
    while (smtp.Sock.Handle != INVALID_SOCKET) {
        const std::int32_t code = smtp.ReadReply();
        const auto& lines = smtp.ReplyLines;
        fuzz::Check(!lines.empty(), "a reply has a line");
        fuzz::Check(lines.size() <= static_cast<std::size_t>(TSMTPSend::kMaxReplyLines),
                    "at most kMaxReplyLines lines");
        for (const std::string& line : lines)
            fuzz::Check(line.size() <= static_cast<std::size_t>(TSMTPSend::kMaxReplyLineLength),
                        "no line over the cap");
        fuzz::Check(smtp.ReplyText == lines.back(), "ReplyText is the last line");
        CheckStatus(smtp);
        if (smtp.Sock.LastErrorCode != 0) {
            fuzz::Check(smtp.Sock.Handle == INVALID_SOCKET, "a reply that did not end closes");
            break;
        }
        fuzz::Check(code == smtp.ReplyCode && code == CodeOf(lines.front()),
                    "the code is the first line's");
        for (std::size_t i = 0; i + 1 < lines.size(); ++i)
            fuzz::Check(lines[i].size() > 3 && lines[i][3] == '-', "inner lines announce more");
        fuzz::Check(lines.back().find('-') != 3, "the last line announces no more");
    }
    // The parser alone, on the input as one line.
    smtp.ParseStatusCode(std::string(reinterpret_cast<const char*>(data), size));
    CheckStatus(smtp);
    return 0;
}
