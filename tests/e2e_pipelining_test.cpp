// Pipelined sends against a real server that offers PIPELINING (postfix's smtp-sink, started by
// scripts/servers.sh), which stores each message it takes: the stored transaction is the same,
// byte for byte, as that of the plain exchange.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "smtp/message_sources.h"
#include "smtp/smtp_send.h"
#include "tests/support/e2e.h"

namespace ravenpost {
namespace {

// The stored file that holds the token, waited for with a deadline; empty when none came.
std::string StoredWith(const std::string& spool, const std::string& token) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        const std::vector<std::string> files = test::SpoolFilesWith(spool, {token});
        if (files.size() == 1) {
            std::ifstream in(std::filesystem::path(spool) / files[0], std::ios::binary);
            std::stringstream content;
            content << in.rdbuf();
            return content.str();
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << files.size() << " stored files hold " << token;
            return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The store without what differs from one connection to the next: the three lines of the
// Received header that the sink adds (its id and time).
std::string WithoutReceived(const std::string& stored) {
    const std::size_t at = stored.find("\nReceived: ");
    if (at == std::string::npos) return stored;
    std::size_t end = at + 1;
    for (int line = 0; line < 3 && end != std::string::npos; ++line) end = stored.find('\n', end) + 1;
    return stored.substr(0, at + 1) + stored.substr(end);
}

struct SendResult {
    bool sent = false;
    std::vector<std::string> trace;
};

SendResult Send(bool pipelining, const std::string& text, const std::vector<std::string>& to) {
    TSMTPSend smtp;
    smtp.TargetHost = "127.0.0.1";
    smtp.TargetPort = test::Need("RAVENPOST_SINK_PORT");
    smtp.HeloName = "client.test";
    smtp.Timeout = 10000;
    smtp.UsePipelining = pipelining;
    SendResult result;
    smtp.Trace = [&result](TTraceKind kind, const std::string& line) {
        result.trace.push_back((kind == TTraceKind::Sent ? "> " : "< ") + line.substr(0, 3));
    };
    TEnvelope envelope;
    envelope.From = "sender@ravenpost.test";
    envelope.Recipients = to;
    TTextSource message(text);
    result.sent = smtp.StartSession() &&
                  smtp.SendTransaction(envelope, message, TSessionAfter::Quit);
    smtp.EndSession();
    return result;
}

TEST(E2ePipelining, StoredMessageIsTheSameAsWithThePlainExchange) {
    RAVENPOST_SKIP_WITHOUT_E2E();
    const std::string spool = test::Need("RAVENPOST_SINK_SPOOL");
    const std::vector<std::string> to = {"one@ravenpost.test", "two@ravenpost.test",
                                         "three@ravenpost.test"};
    std::string body;
    for (int i = 0; i < 3000; ++i)  // several writes, lines with a leading full stop
        body += (i % 7 == 0 ? "." : "") + std::to_string(i) + " line of the message\n";
    body += ".\n..\n\nlast line without its end";

    std::vector<std::string> stored;
    for (const bool pipelining : {true, false}) {
        SCOPED_TRACE(pipelining ? "pipelined" : "plain");
        const std::string token = test::UniqueToken(pipelining ? "pipelined" : "plain");
        const std::string text = "Subject: " + token + "\n\n" + body;
        const SendResult result = Send(pipelining, text, to);
        ASSERT_TRUE(result.sent);
        // Pipelined: MAIL, the RCPTs and DATA all go before the first of their replies.
        const std::vector<std::string> grouped = {"> MAI", "> RCP", "> RCP", "> RCP", "> DAT",
                                                  "< 250", "< 250", "< 250", "< 250", "< 354"};
        const auto mail = std::find(result.trace.begin(), result.trace.end(), "> MAI");
        ASSERT_GE(result.trace.end() - mail, 10);
        EXPECT_EQ(std::vector<std::string>(mail, mail + 10) == grouped, pipelining);
        std::string content = WithoutReceived(StoredWith(spool, token));
        const std::size_t subject = content.find("Subject: " + token);
        ASSERT_NE(subject, std::string::npos);
        // What the sink stored after the headers it adds is the message, lines ending in LF.
        EXPECT_TRUE(content.substr(subject) == text + "\n\n") << "stored message differs";
        content.replace(subject + 9, token.size(), "TOKEN");
        stored.push_back(content);
    }
    EXPECT_TRUE(stored[0] == stored[1]) << "stores differ:\n" << stored[0] << "\n---\n" << stored[1];
}

}  // namespace
}  // namespace ravenpost
