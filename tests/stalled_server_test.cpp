// A server that stops reading: it takes the envelope and DATA (or the first BDAT), then reads
// nothing more, so the client's writes find no room. The program, the sendmail interface and
// the session give up once a write has waited the time-out, as a failure worth retrying, in
// the clear and under TLS. The waits here have deadlines: a client that hangs fails the test.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "smtp/message_sources.h"
#include "smtp/smtp_send.h"
#include "tests/support/child_process.h"
#include "tests/support/sendmail_run.h"
#include "tests/support/stalling_peer.h"
#include "tests/support/temp_files.h"

namespace ravenpost {
namespace {

using test::ChildResult;
using test::StallingPeer;

// Far more than the buffers on the way hold: the peer's small one, and the client's, which the
// system lets grow to a few MB on loopback.
constexpr std::size_t kBodyBytes = 8 << 20;
// How long a client that should give up after a second is given before the test fails.
constexpr int kDeadlineMs = 20000;
const std::string kStoppedReading = "the server stopped reading (the send timed out)";

std::string LargeBody() {
    const std::string line = std::string(76, 'x') + "\n";
    std::string body;
    body.reserve(kBodyBytes + line.size());
    while (body.size() < kBodyBytes) body += line;
    return body;
}

struct ProgramCase {
    const char* name;
    std::string ehlo;
    bool tls;
};

TEST(StalledServer, TheProgramGivesUpAfterTheTimeOutAndSaysTryLater) {
    test::TempDir dir;
    const std::string body = dir.Write("body", LargeBody());
    const ProgramCase cases[] = {
        {"DATA", "250 mx.test\r\n", false},
        {"DATA, pipelined", "250-mx.test\r\n250 PIPELINING\r\n", false},
        // Pipelined chunks go without waiting for their replies, so a write is what stalls.
        {"BDAT, pipelined", "250-mx.test\r\n250-PIPELINING\r\n250 CHUNKING\r\n", false},
        {"DATA under TLS", "250 mx.test\r\n", true},
    };
    for (const ProgramCase& c : cases) {
        SCOPED_TRACE(c.name);
        StallingPeer peer(c.ehlo, c.tls);
        std::vector<std::string> args = {RAVENPOST_BINARY, "--timeout", "1", "--body-file", body};
        if (c.tls) args.insert(args.begin() + 1, {"--tls", "-k"});
        args.insert(args.end(), {"a@b.test", "c@d.test", "big", peer.HostAndPort()});
        const ChildResult r = test::RunChild(args, kDeadlineMs);
        EXPECT_FALSE(r.timedOut) << "still writing after " << kDeadlineMs << " ms";
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 75);
        EXPECT_EQ(r.err, "ravenpost: message failed: " + kStoppedReading + "\n");
        std::vector<std::string> lines;
        EXPECT_TRUE(peer.Stalled(lines, 0)) << "the server never took the message";
    }
}

TEST(StalledServer, TheSendmailInterfaceExitsWithTempFail) {
    test::SendmailRun run;
    ASSERT_TRUE(run.ready());
    StallingPeer peer;
    // With the outbox off: the outbox's own test keeps such a message.
    run.Config("[default]\nhost = 127.0.0.1\nport = " + peer.Port() +
               "\nfrom = robot@example.org\ntimeout = 1\nqueue = false\n");
    const ChildResult r = run.Run({"a@x.test"}, "Subject: big\n\n" + LargeBody());
    EXPECT_FALSE(r.timedOut) << "still writing at the deadline";
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 75);  // EX_TEMPFAIL
    EXPECT_EQ(r.err, "ravenpost: message failed: " + kStoppedReading + "\n");
    std::vector<std::string> lines;
    EXPECT_TRUE(peer.Stalled(lines, 0));
}

// The session bounds its writes by its Timeout from the connect on, and says why it failed.
TEST(StalledServer, TheSessionFailsTheMessageWithATimeOut) {
    std::optional<StallingPeer> peer(std::in_place);
    TSMTPSend smtp("client.test");
    smtp.TargetHost = "127.0.0.1";
    smtp.TargetPort = peer->Port();
    smtp.Timeout = 500;
    ASSERT_TRUE(smtp.StartSession());
    EXPECT_EQ(smtp.Sock.SendTimeout, 500);

    TEnvelope envelope;
    envelope.From = "a@x.test";
    envelope.Recipients = {"b@y.test"};
    TTextSource message("Subject: big\r\n\r\n" + LargeBody());
    auto sent = std::async(std::launch::async, [&] {
        return smtp.SendTransaction(envelope, message, TSessionAfter::Quit);
    });
    const bool ended = sent.wait_for(std::chrono::milliseconds(kDeadlineMs)) ==
                       std::future_status::ready;
    std::vector<std::string> lines;
    EXPECT_TRUE(peer->Stalled(lines, 0));
    peer.reset();  // a client still blocked in a write fails now, when the peer closes
    ASSERT_TRUE(ended) << "still writing after " << kDeadlineMs << " ms";
    EXPECT_FALSE(sent.get());
    EXPECT_EQ(smtp.FailedStep, "message");
    EXPECT_EQ(smtp.Sock.LastErrorCode, WSAETIMEDOUT);
    EXPECT_EQ(smtp.FailedReason, kStoppedReading);
    EXPECT_EQ(lines, (std::vector<std::string>{"EHLO client.test", "MAIL FROM:<a@x.test>",
                                               "RCPT TO:<b@y.test>", "DATA"}));
    smtp.EndSession();  // the connection is closed already: nothing more goes
}

}  // namespace
}  // namespace ravenpost
