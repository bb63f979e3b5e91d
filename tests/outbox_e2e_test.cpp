// The outbox against real servers: aiosmtpd (tests/e2e/smtpd.py), the one of the test script
// and one a test starts itself on a port where nothing listened when the message came.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "outbox/outbox.h"
#include "smtp/message_sources.h"
#include "tests/support/child_process.h"
#include "tests/support/e2e.h"
#include "tests/support/own_smtpd.h"
#include "tests/support/sendmail_run.h"
#include "tests/support/spool.h"
#include "tests/support/temp_files.h"

namespace ravenpost {
namespace {

using test::ChildResult;
using test::FreePort;
using test::OwnServer;
using test::SpooledMessage;

// The message bytes the outbox keeps under id.
std::string KeptBytes(const std::string& folder, const std::string& id, bool failed = false) {
    // A new TOutbox on the same folder, so the bytes come from what the run under test left on
    // disk.
    TOutbox outbox(folder);
    std::string error;
    // The lock is also the way to the message: Message() reads through it. With failed set it
    // looks among the failed ones. It is let go on return, which matters because a flush leaves
    // alone a message that somebody else holds.
    std::unique_ptr<TOutboxLock> lock = outbox.Lock(id, failed, error);
    if (!lock) {
        // ADD_FAILURE only records the failure and goes on, and ASSERT_* cannot stand in a
        // function that returns a value. Hence the explicit return of an empty string, on which
        // the caller's own checks then fail as well.
        ADD_FAILURE() << "cannot lock " << id << ": " << error;
        return {};
    }
    std::string bytes;
    // The loop has no body because it counts on Read adding to the end of bytes, at most 65536 at
    // a time, until nothing more comes.
    while (lock->Message().Read(bytes, 65536) > 0) {
    }
    return bytes;
}

// Lists what waits and, unless withFailed is false, what has failed for good. A problem told by
// List fails the test, so a count of 0 means that the messages are gone and not that they could
// not be read.
std::vector<TOutboxEntry> Kept(const std::string& folder, bool withFailed = true) {
    std::vector<std::string> problems;
    const std::vector<TOutboxEntry> entries = TOutbox(folder).List(withFailed, problems);
    EXPECT_EQ(problems, std::vector<std::string>{});
    return entries;
}

// Gives each test its own folder with configuration and outbox, and a token for its subjects. The
// token is needed because tests share the server of the test script: its spool also holds the mail
// of others, and a test finds its own only by searching for the token.
class OutboxEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes first and belongs in SetUp: after a skip or a fatal failure here, googletest does
        // not run the body of the test.
        RAVENPOST_SKIP_WITHOUT_E2E();
        ASSERT_TRUE(run_.ready());
        // Only the path is set. The folder is left for the program to make, and the test of
        // --queue relies on that when it checks that a plain failed send made none.
        outbox_ = run_.dir().path() + "/outbox";
        token_ = test::UniqueToken("outbox");
        // The default outbox is listed and flushed too: what earlier tests of this process
        // left there stays out.
        state_.emplace("XDG_STATE_HOME", (run_.dir().path() + "/state").c_str());
    }

    // The program itself (not as sendmail) with the test's configuration.
    ChildResult Program(std::vector<std::string> args) const {
        // The program and its configuration go in front, so that argv[0] is the binary and args
        // may begin with options or with positional arguments.
        args.insert(args.begin(), {RAVENPOST_BINARY, "--config", run_.dir().path() + "/config"});
        return test::RunChild(args);
    }

    test::SendmailRun run_;
    // Optional because its value needs the folder of run_, which is known only in SetUp. Declared
    // after run_, it is destroyed before it.
    std::optional<test::ScopedEnv> state_;
    std::string outbox_, token_;
};

