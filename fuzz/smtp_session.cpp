// A whole session against a server that is the input: greeting, EHLO, STARTTLS (whose
// handshake then reads the input as TLS), a login, and one transaction, plain, pipelined or
// chunked, then QUIT. The first byte sets the size of each arrival, the second the session's
// settings. Checked: nothing is sent once the socket is closed; a failure names its step; a
// message the server accepted went out with its end.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "fuzz/support/fake_wire.h"
#include "smtp/message_sources.h"
#include "smtp/smtp_send.h"

using namespace ravenpost;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t settings = data[1];
    std::string server(1, static_cast<char>(data[0]));  // the arrival size stays first
    server.append(reinterpret_cast<const char*>(data) + 2, size - 2);
    fuzz::WireGuard guard(reinterpret_cast<const std::uint8_t*>(server.data()), server.size());

    TSMTPSend smtp;
    smtp.TargetHost = "127.0.0.1";
    smtp.TargetPort = "25";
    smtp.Timeout = 1000;
    smtp.Tls.Verify = false;
    switch (settings & 3) {
        case 1: smtp.TlsMode = TTlsMode::StartTlsIfOffered; break;
        case 2: smtp.TlsMode = TTlsMode::StartTlsRequired; break;
        default: break;
    }
    if (settings & 4) {
        smtp.User = "ann";
        smtp.Password = "secret";
        smtp.AllowPlainAuth = true;
    } else if (settings & 8) {
        smtp.User = "ann";
        smtp.OAuth2Token = "token";
        smtp.AllowPlainAuth = true;
    }
    smtp.UsePipelining = (settings & 16) != 0;
    smtp.UseChunking = (settings & 32) != 0;

    static const std::set<std::string> kStartSteps = {"connect", "greeting", "hello", "tls",
                                                      "login"};
    static const std::set<std::string> kSendSteps = {"sender", "recipient", "data", "message",
                                                     "size"};
    if (!smtp.StartSession()) {
        fuzz::Check(kStartSteps.count(smtp.FailedStep) == 1, "a failed start names its step");
        fuzz::Check(!guard->sentOnClosed, "nothing is sent after the socket closed");
        return 0;
    }
    TEnvelope envelope;
    envelope.From = "ann@example.org";
    for (int i = 0; i <= (settings >> 6); ++i)
        envelope.Recipients.push_back("r" + std::to_string(i) + "@example.org");
    TTextSource message("Subject: fuzz\r\n\r\n.line\r\nend\r\n");
    const bool sent = smtp.SendTransaction(envelope, message, TSessionAfter::Quit);
    if (sent) {
        fuzz::Check(smtp.FailedStep.empty(), "an accepted message names no failed step");
        const std::string& out = guard->sent;
        // Under TLS the bytes on the wire are encrypted and say nothing.
        if (smtp.Sock.Tls() == nullptr)
            fuzz::Check(out.find("\r\n..line\r\nend\r\n.\r\n") != std::string::npos ||
                            out.find(" LAST\r\nSubject: fuzz") != std::string::npos,
                        "an accepted message went out whole");
    } else {
        fuzz::Check(kSendSteps.count(smtp.FailedStep) == 1, "a failed send names its step");
    }
    smtp.EndSession();
    fuzz::Check(!guard->sentOnClosed, "nothing is sent after the socket closed");
    return 0;
}
