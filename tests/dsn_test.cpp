// Delivery status notification requests (RFC 3461): the values and their xtext form, the
// parameters on the wire where the server offers DSN and their absence where it does not, and
// the request through the sendmail interface and the program, from options and accounts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/sendmail_options.h"
#include "message/mail_message.h"
#include "smtp/dsn.h"
#include "smtp/message_sources.h"
#include "smtp/smtp_send.h"
#include "tests/support/child_process.h"
#include "tests/support/group_peer.h"
#include "tests/support/peer.h"
#include "tests/support/sendmail_run.h"
#include "tests/support/smtp_peer.h"
#include "tests/support/temp_files.h"

namespace ravenpost {
namespace {

using Lines = std::vector<std::string>;
using test::ChildResult;
using test::GroupPeer;
using test::SmtpPeer;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// ---------------------------------------------------------------------------------------------
// The values

TEST(DsnValues, XTextEncodesWhatWouldEndOrConfuseTheParameter) {
    // Each byte is judged on its own, so a letter outside ASCII becomes one +XX group for each of
    // its UTF-8 bytes: C3 B6 gives +C3+B6. The plus sign must be encoded too, since it starts a
    // group, and so must the equals sign and the space. Hex digits are upper case. The strings
    // built with a length of 3 hold bytes that a plain literal would lose, such as the zero byte,
    // where construction from a char pointer stops.
    const std::pair<std::string, std::string> cases[] = {
        {"ann@x.test", "ann@x.test"},
        {"a+tag=1@x.test", "a+2Btag+3D1@x.test"},
        {"j\xC3\xB6rg@x.test", "j+C3+B6rg@x.test"},
        {"id=42 batch 7", "id+3D42+20batch+207"},
        {"!~\"<>", "!~\"<>"},  // 33 and 126 are the edges of what stays
        {std::string("\x7F\x1F\t", 3), "+7F+1F+09"},
        {std::string("a\0b", 3), "a+00b"},
        {"", ""},
    };
    for (const auto& [text, encoded] : cases) {
        // PrintToString escapes control bytes, so the zero byte and the tab stay readable in a
        // failure message.
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_EQ(XText(text), encoded);
    }
}

TEST(DsnValues, NotifyAndReturnAreCheckedAndWrittenUpperCase) {
    // An empty result means refusal. The order of the list is kept and only the case changes, so
    // "DELAY,failure" gives "DELAY,FAILURE". NEVER cannot be combined with another word on either
    // side, no word may come twice, and neither an empty item nor a blank after a comma is
    // accepted.
    const std::pair<const char*, const char*> notify[] = {
        {"never", "NEVER"},
        {"Success", "SUCCESS"},
        {"success,failure,delay", "SUCCESS,FAILURE,DELAY"},
        {"DELAY,failure", "DELAY,FAILURE"},
        {"never,success", ""},
        {"success,never", ""},
        {"success,success", ""},
        {"success,", ""},
        {",success", ""},
        {"success, failure", ""},
        {"always", ""},
        {"", ""},
    };
    for (const auto& [text, value] : notify) EXPECT_EQ(DsnNotifyValue(text), value) << text;
    // The same convention holds here: an empty result is a refusal, and the long form "headers" is
    // not taken for HDRS.
    const std::pair<const char*, const char*> ret[] = {
        {"full", "FULL"}, {"HDRS", "HDRS"}, {"Hdrs", "HDRS"}, {"headers", ""}, {"", ""}};
    for (const auto& [text, value] : ret) EXPECT_EQ(DsnReturnValue(text), value) << text;
}

TEST(DsnValues, EnvelopeIdIsPrintableAsciiOfAtMost100CharactersAsSent) {
    // The limit applies to the xtext form, not to the text given. An equals sign takes three
    // characters there, so 33 of them make 99 and pass, while 34 make 102 and fail. A space is
    // allowed because it can be sent as +20, but control characters, DEL and bytes above 126 are
    // refused, not encoded.
    const std::pair<std::string, bool> cases[] = {
        {"queue-4711", true},
        {"id=1 x", true},
        {std::string(100, 'a'), true},
        {std::string(101, 'a'), false},
        {std::string(33, '='), true},   // 99 as sent
        {std::string(34, '='), false},  // 102 as sent
        {"", false},
        {"a\tb", false},
        {"a\r\nMAIL", false},
        {"caf\xC3\xA9", false},
        {"a\x7F", false},
    };
    for (const auto& [text, valid] : cases)
        EXPECT_EQ(IsDsnEnvelopeId(text), valid) << testing::PrintToString(text);
}

// ---------------------------------------------------------------------------------------------
// The wire, against scripted servers with and without DSN and PIPELINING

const std::string kDropped =
    "the server does not offer DSN; the delivery status request was dropped";

// Opens a session to a scripted peer and collects the notes it traces. The trace callback holds
// the address of this object, so a Session must stay where it was built.
struct Session {
    explicit Session(GroupPeer& peer) {
        smtp.TargetHost = "127.0.0.1";
        smtp.TargetPort = peer.portText();
        smtp.HeloName = "client.test";
        smtp.Timeout = 5000;
        // Set before StartSession so that notes made during the greeting and EHLO are collected as
        // well. Other kinds of trace line are ignored, which lets a test compare the notes as a
        // whole.
        smtp.Trace = [this](TTraceKind kind, const std::string& line) {
            if (kind == TTraceKind::Note) notes.push_back(line);
        };
        // The result is stored because the ASSERT macros cannot be used in a constructor; each
        // test asserts it first.
        started = smtp.StartSession();
    }
    TSMTPSend smtp;
    bool started = false;
    Lines notes;
};

TEST(DsnWire, ParametersGoWhereTheServerOffersDsnAndNowhereElse) {
    const TDsnRequest all = {"success,Failure", "hdrs", "id=1 x"};
    // Holds a plus, an equals sign and a two-byte letter, so its xtext form differs from the
    // address itself. RCPT TO must carry the address unchanged and only ORCPT the encoded form.
    const std::string plus = "a+b=c\xC3\xA9@y.test";
    // SIZE counts the message as sent: "hello" and CR LF make 7 octets, although the source text
    // has 6. RET and ENVID belong to the message and go on MAIL, NOTIFY and ORCPT go on every
    // RCPT.
    const Lines withAll = {"MAIL FROM:<a@x> SIZE=7 RET=HDRS ENVID=id+3D1+20x",
                           "RCPT TO:<b@y> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;b@y",
                           "RCPT TO:<" + plus + "> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;a+2Bb+3Dc+C3+A9@y.test",
                           "DATA"};
    const Lines without = {"MAIL FROM:<a@x> SIZE=7", "RCPT TO:<b@y>", "RCPT TO:<" + plus + ">",
                           "DATA"};
    struct Case {
        const char* name;
        std::string ehlo;
        TDsnRequest dsn;
        Lines commands;  // after EHLO, up to DATA
        bool noted;
    };
    // Both keyword spellings, "DSN" and "dsn", must be recognised, but not a keyword that merely
    // begins with it. ORCPT follows from any request at all, even one without NOTIFY, while an
    // empty request adds nothing and gives no note, whether or not the server offers DSN.
    const std::vector<Case> cases = {
        {"DSN", "250-mx.test\r\n250-DSN\r\n250 SIZE 100\r\n", all, withAll, false},
        {"DSN and PIPELINING", "250-mx.test\r\n250-PIPELINING\r\n250-dsn\r\n250 SIZE 100\r\n",
         all, withAll, false},
        {"no DSN", "250-mx.test\r\n250 SIZE 100\r\n", all, without, true},
        {"no DSN, PIPELINING", "250-mx.test\r\n250-PIPELINING\r\n250 SIZE 100\r\n", all,
         without, true},
        {"a longer keyword is not DSN", "250-mx.test\r\n250-DSNX\r\n250 SIZE 100\r\n", all,
         without, true},
        {"NOTIFY=NEVER alone: ORCPT too, nothing on MAIL",
         "250-mx.test\r\n250-DSN\r\n250 SIZE 100\r\n", {"NEVER", "", ""},
         {"MAIL FROM:<a@x> SIZE=7", "RCPT TO:<b@y> NOTIFY=NEVER ORCPT=rfc822;b@y",
          "RCPT TO:<" + plus + "> NOTIFY=NEVER ORCPT=rfc822;a+2Bb+3Dc+C3+A9@y.test", "DATA"},
         false},
        {"ENVID alone: ORCPT without NOTIFY", "250-mx.test\r\n250-DSN\r\n250 SIZE 100\r\n",
         {"", "", "q1"},
         {"MAIL FROM:<a@x> SIZE=7 ENVID=q1", "RCPT TO:<b@y> ORCPT=rfc822;b@y",
          "RCPT TO:<" + plus + "> ORCPT=rfc822;a+2Bb+3Dc+C3+A9@y.test", "DATA"},
         false},
        {"nothing asked", "250-mx.test\r\n250-DSN\r\n250 SIZE 100\r\n", {}, without, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GroupPeer peer({c.ehlo, {}});
        Session s(peer);
        ASSERT_TRUE(s.started);
        TEnvelope envelope;
        envelope.From = "a@x";
        envelope.Recipients = {"b@y", plus};
        envelope.Dsn = c.dsn;
        TTextSource message("hello\n");
        // Quit makes the transaction send QUIT itself. The EndSession below must not send a second
        // one, as the expected commands hold just one.
        EXPECT_TRUE(s.smtp.SendTransaction(envelope, message, TSessionAfter::Quit));
        s.smtp.EndSession();
        // The list is the same with and without PIPELINING, because grouping commands changes when
        // they are written but not their order or text.
        Lines expected = {"EHLO client.test"};
        expected.insert(expected.end(), c.commands.begin(), c.commands.end());
        expected.insert(expected.end(), {".", "QUIT"});
        EXPECT_EQ(peer.Commands(), expected);
        EXPECT_EQ(peer.Messages(), Lines{"hello\r\n"});
        // The whole list is compared, so the dropped request must be noted exactly once, not once
        // for each of the two recipients.
        EXPECT_EQ(s.notes, c.noted ? Lines{kDropped} : Lines{});
    }
}

// A library caller's value that is no NOTIFY, RET or ENVID would reach the command line as it
// is (a line break would add commands): nothing is sent.
TEST(DsnWire, ABadValueSendsNothing) {
    // Each request has one bad field and leaves the others empty, so the failure can only come
    // from the field named beside it.
    const std::pair<TDsnRequest, const char*> cases[] = {
        {{"success\r\nRSET", "", ""}, "NOTIFY"},
        {{"", "full hdrs", ""}, "RET"},
        {{"", "", "a\r\nDATA"}, "ENVID"},
    };
    for (const auto& [dsn, what] : cases) {
        SCOPED_TRACE(what);
        // The server offers DSN here; without the offer the parameters would be left out and a bad
        // value could not show up in a command.
        GroupPeer peer({"250-mx.test\r\n250 DSN\r\n", {}});
        Session s(peer);
        ASSERT_TRUE(s.started);
        TEnvelope envelope;
        envelope.From = "a@x";
        envelope.Recipients = {"b@y"};
        envelope.Dsn = dsn;
        TTextSource message("hello\n");
        EXPECT_FALSE(s.smtp.SendTransaction(envelope, message));
        // All three values are checked before MAIL goes out. Even a bad NOTIFY, which would travel
        // on RCPT, therefore fails at the sender step and leaves no half-finished transaction.
        EXPECT_EQ(s.smtp.FailedStep, "sender");
        EXPECT_TRUE(Contains(s.smtp.FailedReason, std::string("'s ") + what + " must be"))
            << s.smtp.FailedReason;
        s.smtp.EndSession();
        // The session survives the refusal: QUIT still goes out normally, and neither MAIL nor the
        // smuggled RSET or DATA was seen by the peer.
        EXPECT_EQ(peer.Commands(), (Lines{"EHLO client.test", "QUIT"}));
    }

    // CheckMessage finds a bad value from the message alone, with no server involved, and names
    // the field in its text.
    TMailMessage message;
    message.From = "a@x.test";
    message.To = {"b@y.test"};
    message.Dsn.Return = "everything";
    EXPECT_EQ(CheckMessage(message), "the delivery status RET must be full or hdrs");
}

// ---------------------------------------------------------------------------------------------
// The sendmail interface

TEST(DsnSendmailArgs, TakesTheFormsCallersWrite) {
    struct Case {
        std::vector<std::string> args;
        const char* notify;  // nullptr: not given
        const char* ret;
        const char* envid;
    };
    // A value may be joined to its letter or follow as the next argument. NOTIFY and RET come out
    // of the parser already in upper case, but the envelope id stays as typed ("id 1", "q=1"),
    // since xtext is applied only when the command is written.
    const Case cases[] = {
        {{"-Nnever", "a@x.test"}, "NEVER", nullptr, nullptr},
        {{"-N", "success,delay", "-Rhdrs", "a@x.test"}, "SUCCESS,DELAY", "HDRS", nullptr},
        {{"-R", "FULL", "-V", "id 1", "a@x.test"}, nullptr, "FULL", "id 1"},
        {{"-Vq=1", "-ti"}, nullptr, nullptr, "q=1"},
        {{"-i", "a@x.test"}, nullptr, nullptr, nullptr},
    };
    // The null pointer has to be handled first, because comparing a string with a null char
    // pointer is undefined. It demands that the option is absent, which is not the same as present
    // but empty.
    auto same = [](const std::optional<std::string>& value, const char* expected) {
        return expected == nullptr ? !value.has_value() : value == expected;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        TSendmailOptions o;
        std::string error;
        ASSERT_TRUE(ParseSendmailArgs(c.args, o, error)) << error;
        EXPECT_TRUE(same(o.DsnNotify, c.notify));
        EXPECT_TRUE(same(o.DsnReturn, c.ret));
        EXPECT_TRUE(same(o.DsnEnvelopeId, c.envid));
    }
}

TEST(DsnSendmailArgs, RefusesBadValues) {
    // The refused value is quoted back for -N and -R, but not for -V, where it may be very long. A
    // missing value has a message of its own, so "-N" at the end is not reported as a bad list.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"-Nnever,delay"},
         "option -N needs never, or a comma list of success, failure and delay, not "
         "\"never,delay\""},
        {{"-N", "bounce"},
         "option -N needs never, or a comma list of success, failure and delay, not \"bounce\""},
        {{"-Rall"}, "option -R needs full or hdrs, not \"all\""},
        {{"-V", std::string(101, 'x')}, std::string("option -V needs ") + kDsnEnvelopeIdForms},
        {{"-N"}, "option -N needs a value"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        TSendmailOptions o;
        std::string error;
        EXPECT_FALSE(ParseSendmailArgs(args, o, error));
        EXPECT_EQ(error, message);
    }
}

// SIZE is not offered, so the MAIL lines expected with this reply carry the DSN parameters alone.
const char kDsnEhlo[] = "250-mx.test\r\n250 DSN\r\n";

std::string Account(const std::string& hostAndPort, const std::string& extra = "") {
    return test::AccountFor(hostAndPort, "robot@example.org", extra);
}

class DsnSendmail : public ::testing::Test {
protected:
    // Checked here so that a failed setup stops the test before its body runs.
    void SetUp() override { ASSERT_TRUE(run_.ready()); }
    test::SendmailRun run_;
};

// The account's keys apply; each option given replaces its key alone.
TEST_F(DsnSendmail, OptionsAndAccountKeysReachTheWire) {
    // The envelope id is written in the account as plain text, not as xtext: "acct+1" must reach
    // the wire as "acct+2B1".
    const std::string keys = "dsn-notify = failure\ndsn-return = full\ndsn-envid = acct+1\n";
    struct Case {
        const char* name;
        std::string extra;
        std::vector<std::string> args;
        std::string mailFrom, rcptTo;
    };
    // The override cases give only some of the options, so the rest must still come from the
    // account. With -Nnever, for example, NOTIFY changes from FAILURE to NEVER while RET=FULL and
    // ENVID=acct+2B1 stay.
    const Case cases[] = {
        {"options", "", {"-N", "success,failure", "-Rhdrs", "-V", "id=1 x", "a+b@x.test"},
         "MAIL FROM:<robot@example.org> RET=HDRS ENVID=id+3D1+20x",
         "RCPT TO:<a+b@x.test> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;a+2Bb@x.test"},
        {"account", keys, {"a+b@x.test"},
         "MAIL FROM:<robot@example.org> RET=FULL ENVID=acct+2B1",
         "RCPT TO:<a+b@x.test> NOTIFY=FAILURE ORCPT=rfc822;a+2Bb@x.test"},
        {"-N replaces the account's", keys, {"-Nnever", "a+b@x.test"},
         "MAIL FROM:<robot@example.org> RET=FULL ENVID=acct+2B1",
         "RCPT TO:<a+b@x.test> NOTIFY=NEVER ORCPT=rfc822;a+2Bb@x.test"},
        {"-R and -V replace the account's", keys, {"-R", "hdrs", "-Vmine", "a+b@x.test"},
         "MAIL FROM:<robot@example.org> RET=HDRS ENVID=mine",
         "RCPT TO:<a+b@x.test> NOTIFY=FAILURE ORCPT=rfc822;a+2Bb@x.test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own peer, so its transcript starts empty. The configuration must be
        // written after the peer exists, since it names the peer's address.
        SmtpPeer peer(SmtpPeer::Replies{{"EHLO", kDsnEhlo}});
        run_.Config(Account(peer.HostAndPort(), c.extra));
        const ChildResult r = run_.Run(c.args, "Subject: s\n\nx\n");
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const Lines& t = peer.Transcript();
        // Stops the test before the indexes below could run past the end of a transcript cut
        // short.
        ASSERT_GE(t.size(), 4u);
        EXPECT_EQ(t[1], c.mailFrom);
        EXPECT_EQ(t[2], c.rcptTo);
        EXPECT_EQ(t[3], "DATA");
    }
}

TEST_F(DsnSendmail, AServerWithoutDsnGetsTheMessageWithoutTheRequest) {
    // Both ways of sending are tried, because dropping the parameters must work when commands are
    // grouped as well as when they go one at a time.
    for (const bool pipelining : {false, true}) {
        SCOPED_TRACE(pipelining ? "PIPELINING" : "no PIPELINING");
        SmtpPeer peer(SmtpPeer::Replies{
            {"EHLO", pipelining ? "250-mx.test\r\n250 PIPELINING\r\n" : "250 mx.test\r\n"}});
        run_.Config(Account(peer.HostAndPort()));
        const ChildResult r = run_.Run({"-v", "-N", "delay", "-R", "full", "a@x.test"},
                                       "Subject: s\n\nx\n");
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // With -v the note appears on standard error behind "*** ". The exit code stays 0, since a
        // dropped request is not a failed delivery.
        EXPECT_TRUE(Contains(r.err, "*** " + kDropped + "\n")) << r.err;
        const Lines& t = peer.Transcript();
        ASSERT_GE(t.size(), 4u);
        EXPECT_EQ(t[1], "MAIL FROM:<robot@example.org>");
        EXPECT_EQ(t[2], "RCPT TO:<a@x.test>");
        EXPECT_EQ(peer.DataLines().back(), "x");
    }
}

// A bad option is a usage error (64), a bad key a configuration error (78); neither connects.
TEST_F(DsnSendmail, BadValuesFailBeforeConnecting) {
    test::LoopbackListener listener;
    const std::string host = "127.0.0.1:" + listener.portText();
    // The path is needed whole because configuration errors begin with the file name and line.
    const std::string file = run_.dir().path() + "/config";
    struct Case {
        std::string extra;
        std::vector<std::string> args;
        int exitCode;
        std::string error;
    };
    // Errors in options name the option and quote the value, while errors in keys give the place.
    // The line is 5 because the account's own settings take up the four lines before the extra
    // text.
    const Case cases[] = {
        {"", {"-Nsometimes", "a@x.test"}, 64,
         "option -N needs never, or a comma list of success, failure and delay, not "
         "\"sometimes\""},
        {"", {"-R", "body", "a@x.test"}, 64, "option -R needs full or hdrs, not \"body\""},
        {"dsn-notify = never,failure\n", {"a@x.test"}, 78,
         file + ":5: dsn-notify must be never, or a comma list of success, failure and delay"},
        {"dsn-return = headers\n", {"a@x.test"}, 78,
         file + ":5: dsn-return must be full or hdrs"},
        {"dsn-envid = " + std::string(101, 'e') + "\n", {"a@x.test"}, 78,
         file + ":5: dsn-envid must be " + kDsnEnvelopeIdForms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        run_.Config(Account(host, c.extra));
        const ChildResult r = run_.Run(c.args, "Subject: s\n\nx\n");
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_EQ(r.err, "ravenpost: " + c.error + "\n");
        // The program has ended by now, so a connection it had made would already be waiting at
        // the listener.
        EXPECT_FALSE(listener.Accept(0).valid());
    }
}

// ---------------------------------------------------------------------------------------------
// The program's five-argument form

TEST(DsnProgram, OptionsAndAccountKeysReachTheWire) {
    // Must outlive all the runs below, as the program reads the configuration from it by path.
    test::TempDir dir;
    const std::string config = dir.Write(
        "config", "[default]\ndsn-notify = delay\ndsn-return = hdrs\ndsn-envid = from-account\n");
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string mailFrom, rcptTo;
    };
    // Long options take their value as the next argument or after an equals sign, and both forms
    // are mixed here. In the third case --dsn-return is not given, so RET=HDRS still comes from
    // the account. The last case shows that without options or keys the commands stay bare, even
    // though the server offers DSN.
    const Case cases[] = {
        {"options", {"--dsn-notify", "Success,delay", "--dsn-return=full", "--dsn-envid", "a=b c"},
         "MAIL FROM:<a@b.test> RET=FULL ENVID=a+3Db+20c",
         "RCPT TO:<c@d.test> NOTIFY=SUCCESS,DELAY ORCPT=rfc822;c@d.test"},
        {"account", {"--config", config},
         "MAIL FROM:<a@b.test> RET=HDRS ENVID=from-account",
         "RCPT TO:<c@d.test> NOTIFY=DELAY ORCPT=rfc822;c@d.test"},
        {"options replace the account's",
         {"--config", config, "--dsn-notify=never", "--dsn-envid", "mine"},
         "MAIL FROM:<a@b.test> RET=HDRS ENVID=mine",
         "RCPT TO:<c@d.test> NOTIFY=NEVER ORCPT=rfc822;c@d.test"},
        {"none", {}, "MAIL FROM:<a@b.test>", "RCPT TO:<c@d.test>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpPeer peer(SmtpPeer::Replies{{"EHLO", kDsnEhlo}});
        std::vector<std::string> args = c.options;
        // The five positional arguments are sender, recipient, subject, server and text; the
        // options go before them.
        args.insert(args.end(), {"a@b.test", "c@d.test", "s", peer.HostAndPort(), "t"});
        const ChildResult r = test::RunProgram(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const Lines& t = peer.Transcript();
        ASSERT_GE(t.size(), 3u);
        EXPECT_EQ(t[1], c.mailFrom);
        EXPECT_EQ(t[2], c.rcptTo);
    }

    // Without DSN offered the message goes all the same, and -v says what was left out.
    SmtpPeer plain;
    const ChildResult r = test::RunProgram(
        {"-v", "--dsn-notify", "failure", "a@b.test", "c@d.test", "s", plain.HostAndPort(), "t"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.err, kDropped)) << r.err;
    const Lines& t = plain.Transcript();
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ(t[1], "MAIL FROM:<a@b.test>");
    EXPECT_EQ(t[2], "RCPT TO:<c@d.test>");
}

TEST(DsnProgram, ABadAccountKeyIsAConfigurationError) {
    test::LoopbackListener listener;
    test::TempDir dir;
    // The bad key stands on the second line, after the section name, which is why the error below
    // says ":2:".
    const std::string config = dir.Write("config", "[default]\ndsn-return = body\n");
    const ChildResult r = test::RunProgram(
        {"--config", config, "a@b.test", "c@d.test", "s", "127.0.0.1:" + listener.portText(), "t"});
    // The server address given on the command line is usable, yet the bad key still ends the run
    // before any connection is made.
    EXPECT_EQ(r.exitCode, 78) << r.err;
    EXPECT_EQ(r.err, "ravenpost: " + config + ":2: dsn-return must be full or hdrs\n");
    EXPECT_FALSE(listener.Accept(0).valid());
}

}  // namespace
}  // namespace ravenpost