// Follows one message through its whole life: refused connection, kept, listed, skipped while not
// due, made due by hand, sent, removed and logged. The steps build on each other, so their order
// matters.
TEST_F(OutboxEndToEnd, AMessageWaitsWhileTheServerIsDownAndGoesOnceItIsUp) {
    // Nothing listens on this port yet, so the first try fails at once. The number is kept, as the
    // server started further down has to answer at the address that the configuration already
    // names.
    const std::string port = FreePort();
    const std::string log = run_.dir().path() + "/mail.log";
    run_.Config(test::AccountFor("127.0.0.1:" + port, "Robot <robot@example.org>",
                                 "outbox = " + outbox_ + "\nlogfile = " + log + "\n"));
    // The text has bare line feeds and a line that begins with a dot, so it also tests the change
    // to CRLF and the doubling of leading dots in SMTP.
    const ChildResult queued =
        run_.Run({"you@example.net"}, "Subject: " + token_ + "\n\nline one\n.dot\nend\n");
    ASSERT_TRUE(queued.exited);
    // Success although nothing was delivered: a message that the outbox has taken over is no
    // longer the caller's concern.
    EXPECT_EQ(queued.exitCode, 0) << queued.err;
    EXPECT_TRUE(queued.err.starts_with("ravenpost: the message waits in the outbox as ")) << queued.err;
    EXPECT_NE(queued.err.find("127.0.0.1:" + port), std::string::npos) << queued.err;
    const std::vector<TOutboxEntry> entries = Kept(outbox_);
    ASSERT_EQ(entries.size(), 1u);
    const TOutboxEntry& entry = entries[0];
    // One and not zero, since the run tried the server before it kept the message.
    EXPECT_EQ(entry.Attempts, 1);
    EXPECT_EQ(entry.Envelope.From, "robot@example.org");
    EXPECT_EQ(entry.Envelope.Recipients, std::vector<std::string>{"you@example.net"});
    // Read now because the entry goes away once it is sent. These bytes are compared with what the
    // server stores in the end.
    const std::string bytes = KeptBytes(outbox_, entry.Id);
    EXPECT_NE(bytes.find("Subject: " + token_ + "\r\n"), std::string::npos);

    const ChildResult listed = run_.Run({"-bp"}, "");
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_NE(listed.out.find(entry.Id), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("robot@example.org -> you@example.net"), std::string::npos)
        << listed.out;

    // The program under the name mailq lists it too.
    const std::string mailq = run_.dir().path() + "/mailq";
    // The name is taken from argv[0], so a symbolic link to the same binary is enough to get the
    // behaviour of mailq.
    ASSERT_EQ(::symlink(RAVENPOST_BINARY, mailq.c_str()), 0);
    const ChildResult named = test::RunChild({mailq, "--config", run_.dir().path() + "/config"});
    EXPECT_EQ(named.exitCode, 0) << named.err;
    EXPECT_EQ(named.out, listed.out);

    const std::string spool = run_.dir().path() + "/spool";
    // From here on a try would succeed, so a message that still waits does so because of its time
    // and not because of the server.
    OwnServer server(port, spool);
    ASSERT_TRUE(server.ready());
    // Not due yet: the first try failed a moment ago.
    EXPECT_EQ(run_.Run({"-q"}, "").exitCode, 0);
    EXPECT_EQ(Kept(outbox_).size(), 1u);
    // This makes the message due at once but does not send it; the -q run after it does. Without
    // this step the flush would pass it over again.
    const ChildResult retried = Program({"--outbox-retry", entry.Id});
    EXPECT_EQ(retried.exitCode, 0) << retried.err;
    const ChildResult flushed = run_.Run({"-q"}, "");
    EXPECT_EQ(flushed.exitCode, 0) << flushed.err;
    EXPECT_EQ(flushed.err, "");

    const std::vector<SpooledMessage> stored = test::SpooledWith(spool, token_, 5000);
    ASSERT_EQ(stored.size(), 1u);
    // Equal byte for byte: the dot doubled on the way is single again, and nothing was added
    // between the outbox and the server.
    EXPECT_EQ(stored[0].content, bytes);
    EXPECT_EQ(stored[0].mailFrom, "robot@example.org");
    EXPECT_EQ(stored[0].rcptTos, std::vector<std::string>{"you@example.net"});
    // Kept lists failed messages too, so zero means that the message was sent and not moved to
    // failed/.
    EXPECT_EQ(Kept(outbox_).size(), 0u);
    EXPECT_EQ(Program({"--outbox"}).out.find(entry.Id), std::string::npos);

    // The log has a line for each outcome: kept, then sent.
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Exactly two: the -q run that found nothing due wrote no line.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" event=queued id=" + entry.Id + " account=default server=127.0.0.1:" +
                            port + " from=robot@example.org to=you@example.net"),
              std::string::npos)
        << lines[0];
    // The text stops at "size=", so the field has to be there but its number is left open.
    EXPECT_NE(lines[1].find(" event=sent id=" + entry.Id + " account=default server=127.0.0.1:" +
                            port + " from=robot@example.org to=you@example.net size="),
              std::string::npos)
        << lines[1];
}

