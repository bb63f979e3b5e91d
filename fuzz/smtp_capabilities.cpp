// The EHLO reply and the capability list learnt from it: after a fixed greeting, the input is
// everything the server says to EHLO (and to HELO when EHLO is refused). Checked: a session
// that started has one capability per line after the first, SIZE is advertised exactly when
// the list names it and its limit is never negative; a failed start closes or says why.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/fake_wire.h"
#include "smtp/smtp_send.h"

using namespace ravenpost;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string server = "220 fuzz.example ESMTP\r\n";
    server.append(reinterpret_cast<const char*>(data), size);
    fuzz::WireGuard guard(server);
    TSMTPSend smtp;
    smtp.TargetHost = "127.0.0.1";
    smtp.TargetPort = "25";
    const bool started = smtp.StartSession();
    fuzz::Check(!guard->sentOnClosed, "nothing is sent after the socket closed");
    if (!started) {
        fuzz::Check(smtp.FailedStep == "hello", "only the hello step can fail here");
        return 0;
    }
    if (smtp.Extended) {
        fuzz::Check(smtp.Capabilities.size() + 1 == smtp.ReplyLines.size(),
                    "one capability per line after the first");
        for (std::size_t i = 1; i < smtp.ReplyLines.size(); ++i) {
            const std::string& line = smtp.ReplyLines[i];
            fuzz::Check(smtp.Capabilities[i - 1] == (line.size() > 4 ? line.substr(4) : ""),
                        "a capability is its line after the code");
        }
        fuzz::Check(smtp.SizeAdvertised == !smtp.FindCapability("SIZE").empty(),
                    "SIZE advertised exactly when listed");
    } else {
        fuzz::Check(smtp.Capabilities.empty() && !smtp.SizeAdvertised, "HELO learns nothing");
    }
    fuzz::Check(smtp.MaxMessageSize >= 0, "the size limit is not negative");
    for (const char* keyword : {"AUTH", "PIPELINING", "CHUNKING", "8BITMIME", "STARTTLS"})
        smtp.FindCapability(keyword);
    return 0;
}
