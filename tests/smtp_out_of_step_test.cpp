// A reply that did not end (cut off by a time-out, or over a cap) leaves the rest of it, or a
// late reply, on the way to be read as the answer to the next command. The session must end at
// that step: the step fails, the socket is closed, no further command goes.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "smtp/smtp_send.h"
#include "platform/socket_api.h"
#include "tests/support/peer.h"
#include "tests/support/smtp_peer.h"

namespace ravenpost {
namespace {

using Lines = std::vector<std::string>;

std::string Repeat(const std::string& line, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += line;
    return out;
}

// Greets, answers the first command (after `answered` commands answered "250 ok") with the
// scripted bytes, then answers every later line "250 ok", as a server that is one reply ahead
// would, so a client that goes on is seen going on. Records every line the client sent.
class OutOfStepPeer {
public:
    OutOfStepPeer(std::string bytes, int answered)
        : peer_([this, bytes = std::move(bytes), answered](test::PeerConnection& c) {
              if (!c.Send("220 mx.test ESMTP\r\n")) return;
              std::string line;
              for (int n = 0; c.ReadLine(line); ++n) {
                  {
                      std::lock_guard<std::mutex> lock(mutex_);
                      lines_.push_back(line);
                  }
                  if (!c.Send(n == answered ? bytes : "250 ok\r\n")) return;
              }
          }) {}