// A new message takes the ones already due for its account along, over one connection.
TEST_F(OutboxEndToEnd, ANewMessageTakesTheWaitingOnesAlong) {
    const std::string port = FreePort();
    run_.Config(test::AccountFor("127.0.0.1:" + port, "Robot <robot@example.org>",
                                 "outbox = " + outbox_ + "\n"));
    // Both runs find no server, so two messages wait, each with a next try in the future.
    for (const char* n : {"1", "2"}) {
        const ChildResult r = run_.Run({"you@example.net"}, "Subject: " + token_ + " #" + n + ".\n\nx\n");
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }
    // Needed because a new message takes along only what is due. Right after their first failure
    // the two would stay behind.
    EXPECT_EQ(Program({"--outbox-retry", "all"}).exitCode, 0);
    const std::string spool = run_.dir().path() + "/spool";
    OwnServer server(port, spool);
    ASSERT_TRUE(server.ready());
    // An ordinary send without -q: the run that delivers #3 has to deliver #1 and #2 as well.
    const ChildResult r = run_.Run({"you@example.net"}, "Subject: " + token_ + " #3.\n\nx\n");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const char* n : {"1", "2", "3"})
        EXPECT_EQ(test::SpooledWith(spool, token_ + " #" + n + ".", 5000).size(), 1u) << n;
    EXPECT_EQ(Kept(outbox_).size(), 0u);
}

// The program's own form keeps a message only with --queue, and then needs an account.
TEST_F(OutboxEndToEnd, TheProgramKeepsAMessageWithQueue) {
    const std::string port = FreePort();
    run_.Config(test::AccountFor("127.0.0.1:" + port, "Robot <robot@example.org>",
                                 "outbox = " + outbox_ + "\n"));
    // The positional form: sender, recipient, subject, server and text. The same list serves three
    // calls, which differ only in the options before it.
    const std::vector<std::string> message = {"robot@example.org", "you@example.net",
                                              "s " + token_, "127.0.0.1:" + port, "Grüße"};
    std::vector<std::string> args = {"--account", "default"};
    args.insert(args.end(), message.begin(), message.end());
    const ChildResult direct = Program(args);
    // 75 is EX_TEMPFAIL of sysexits.h: try again later. Naming an account is not enough to have
    // the message kept, so the caller still has it and no outbox folder appears.
    EXPECT_EQ(direct.exitCode, 75) << direct.err;
    EXPECT_FALSE(std::filesystem::exists(outbox_));

    // The one difference from the call before, so the change from 75 to 0 comes from --queue.
    args.insert(args.begin(), "--queue");
    const ChildResult kept = Program(args);
    EXPECT_EQ(kept.exitCode, 0) << kept.err;
    EXPECT_TRUE(kept.err.starts_with("ravenpost: the message waits in the outbox as ")) << kept.err;
    const std::vector<TOutboxEntry> entries = Kept(outbox_);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Envelope.Recipients, std::vector<std::string>{"you@example.net"});
    // Composed for any server: the text outside ASCII goes quoted-printable.
    EXPECT_FALSE(entries[0].Envelope.EightBitMime);
    // In UTF-8 ü is the bytes C3 BC and ß is C3 9F, so "Grüße" becomes "Gr=C3=BC=C3=9Fe".
    EXPECT_NE(KeptBytes(outbox_, entries[0].Id).find("Gr=C3=BC=C3=9Fe"), std::string::npos);

    // Started without Program(), which would add --config. With neither a configuration nor an
    // account the call ends as a usage error with status 2.
    std::vector<std::string> alone = {RAVENPOST_BINARY, "--queue"};
    alone.insert(alone.end(), message.begin(), message.end());
    const ChildResult noAccount = test::RunChild(alone);
    EXPECT_EQ(noAccount.exitCode, 2);
    EXPECT_TRUE(noAccount.err.starts_with("ravenpost: --queue needs an account")) << noAccount.err;
}

