// A server's reply as a person meets it: in the error line, the mail log and the outbox, whole
// however many lines it has; and a reply that cannot be trusted, never taken for acceptance.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "outbox/outbox.h"
#include "tests/support/child_process.h"
#include "tests/support/group_peer.h"
#include "tests/support/sendmail_run.h"
#include "tests/support/smtp_peer.h"
#include "tests/support/temp_files.h"

namespace ravenpost {
namespace {

using Lines = std::vector<std::string>;
using test::ChildResult;
using test::RunChild;
using test::SmtpPeer;

// The value of key in a mail log line, quoted or bare (the texts here hold no '"' or '\').
std::string LogValue(const std::string& line, const std::string& key) {
    const std::size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) return "(no " + key + ")";
    const std::size_t start = at + key.size() + 2;
    if (line[start] == '"') return line.substr(start + 1, line.find('"', start + 1) - start - 1);
    return line.substr(start, line.find(' ', start) - start);
}

std::string LastLine(const std::string& path) {
    std::ifstream in(path);
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return last;
}

std::vector<TOutboxEntry> Kept(const std::string& folder) {
    std::vector<std::string> problems;
    return TOutbox(folder).List(true, problems);
}

// Whether two texts are equal; else where they part, without printing a 64 KiB line whole.
::testing::AssertionResult Same(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    const std::size_t from = at < 40 ? 0 : at - 40;
    return ::testing::AssertionFailure()
           << "sizes " << got.size() << " and " << want.size() << ", apart at " << at << ": \""
           << got.substr(from, 80) << "\" vs \"" << want.substr(from, 80) << "\"";
}

// The program's own form, and the sendmail form with an account, an outbox and a log.
class ProgramReply : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(run_.ready());
        outbox_ = run_.dir().path() + "/outbox";
        log_ = run_.dir().path() + "/mail.log";
        // Only this test's outbox is listed and flushed.
        state_.emplace("XDG_STATE_HOME", (run_.dir().path() + "/state").c_str());
    }

    ChildResult Program(const std::string& hostAndPort, Lines options = {}) const {
        Lines args = {RAVENPOST_BINARY, "--log", log_};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"a@b.test", "c@d.test", "s", hostAndPort, "text"});
        return RunChild(args);
    }

    // The sendmail form with the account aimed at hostAndPort.
    ChildResult Sendmail(const std::string& hostAndPort, Lines args) const {
        run_.Config(test::AccountFor(hostAndPort, "Robot <robot@example.org>",
                                     "outbox = " + outbox_ + "\nlogfile = " + log_ + "\n"));
        return run_.Run(std::move(args), "Subject: s\n\ntext\n");
    }

    // The program's own form with the test's configuration.
    ChildResult Configured(Lines args) const {
        args.insert(args.begin(), {RAVENPOST_BINARY, "--config", run_.dir().path() + "/config"});
        return RunChild(args);
    }

    test::SendmailRun run_;
    std::optional<test::ScopedEnv> state_;
    std::string outbox_, log_;
};

// Gmail's answer to an unknown recipient is three lines; only the last one reached the user,
// and the one that says what happened was lost.
TEST_F(ProgramReply, AWholeReplyReachesTheErrorLineTheLogAndTheOutbox) {
    const std::string x(30000, 'x');
    // "{c}" stands for the reply code, "{k}" for the class of the enhanced status.
    struct Case {
        const char* name;
        Lines lines;
        std::string joined;  // before the cut, for a reply past the cap
        bool cut = false;
    };
    const std::vector<Case> cases = {
        {"one line", {"{c} {k}.2.1 mailbox busy"}, "{c} {k}.2.1 mailbox busy"},
        {"several with the same code",
         {"{c}-{k}.2.1 The email account that you tried to reach is over its quota. Please try",
          "{c}-{k}.2.1 again in a few minutes or",
          "{c} {k}.2.1 later. https://support.example/?p=OverQuota"},
         "{c} {k}.2.1 The email account that you tried to reach is over its quota. Please try "
         "again in a few minutes or later. https://support.example/?p=OverQuota"},
        {"enhanced codes that differ",
         {"{c}-{k}.2.1 busy", "{c} {k}.3.0 queue full"},
         "{c} {k}.2.1 busy {k}.3.0 queue full"},
        {"a reply at the cap",
         {"{c}-{k}.2.1 " + x, "{c}-{k}.2.1 " + x, "{c} {k}.2.1 " + x},
         "{c} {k}.2.1 " + x + " " + x + " " + x,
         true},
    };
    auto shaped = [](std::string text, const std::string& code) {
        for (std::size_t at; (at = text.find("{c}")) != std::string::npos;)
            text.replace(at, 3, code);
        for (std::size_t at; (at = text.find("{k}")) != std::string::npos;)
            text.replace(at, 3, code.substr(0, 1));
        return text;
    };
    // What a person reads: within 64 KiB, with an ellipsis where it is cut.
    auto joined = [&](const Case& c, const std::string& code) {
        const std::string whole = shaped(c.joined, code);
        return c.cut ? whole.substr(0, 65536 - 3) + "..." : whole;
    };
    auto wire = [&](const Lines& lines, const std::string& code) {
        std::string bytes;
        for (const std::string& line : lines) bytes += shaped(line, code) + "\r\n";
        return bytes;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string refusal = "recipient c@d.test refused: " + joined(c, "451");
        {
            // The error line, and the log line of the failure, which repeats it.
            SmtpPeer peer({{"RCPT", wire(c.lines, "451")}});
            const ChildResult r = Program(peer.HostAndPort());
            EXPECT_EQ(r.exitCode, 75);
            EXPECT_TRUE(Same(r.err, "ravenpost: " + refusal + "\n"));
            const std::string line = LastLine(log_);
            EXPECT_EQ(LogValue(line, "event"), "failed");
            EXPECT_TRUE(Same(LogValue(line, "reply"), refusal));
        }
        {
            // The log line of a message sent: the server's whole answer to it.
            SmtpPeer peer({{".", wire(c.lines, "250")}});
            const ChildResult r = Program(peer.HostAndPort());
            EXPECT_EQ(r.exitCode, 0) << r.err;
            const std::string line = LastLine(log_);
            EXPECT_EQ(LogValue(line, "event"), "sent");
            EXPECT_TRUE(Same(LogValue(line, "reply"), joined(c, "250")));
        }
        {
            // The outbox keeps the message with the whole reply as its reason, and lists it.
            SmtpPeer peer({{"RCPT", wire(c.lines, "451")}});
            const ChildResult r = Sendmail(peer.HostAndPort(), {"c@d.test"});
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_NE(r.err.find("(" + refusal + ")"), std::string::npos) << r.err.substr(0, 300);
            const std::vector<TOutboxEntry> kept = Kept(outbox_);
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_TRUE(Same(kept[0].LastReason, refusal));
            const ChildResult listed = Configured({"--outbox"});
            EXPECT_EQ(listed.exitCode, 0) << listed.err;
            EXPECT_NE(listed.out.find(std::string(26, ' ') + " " + refusal + "\n"),
                      std::string::npos)
                << listed.out.substr(0, 500);
            EXPECT_EQ(Configured({"--outbox-remove", kept[0].Id}).exitCode, 0);
        }
    }
}

