// The program as a user runs it: a child process with real arguments, its exit code and what
// it writes, against scripted SMTP peers on loopback.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "ravenpost/version.h"
#include "tests/support/child_process.h"
#include "tests/support/mail_date_shape.h"
#include "tests/support/peer.h"
#include "tests/support/smtp_peer.h"
#include "tests/support/time_locale.h"

namespace ravenpost {
namespace {

using test::ChildResult;
using test::RunChild;
using test::SmtpPeer;

constexpr char kUsageLine[] =
    "USAGE: Ravenpost <mail@from> <mail@to> <Subject> <SMTP-Host> <Mail-Data>\n";

ChildResult RunProgram(std::vector<std::string> args, bool stderrTerminal = false) {
    args.insert(args.begin(), RAVENPOST_BINARY);
    return RunChild(args, 30000, stderrTerminal);
}

// A port where nothing listens: the system's pick, closed again.
std::string DeadHostAndPort() {
    test::LoopbackListener listener;
    const std::string port = listener.portText();
    listener.Close();
    return "127.0.0.1:" + port;
}

TEST(ProgramUsage, FewerThanFiveArgumentsShowUsageAndConnectNowhere) {
    test::LoopbackListener listener;
    const std::vector<std::string> all = {"a@b.test", "c@d.test", "subject",
                                          "127.0.0.1:" + listener.portText()};
    for (std::size_t count = 0; count <= all.size(); ++count) {
        SCOPED_TRACE(count);
        const ChildResult r = RunProgram({all.begin(), all.begin() + count});
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(r.out.empty());
        // The title line first, then the usage text.
        EXPECT_TRUE(r.err.starts_with("Ravenpost " RAVENPOST_VERSION)) << r.err;
        EXPECT_TRUE(r.err.ends_with(kUsageLine)) << r.err;
        EXPECT_FALSE(listener.Accept(0).valid());
    }
}

// Five arguments, or more (the rest ignored): the fifth becomes the one body line, unchanged.
TEST(ProgramSend, DeliversTheFifthArgumentAsTheOneBodyLine) {
    const std::vector<std::vector<std::string>> extras = {{}, {"sixth"}, {"sixth", "seventh"}};
    for (const auto& extra : extras) {
        SCOPED_TRACE(extra.size());
        SmtpPeer peer;
        std::vector<std::string> args = {"a@b.test", "c@d.test", "Hello  there", peer.HostAndPort(),
                                         ".one line, a dot in front"};
        args.insert(args.end(), extra.begin(), extra.end());
        const ChildResult r = RunProgram(args);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");  // no BEL: standard error is no terminal

        const std::vector<std::string> t = peer.Transcript();
        ASSERT_GE(t.size(), 4u);
        EXPECT_EQ(t[1], "MAIL FROM:<a@b.test>");
        EXPECT_EQ(t[2], "RCPT TO:<c@d.test>");
        EXPECT_EQ(t.back(), "QUIT");
        const std::vector<std::string> data = peer.DataLines();
        ASSERT_EQ(data.size(), 8u);
        EXPECT_EQ(data[0], "from: a@b.test");
        EXPECT_EQ(data[1], "to: c@d.test");
        EXPECT_TRUE(data[2].starts_with("date: "));
        EXPECT_EQ(data[3], "subject: Hello  there");
        EXPECT_EQ(data[4], "x-mailer: Ravenpost " RAVENPOST_VERSION);
        EXPECT_TRUE(data[5].starts_with("message-id: <") && data[5].ends_with("@b.test>"))
            << data[5];
        EXPECT_EQ(data[6], "");
        EXPECT_EQ(data[7], "..one line, a dot in front");  // dot-stuffed on the wire
    }
}

// The name tables are filled from the user's locale at start; the date must not take them.
TEST(ProgramSend, DateIsEnglishUnderOtherRegionalSettings) {
    test::GermanTimeLocale german;
    if (!german.Ready()) GTEST_SKIP() << "localedef could not build a test locale";
    const char* oldPath = ::getenv("LOCPATH");
    const char* oldAll = ::getenv("LC_ALL");
    const std::string savedPath = oldPath ? oldPath : "", savedAll = oldAll ? oldAll : "";
    ::setenv("LOCPATH", german.Dir().c_str(), 1);
    ::setenv("LC_ALL", test::GermanTimeLocale::kName, 1);
    SmtpPeer peer;
    const ChildResult r = RunProgram({"a@b.test", "c@d.test", "s", peer.HostAndPort(), "text"});
    oldPath ? ::setenv("LOCPATH", savedPath.c_str(), 1) : ::unsetenv("LOCPATH");
    oldAll ? ::setenv("LC_ALL", savedAll.c_str(), 1) : ::unsetenv("LC_ALL");

    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> data = peer.DataLines();
    ASSERT_GE(data.size(), 3u);
    EXPECT_TRUE(data[2].starts_with("date: ") && test::IsMailDate(data[2].substr(6))) << data[2];
}

TEST(ProgramSend, BeepsOnATerminalOnlyWhenSent) {
    {
        SmtpPeer peer;
        const ChildResult r =
            RunProgram({"a@b.test", "c@d.test", "s", peer.HostAndPort(), "text"}, true);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "\a");
    }
    {
        SmtpPeer peer(SmtpPeer::Replies{{"RCPT", "550 5.1.1 no such user\r\n"}});
        const ChildResult r =
            RunProgram({"a@b.test", "c@d.test", "s", peer.HostAndPort(), "text"}, true);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err.find('\a'), std::string::npos) << r.err;
    }
}