// A recipient refused for good: the others get the message, the refused one is kept in
// failed/, and the sender gets a delivery status notification over the same account.
TEST_F(OutboxEndToEnd, ARefusedRecipientFailsAndTheSenderGetsANotice) {
    const std::string spool = test::Need("RAVENPOST_SMTP_SPOOL");
    run_.Config(test::AccountFor("127.0.0.1:" + test::Need("RAVENPOST_SMTP_PORT"),
                                 "Robot <robot@example.org>",
                                 "outbox = " + outbox_ + "\nqueue = always\n"));
    // The server takes the first recipient and refuses the second for good. The exit status is
    // still 0, since the outbox has the message; the refusal is told on stderr and by the notice.
    const ChildResult r = run_.Run({"ok@example.net", "nobody@refuse.invalid"},
                                   "Subject: report " + token_ + "\n\nnumbers\n");
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("failed for good"), std::string::npos) << r.err;

    // The message, and the notice that quotes its header.
    std::vector<SpooledMessage> stored;
    // SpooledWith with a wait could return as soon as the first message is there. Here two are
    // needed, so it is asked without waiting, again and again, for at most ten seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((stored = test::SpooledWith(spool, "report " + token_, 0)).size() < 2 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling, with deadline
    ASSERT_EQ(stored.size(), 2u);
    const SpooledMessage* original = nullptr;
    const SpooledMessage* notice = nullptr;
    // A notice has the empty sender, which may be stored as "" or as "<>". If both messages were
    // of one kind, the other pointer would stay null and an assertion below would fail.
    for (const SpooledMessage& m : stored)
        (m.mailFrom.empty() || m.mailFrom == "<>" ? notice : original) = &m;
    ASSERT_NE(original, nullptr);
    EXPECT_EQ(original->rcptTos, std::vector<std::string>{"ok@example.net"});
    ASSERT_NE(notice, nullptr) << "no notice arrived";
    EXPECT_EQ(notice->rcptTos, std::vector<std::string>{"robot@example.org"});

    // Python's email package reads it as a delivery status notification.
    const std::string file = run_.dir().Write("notice.eml", notice->content);
    // In a delivery-status part the first block is about the whole message and the others about
    // one recipient each, so [1:] leaves the recipients. The last line printed is the number of
    // defects the parser found.
    const ChildResult parsed = test::RunChild(
        {"/usr/bin/python3", "-c",
         "import email, email.policy, sys\n"
         "m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.default)\n"
         "print(m.get_content_type(), m.get_param('report-type'))\n"
         "for part in m.walk():\n"
         "    if part.get_content_type() == 'message/delivery-status':\n"
         "        for block in part.get_payload()[1:]:\n"
         "            print(block['Final-Recipient'], block['Action'], block['Status'])\n"
         "print(len(m.defects))\n",
         file});
    EXPECT_EQ(parsed.exitCode, 0) << parsed.err;
    EXPECT_EQ(parsed.out,
              "multipart/report delivery-status\n"
              "rfc822; nobody@refuse.invalid failed 5.1.1\n"
              "0\n");

    // One entry is left: the notice was sent and is gone, and the accepted recipient is no longer
    // in the envelope of the failed message.
    const std::vector<TOutboxEntry> kept = Kept(outbox_);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0].Failed);
    EXPECT_EQ(kept[0].Envelope.Recipients, std::vector<std::string>{"nobody@refuse.invalid"});
    const ChildResult listed = Program({"--outbox"});
    EXPECT_NE(listed.out.find("failed"), std::string::npos) << listed.out;
}

// Two flushes at once over 50 messages: each message arrives once.
TEST_F(OutboxEndToEnd, TwoFlushesAtOnceSendEachMessageOnce) {
    const std::string spool = test::Need("RAVENPOST_SMTP_SPOOL");
    run_.Config(test::AccountFor("127.0.0.1:" + test::Need("RAVENPOST_SMTP_PORT"),
                                 "Robot <robot@example.org>", "outbox = " + outbox_ + "\n"));
    // Filled through the class and not by the program, which would try to send each message as it
    // came. This way 50 messages are due before the first flush starts.
    TOutbox outbox(outbox_);
    std::string error;
    ASSERT_TRUE(outbox.Open(error)) << error;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    for (int i = 0; i < 50; ++i) {
        TOutboxEntry entry;
        // A -q run is given no account, so the entry itself names the configuration and the
        // account to send it with.
        entry.ConfigFile = run_.dir().path() + "/config";
        entry.Account = "default";
        entry.Envelope.From = "robot@example.org";
        entry.Envelope.Recipients = {"you@example.net"};
        entry.QueuedAt = entry.NextTry = now;
        // The period closes the number: a search for "#1." does not find "#10.", as one for "#1"
        // would.
        TTextSource message("Subject: " + token_ + " #" + std::to_string(i) + ".\n\nbody\n");
        ASSERT_TRUE(outbox.Add(entry, message, error)) << error;
    }
    ChildResult first, second;
    // Two processes compete for the same folder, so it is the locks on disk that are tested. The
    // thread writes second, which is read only after the join.
    std::thread other([&] { second = run_.Run({"-q"}, ""); });
    first = run_.Run({"-q"}, "");
    other.join();
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(second.exitCode, 0) << second.err;
    // Zero would mean a lost message and two a message sent by both runs, so the count has to be
    // exactly one.
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(test::SpooledWith(spool, token_ + " #" + std::to_string(i) + ".", 5000).size(), 1u)
            << "message " << i;
    EXPECT_EQ(Kept(outbox_).size(), 0u);
}

}  // namespace
}  // namespace ravenpost