    std::string port() const { return peer_.portText(); }
    Lines Received() {
        peer_.Join();
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    Lines lines_;
    test::ScriptedPeer peer_;  // last: its thread uses the members above
};

void Aim(TSMTPSend& smtp, const std::string& port, std::int32_t timeout) {
    smtp.TargetHost = "127.0.0.1";
    smtp.TargetPort = port;
    smtp.HeloName = "client.test";
    smtp.Timeout = timeout;
}

struct BrokenReply {
    const char* name;
    std::string bytes;
    std::int32_t timeout;  // ms; short where the wait is meant to end without a reply
    std::int32_t error;
};

const std::vector<BrokenReply> kBrokenReplies = {
    {"a line over 64 KiB", "250-" + std::string(70 * 1024, 'x') + "\r\n250 ok\r\n", 5000, 10055},
    {"more than 1000 lines", Repeat("250-x\r\n", 1001) + "250 ok\r\n", 5000, 10055},
    {"no reply in time", "", 200, 10060},
    {"a first line, then nothing in time", "250-mx.test\r\n", 200, 10060},
    {"lines with different codes", "250-mx.test\r\n554 5.7.1 rejected\r\n", 5000, 10053},
};

TEST(OutOfStep, BrokenEhloReplyEndsTheSessionWithoutHelo) {
    for (const BrokenReply& c : kBrokenReplies) {
        SCOPED_TRACE(c.name);
        OutOfStepPeer peer(c.bytes, 0);
        TSMTPSend smtp;
        Aim(smtp, peer.port(), c.timeout);
        EXPECT_FALSE(smtp.StartSession());
        EXPECT_EQ(smtp.FailedStep, "hello");
        EXPECT_EQ(smtp.Sock.LastErrorCode, c.error);
        EXPECT_EQ(smtp.Sock.Handle, INVALID_SOCKET);
        // A time-out says itself in the socket's error; "no buffer space" would not.
        if (c.error == 10055) {
            EXPECT_EQ(smtp.FailedReason, "the reply to EHLO broke the size limits for replies");
        }
        if (c.error == 10053) {
            EXPECT_EQ(smtp.FailedReason, "the reply to EHLO is broken (its lines carry different "
                                         "codes): 250 mx.test 554 5.7.1 rejected");
        }
        EXPECT_EQ(peer.Received(), (Lines{"EHLO client.test"}));
    }
}

TEST(OutOfStep, BrokenReplyToAStepFailsItAndClosesTheConnection) {
    for (const BrokenReply& c : kBrokenReplies) {
        SCOPED_TRACE(c.name);
        OutOfStepPeer peer(c.bytes, 1);  // EHLO answered, MAIL FROM broken
        TSMTPSend smtp;
        Aim(smtp, peer.port(), c.timeout);
        ASSERT_TRUE(smtp.StartSession());
        EXPECT_FALSE(smtp.SetSender("me@example.org", 0));
        EXPECT_EQ(smtp.FailedStep, "sender");
        EXPECT_EQ(smtp.Sock.LastErrorCode, c.error);
        EXPECT_EQ(smtp.Sock.Handle, INVALID_SOCKET);
        smtp.EndSession();  // nothing more goes over a closed connection
        EXPECT_EQ(peer.Received(), (Lines{"EHLO client.test", "MAIL FROM:<me@example.org>"}));
    }
}

TEST(OutOfStep, BrokenGreetingEndsTheSessionBeforeEhlo) {
    test::ScriptedPeer peer([](test::PeerConnection& c) {
        c.Send("220-mx.test\r\n");  // and never the rest
        c.ReadToClose();
    });
    TSMTPSend smtp;
    Aim(smtp, peer.portText(), 200);
    EXPECT_FALSE(smtp.StartSession());
    EXPECT_EQ(smtp.FailedStep, "greeting");
    EXPECT_EQ(smtp.Sock.Handle, INVALID_SOCKET);
}

// A reply cut off by the peer's close in a login exchange ends the login there: no credentials
// (or a second EHLO after a cut success) are written to the closed socket, whose cause of
// failure stays the one reported.
TEST(OutOfStep, CutReplyEndsTheLogin) {
    struct Case {
        std::string mechanism;
        std::string cut;    // the reply to the AUTH line, announcing a line that never comes
        std::string traced;  // the AUTH line as the trace shows it
    };
    const std::vector<Case> cases = {
        {"LOGIN", "334-VXNlcm5hbWU6\r\n", "AUTH LOGIN"},
        {"CRAM-MD5", "334-PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2U+\r\n", "AUTH CRAM-MD5"},
        {"PLAIN", "235-2.7.0 Authentication\r\n", "AUTH PLAIN *** (credentials)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mechanism);
        test::ScriptedPeer peer([&c](test::PeerConnection& conn) {
            std::string line;
            if (!conn.Send("220 mx.test ESMTP\r\n") || !conn.ReadLine(line)) return;
            if (!conn.Send("250-mx.test\r\n250 AUTH " + c.mechanism + "\r\n") ||
                !conn.ReadLine(line))
                return;
            conn.Send(c.cut);
        });
        TSMTPSend smtp;
        Aim(smtp, peer.portText(), 5000);
        smtp.User = "tim";
        smtp.Password = "secret";
        smtp.AllowPlainAuth = true;
        Lines sent;
        smtp.Trace = [&sent](TTraceKind kind, const std::string& line) {
            if (kind == TTraceKind::Sent) sent.push_back(line);
        };
        EXPECT_FALSE(smtp.StartSession());
        EXPECT_EQ(smtp.FailedStep, "login");
        EXPECT_FALSE(smtp.Authenticated);
        EXPECT_EQ(smtp.Sock.Handle, INVALID_SOCKET);
        EXPECT_NE(smtp.Sock.LastErrorCode, 0);
        EXPECT_NE(smtp.Sock.LastErrorCode, WSAENOTSOCK);
        EXPECT_EQ(sent, (Lines{"EHLO client.test", c.traced}));
    }
}

// An EHLO reply of 999 lines of 64 KiB each once cost the program about 131 MB, held twice
// (as reply lines and as capabilities). Reading stops where the reply passes 1 MiB.
TEST(OutOfStep, HostileEhloReplyIsRefusedAtItsFirstMebibyte) {
    const std::string line = "250-" + std::string(65530, 'h') + "\r\n";  // 64 KiB with CR LF
    test::ScriptedPeer peer([&line](test::PeerConnection& c) {
        std::string command;
        if (!c.Send("220 mx.test ESMTP\r\n") || !c.ReadLine(command)) return;
        for (int i = 0; i < 998; ++i)
            if (!c.Send(line)) return;  // the client has gone
        c.Send("250 end\r\n");
        c.ReadToClose();
    });
    TSMTPSend smtp;
    Aim(smtp, peer.portText(), 5000);
    EXPECT_FALSE(smtp.StartSession());
    EXPECT_EQ(smtp.FailedStep, "hello");
    EXPECT_EQ(smtp.Sock.LastErrorCode, 10055);
    EXPECT_EQ(smtp.FailedReason, "the reply to EHLO broke the size limits for replies");
    EXPECT_EQ(smtp.Sock.Handle, INVALID_SOCKET);
    // Sixteen whole lines make 1 MiB; the seventeenth passes it.
    EXPECT_EQ(smtp.ReplyLines.size(), 17u);
    EXPECT_TRUE(smtp.Capabilities.empty());
}

// As the program saw it: after an EHLO reply over the cap the whole message went, and the
// refusal shown was an earlier reply's ("data refused: 250 ok").
TEST(OutOfStep, SendMailStopsAtHelloWhenTheEhloReplyBreaksTheCap) {
    test::SmtpPeer peer({{"EHLO", "250-" + std::string(70 * 1024, 'x') + "\r\n250 SIZE\r\n"}});
    TSendReport report;
    EXPECT_FALSE(SendMailRaw("me@example.org", "you@example.org", peer.HostAndPort(),
                             {"hello"}, "", "", &report));
    EXPECT_EQ(report.Step, "hello");
    EXPECT_EQ(report.SocketError, 10055);
    const Lines& sent = peer.Transcript();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].starts_with("EHLO ")) << sent[0];
}

}  // namespace
}  // namespace ravenpost