// Each step the server can refuse for good gives exit 1 and one line naming that step with
// the server's last reply.
TEST(ProgramFailure, NamesTheStepAndTheServersReply) {
    struct Case {
        const char* name;
        SmtpPeer::Replies replies;
        std::string greeting;
        std::string line;
    };
    const std::string greeting = "220 mx.test ESMTP\r\n";
    const std::vector<Case> cases = {
        {"greeting", {}, "554 5.3.2 not now\r\n", "ravenpost: greeting refused: 554 5.3.2 not now\n"},
        {"hello", {{"EHLO", "502 no\r\n"}, {"HELO", "501 5.5.4 bad name\r\n"}}, greeting,
         "ravenpost: hello refused: 501 5.5.4 bad name\n"},
        {"sender", {{"MAIL", "553 5.1.8 bad sender\r\n"}}, greeting,
         "ravenpost: sender refused: 553 5.1.8 bad sender\n"},
        {"recipient", {{"RCPT", "550 5.1.1 no such user\r\n"}}, greeting,
         "ravenpost: recipient c@d.test refused: 550 5.1.1 no such user\n"},
        {"251 is a refusal", {{"RCPT", "251 2.1.5 will forward\r\n"}}, greeting,
         "ravenpost: recipient c@d.test refused: 251 2.1.5 will forward\n"},
        {"data", {{"DATA", "554 5.5.1 no valid recipients\r\n"}}, greeting,
         "ravenpost: data refused: 554 5.5.1 no valid recipients\n"},
        {"message", {{".", "552-5.3.4 too big\r\n552 5.3.4 really\r\n"}}, greeting,
         "ravenpost: message refused: 552 5.3.4 too big really\n"},
        // A bare CR or LF inside a reply line must not break the one line on the terminal.
        {"control bytes", {{"MAIL", "550 a\rb\nc\x1b[2J\r\n"}}, greeting,
         "ravenpost: sender refused: 550 a?b?c?[2J\n"},
        // C1 controls too, as raw bytes and as UTF-8; other UTF-8 stays.
        {"C1 controls", {{"MAIL", "550 \x9b" "2J \xc2\x9b" "2J \xc3\xa9t\xc3\xa9\r\n"}}, greeting,
         "ravenpost: sender refused: 550 ?2J ?2J \xc3\xa9t\xc3\xa9\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpPeer peer(c.replies, c.greeting);
        const ChildResult r =
            RunProgram({"a@b.test", "c@d.test", "s", peer.HostAndPort(), "text"});
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.line);
    }
}

// A refusal of the program's own, before MAIL: the line gives its reason, not the last reply
// the server happened to send (EHLO's 250).
TEST(ProgramFailure, ARefusalBeforeMailSaysWhy) {
    struct Case {
        std::string from, to, address;
    };
    const std::vector<Case> cases = {
        {"J\xc3\xb6rg <j\xc3\xb6rg@b\xc3\xbc" "cher.test>", "c@d.test",
         "j\xc3\xb6rg@b\xc3\xbc" "cher.test"},
        {"a@b.test", "c@d.test, Zo\xc3\xab <z\xc3\xb6@d.test>", "z\xc3\xb6@d.test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        SmtpPeer peer(SmtpPeer::Replies{{"EHLO", "250-mx.test\r\n250 8BITMIME\r\n"}});
        const ChildResult r = RunProgram({c.from, c.to, "s", peer.HostAndPort(), "text"});
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "ravenpost: sender failed: the address " + c.address +
                             " holds characters outside ASCII, and the server does not offer "
                             "SMTPUTF8 to carry them\n");
        for (const std::string& line : peer.Transcript())
            EXPECT_FALSE(line.starts_with("MAIL")) << line;
    }
}

TEST(ProgramFailure, ServerNotThere) {
    const std::string host = DeadHostAndPort();
    const ChildResult r = RunProgram({"a@b.test", "c@d.test", "s", host, "text"});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 75);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ravenpost: connect to " + host + " failed: Connection refused\n");
}

// A line break in a header value would add header lines (and, in an address, SMTP
// commands): nothing is sent, no connection is made, and the line says which value.
TEST(ProgramFailure, LineBreakInAHeaderValueSendsNothing) {
    struct Case {
        std::string from, to, subject, line;
    };
    const std::vector<Case> cases = {
        {"b@y>\r\nRCPT TO:<x@y", "c@d.test", "s", "the sender address holds a line break"},
        {"a@b.test", "c@d.test>\r\nDATA", "s", "the recipient address holds a line break"},
        {"a@b.test", "c@d\rtest", "s", "the recipient address holds a line break"},
        {"a@b.test", "c@d.test", "hi\nbcc: e@f.test", "the subject holds a line break"},
        {"a@b.test", "c@d.test", "hi\r", "the subject holds a line break"},
    };
    test::LoopbackListener listener;
    const std::string host = "127.0.0.1:" + listener.portText();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const ChildResult r = RunProgram({c.from, c.to, c.subject, host, "text"});
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "ravenpost: " + c.line + "\n");
        EXPECT_FALSE(listener.Accept(0).valid());
    }
}

}  // namespace
}  // namespace ravenpost