// A reply whose lines carry two codes, or a reply more than there were commands: what the
// server did is unknown, so the program says so and exits 75, and the outbox keeps the
// message, whether it was sent at once or flushed.
TEST_F(ProgramReply, AReplyThatCannotBeTrustedIsNeverASuccess) {
    struct Case {
        const char* name;
        std::string ehlo;
        std::string command;  // the start of the line answered with reply; "LAST" a last chunk
        std::string reply;
        std::string line;  // the error line, after "ravenpost: "
    };
    const std::string plain = "250 mx.test\r\n";
    const std::string chunking = "250-mx.test\r\n250-PIPELINING\r\n250 CHUNKING\r\n";
    const std::vector<Case> cases = {
        {"MAIL", plain, "MAIL FROM:", "250-2.1.0 ok\r\n550 5.7.1 not you\r\n",
         "sender failed: the reply to MAIL FROM:<a@b.test> is broken (its lines carry different "
         "codes): 250 2.1.0 ok 550 5.7.1 not you"},
        {"RCPT", plain, "RCPT TO:<c@d.test>", "250-2.1.5 ok\r\n550 5.1.1 no such user\r\n",
         "recipient c@d.test failed: the reply to RCPT TO:<c@d.test> is broken (its lines carry "
         "different codes): 250 2.1.5 ok 550 5.1.1 no such user"},
        {"after the data", plain, ".", "250-2.0.0 queued\r\n554 5.7.1 rejected\r\n",
         "message failed: the reply to the end of the message is broken (its lines carry "
         "different codes): 250 2.0.0 queued 554 5.7.1 rejected"},
        {"the last chunk answered twice", chunking, "LAST",
         "250 2.0.0 ok\r\n554 5.7.1 rejected\r\n",
         "message failed: the server sent more replies than there were commands: 554 5.7.1 "
         "rejected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = [&c](const std::string& line) -> std::optional<std::string> {
            if (c.command == "LAST" ? line.ends_with(" LAST") : line.starts_with(c.command))
                return c.reply;
            return std::nullopt;
        };
        {
            test::GroupPeer peer({c.ehlo, answer});
            const ChildResult r = Program("127.0.0.1:" + peer.portText());
            EXPECT_EQ(r.exitCode, 75);
            EXPECT_EQ(r.err, "ravenpost: " + c.line + "\n");
        }
        std::string id;
        {
            // Kept rather than counted as sent.
            test::GroupPeer peer({c.ehlo, answer});
            const ChildResult r = Sendmail("127.0.0.1:" + peer.portText(), {"c@d.test"});
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_TRUE(r.err.starts_with("ravenpost: the message waits in the outbox as "))
                << r.err;
            const std::vector<TOutboxEntry> kept = Kept(outbox_);
            ASSERT_EQ(kept.size(), 1u);
            id = kept[0].Id;
        }
        {
            // A flush that meets the same server keeps it too.
            EXPECT_EQ(Configured({"--outbox-retry", id}).exitCode, 0);
            test::GroupPeer peer({c.ehlo, answer});
            const ChildResult r = Sendmail("127.0.0.1:" + peer.portText(), {"-q"});
            EXPECT_EQ(r.exitCode, 0) << r.err;
            const std::vector<TOutboxEntry> kept = Kept(outbox_);
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_EQ(kept[0].Id, id);
            EXPECT_FALSE(kept[0].Failed);
            EXPECT_EQ(kept[0].Attempts, 2);
            EXPECT_GT(peer.Reads().size(), 1u);  // the flush did try it
            EXPECT_EQ(Configured({"--outbox-remove", id}).exitCode, 0);
        }
    }
}

}  // namespace
}  // namespace ravenpost
