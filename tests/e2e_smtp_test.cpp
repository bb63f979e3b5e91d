// The program against a real SMTP server (aiosmtpd, started by scripts/servers.sh), which
// stores each message it accepts as JSON in its spool directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "ravenpost/version.h"
#include "tests/support/child_process.h"
#include "tests/support/e2e.h"
#include "tests/support/mail_date_shape.h"
#include "tests/support/peer.h"
#include "tests/support/spool.h"
#include "tests/support/temp_files.h"

namespace ravenpost {
namespace {

using test::ChildResult;
using test::RunProgram;

class EndToEndSmtp : public ::testing::Test {
protected:
    void SetUp() override {
        RAVENPOST_SKIP_WITHOUT_E2E();
        const char* port = std::getenv("RAVENPOST_SMTP_PORT");
        const char* spool = std::getenv("RAVENPOST_SMTP_SPOOL");
        ASSERT_TRUE(port != nullptr && spool != nullptr)
            << "RAVENPOST_E2E is set but RAVENPOST_SMTP_PORT or RAVENPOST_SMTP_SPOOL is missing";
        host_ = std::string("127.0.0.1:") + port;
        spool_ = spool;
        std::random_device seed;
        token_ = "t" + std::to_string(seed()) + std::to_string(seed());
    }

    std::vector<test::SpooledMessage> StoredWith(const std::string& text, int waitMs) const {
        return test::SpooledWith(spool_, text, waitMs);
    }

    std::string host_, spool_, token_;
};

TEST_F(EndToEndSmtp, ServerStoresEnvelopeHeaderBlockAndBody) {
    const std::string from = "sender-" + token_ + "@ravenpost.test";
    const std::string to = "rcpt-" + token_ + "@example.test";
    const std::string subject = "e2e " + token_;
    // A line that begins with "." arrives with a single dot after the server's un-stuffing.
    const std::string text = ".dot first " + token_;
    const ChildResult r = RunProgram({from, to, subject, host_, text, "ignored"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    const std::vector<test::SpooledMessage> stored = StoredWith(token_, 5000);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].mailFrom, from);
    EXPECT_EQ(stored[0].rcptTos, std::vector<std::string>{to});
    // The header block, with the date and the message-id in their places; then the empty
    // line and the body.
    const std::string& content = stored[0].content;
    const std::string head = "from: " + from + "\r\nto: " + to + "\r\ndate: ";
    const std::string middle = "\r\nsubject: " + subject +
                               "\r\nx-mailer: Ravenpost " RAVENPOST_VERSION "\r\nmessage-id: <";
    const std::string tail = "@ravenpost.test>\r\n\r\n" + text + "\r\n";
    ASSERT_TRUE(content.starts_with(head) && content.ends_with(tail)) << content;
    const std::size_t at = content.find(middle);
    ASSERT_NE(at, std::string::npos) << content;
    EXPECT_TRUE(test::IsMailDate(content.substr(head.size(), at - head.size()))) << content;
}

// A text written with line breaks becomes lines of its own, each dot-stuffed on the way;
// the server (which checks the declared SIZE) takes it as its writer meant.
TEST_F(EndToEndSmtp, LineBreaksInTheTextBecomeLines) {
    const std::string text = "one " + token_ + "\n.two\r\n..three\rfour";
    const ChildResult r = RunProgram({"a@ravenpost.test", "b@example.test", "s", host_, text});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::vector<test::SpooledMessage> stored = StoredWith(token_, 5000);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(stored[0].content.ends_with("\r\n\r\none " + token_ + "\r\n.two\r\n..three\r\nfour\r\n"))
        << stored[0].content;
}

TEST_F(EndToEndSmtp, RefusedRecipientExitsOneWithTheServersReply) {
    const ChildResult r = RunProgram(
        {"a@ravenpost.test", "nobody@refuse.invalid", "s " + token_, host_, "text " + token_});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ravenpost: recipient nobody@refuse.invalid refused: 550 5.1.1 no such user\n");
    EXPECT_TRUE(StoredWith(token_, 0).empty());
}

// No connection is worth trying again later (EX_TEMPFAIL).
TEST_F(EndToEndSmtp, ServerNotThereExitsSeventyFive) {
    test::LoopbackListener listener;
    const std::string host = "127.0.0.1:" + listener.portText();
    listener.Close();
    const ChildResult r = RunProgram({"a@ravenpost.test", "b@example.test", "s", host, "t"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 75);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ravenpost: connect to " + host + " failed: Connection refused\n");
}

// Through microsocks with a user name and password: the password comes from the
// environment, never from the command line; a wrong one is refused for good.
TEST_F(EndToEndSmtp, ThroughAProxyWithUserAndPassword) {
    const std::string port = test::Need("RAVENPOST_SOCKS_AUTH_PORT");
    const std::string user = test::Need("RAVENPOST_SOCKS_USER");
    const std::string password = test::Need("RAVENPOST_SOCKS_PASSWORD");
    const std::string proxy = "socks5://" + user + "@127.0.0.1:" + port;
    ChildResult r;
    {
        const test::ScopedEnv env("RAVENPOST_PROXY_PASSWORD", password.c_str());
        r = RunProgram({"--proxy", proxy, "a@ravenpost.test", "b@example.test", "s " + token_,
                        host_, "via proxy " + token_});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(StoredWith(token_, 5000).size(), 1u);
    }
    const test::ScopedEnv env("RAVENPOST_PROXY_PASSWORD", "wrong");
    r = RunProgram({"--proxy", proxy, "a@ravenpost.test", "b@example.test", "s", host_, "t"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "ravenpost: connect to " + host_ + " through the proxy 127.0.0.1:" + port +
                         " failed: the proxy refused the user name or password\n");
}

// socks5h: the proxy is handed the server's name; without a proxy user none is offered.
TEST_F(EndToEndSmtp, ThroughAProxyThatResolves) {
    const std::string port = test::Need("RAVENPOST_SOCKS_PORT");
    const ChildResult r =
        RunProgram({"-v", "--proxy", "socks5h://127.0.0.1:" + port, "a@ravenpost.test",
                    "b@example.test", "s " + token_, host_, "resolved " + token_});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.err.starts_with("*** connecting to " + host_ + " through 127.0.0.1:" + port +
                                  "\n"))
        << r.err;
    EXPECT_EQ(StoredWith(token_, 5000).size(), 1u);
}

}  // namespace
}  // namespace ravenpost
