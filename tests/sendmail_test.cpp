// The sendmail interface: its command line, and the program started as "sendmail" against
// scripted SMTP peers, one case for each exit code it has.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/sendmail.h"
#include "app/sendmail_options.h"
#include "tests/support/child_process.h"
#include "tests/support/peer.h"
#include "tests/support/python_decoder.h"
#include "tests/support/sendmail_run.h"
#include "tests/support/smtp_peer.h"

namespace ravenpost {
namespace {

using test::ChildResult;
using test::SendmailRun;
using test::SmtpPeer;

// One command line and what the parser must make of it. The two pointers stand for optional
// values: nullptr demands that the option was left unset, which is not the same as set to an odd
// value such as the "<>" that "-f<>" gives.
struct ArgsCase {
    std::vector<std::string> args;
    bool fromHeaders, dotIsText;
    const char* sender;  // nullptr: none given
    const char* fullName;
    std::vector<std::string> recipients;
};

TEST(SendmailArgs, ReadsWhatRealCallersPass) {
    const ArgsCase cases[] = {
        // cron
        {{"-FCronDaemon", "-i", "-B8BITMIME", "-oem", "user"}, false, true, nullptr, "CronDaemon",
         {"user"}},
        // mail(1), mailx
        {{"-i", "--", "ann@x.test", "-bob@x.test"}, false, true, nullptr, nullptr,
         {"ann@x.test", "-bob@x.test"}},
        {{"-t", "-i"}, true, true, nullptr, nullptr, {}},
        // git send-email
        {{"-i", "-f", "ann@x.test", "bob@x.test", "carol@x.test"}, false, true, "ann@x.test",
         nullptr, {"bob@x.test", "carol@x.test"}},
        // PHP's mail() and others
        {{"-t", "-oi", "-fwww@x.test"}, true, true, "www@x.test", nullptr, {}},
        {{"-odi", "-oep", "-U", "-v", "-r", "bounce@x.test", "-F", "Web Site", "a@x.test"}, false,
         false, "bounce@x.test", "Web Site", {"a@x.test"}},
        {{"-ti", "-f<>", "a@x.test"}, true, true, "<>", nullptr, {"a@x.test"}},
        {{"-o", "i", "-B", "7BIT", "-N", "never", "-bm", "a@x.test", "-t"}, false, true, nullptr,
         nullptr, {"a@x.test", "-t"}},  // options end at the first recipient
        {{}, false, false, nullptr, nullptr, {}},
    };
    // Each row gets fresh options, so a flag set by one command line cannot make the next row
    // pass.
    for (const ArgsCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        TSendmailOptions o;
        std::string error;
        ASSERT_TRUE(ParseSendmailArgs(c.args, o, error)) << error;
        EXPECT_EQ(o.RecipientsFromHeaders, c.fromHeaders);
        EXPECT_EQ(o.DotIsText, c.dotIsText);
        EXPECT_EQ(o.Sender.has_value(), c.sender != nullptr);
        // A failed EXPECT lets the test go on, so the second half of the condition keeps an empty
        // optional from being dereferenced after the check above has failed. The full name below
        // is guarded in the same way.
        if (c.sender != nullptr && o.Sender) {
            EXPECT_EQ(*o.Sender, c.sender);
        }
        EXPECT_EQ(o.FullName.has_value(), c.fullName != nullptr);
        if (c.fullName != nullptr && o.FullName) {
            EXPECT_EQ(*o.FullName, c.fullName);
        }
        EXPECT_EQ(o.Recipients, c.recipients);
    }

    TSendmailOptions o;
    std::string error;
    ASSERT_TRUE(ParseSendmailArgs({"-a", "work", "--config=/c", "-v", "x@y.test"}, o, error));
    EXPECT_EQ(o.Account, "work");
    EXPECT_EQ(o.ConfigFile, "/c");
    EXPECT_TRUE(o.Verbose);
    // The same options object is parsed into a second time, so Account must go from "work" to
    // "home". Within this command line -awork comes first and --account home later: the later one
    // wins. Long options take their value after "=" as well as in the next argument.
    ASSERT_TRUE(ParseSendmailArgs({"-awork", "--account", "home", "--config", "/d"}, o, error));
    EXPECT_EQ(o.Account, "home");
    EXPECT_EQ(o.ConfigFile, "/d");
}

TEST(SendmailArgs, RefusesModesAndOptionsItDoesNotOffer) {
    // The texts are compared whole, so any change of wording in the parser has to be made here
    // too. "-tz" shows that bundled letters are read one by one: t is accepted and the error names
    // only -z. "--account=" counts as having no value, just like an option that is the last
    // argument.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"-bs"}, "mode -bs (speak SMTP on standard input) is not offered: this sendmail only "
                  "sends the message on standard input"},
        {{"-bx"}, "mode -bx is not offered: this sendmail only sends the message on standard "
                  "input"},
        {{"-q1h"}, "option -q1h (run the queue at intervals) is not offered: run sendmail -q "
                   "from a timer or cron"},
        {{"-x", "a@x.test"}, "unknown option -x"},
        {{"-tz"}, "unknown option -z"},
        {{"--verbose"}, "unknown option --verbose"},
        {{"-f"}, "option -f needs a value"},
        {{"-i", "-F"}, "option -F needs a value"},
        {{"--config"}, "option --config needs a value"},
        {{"--account="}, "option --account needs a value"},
    };
    // The parser reports failure through its return value and the reason through error; both are
    // checked, since a caller needs the text to print.
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        TSendmailOptions o;
        std::string error;
        EXPECT_FALSE(ParseSendmailArgs(args, o, error));
        EXPECT_EQ(error, message);
    }
}

TEST(SendmailArgs, RunsAndListsTheOutbox) {
    const std::pair<std::vector<std::string>, TSendmailMode> cases[] = {
        {{"a@x.test"}, TSendmailMode::Send},
        {{"-q"}, TSendmailMode::Flush},
        {{"-v", "-q"}, TSendmailMode::Flush},
        {{"-bp"}, TSendmailMode::ListOutbox},
        {{"--config", "/c", "-bp"}, TSendmailMode::ListOutbox},
    };
    // Sending is the mode when neither -q nor -bp is given. Those two parse without a recipient,
    // and other options before them, even one with a value of its own, do not change the mode.
    for (const auto& [args, mode] : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        TSendmailOptions o;
        std::string error;
        ASSERT_TRUE(ParseSendmailArgs(args, o, error)) << error;
        EXPECT_EQ(o.Mode, mode);
    }
}

// Only the last part of the path counts, and it must be exactly "sendmail". A longer name such as
// sendmail.real does not match, nor does a folder called sendmail. A null name is accepted as
// input and answers false.
TEST(SendmailArgs, TellsTheNameItRunsUnder) {
    EXPECT_TRUE(StartedAsSendmail("sendmail"));
    EXPECT_TRUE(StartedAsSendmail("/usr/sbin/sendmail"));
    EXPECT_TRUE(StartedAsSendmail("./sendmail"));
    EXPECT_FALSE(StartedAsSendmail("ravenpost"));
    EXPECT_FALSE(StartedAsSendmail("/usr/sbin/sendmail.real"));
    EXPECT_FALSE(StartedAsSendmail("/sendmail/ravenpost"));
    EXPECT_FALSE(StartedAsSendmail(nullptr));
}

// Three forms are expected. Plain words go as they are, blanks included. A comma, dot, quote or
// backslash puts the name in double quotes, with inner quotes and backslashes escaped by a
// backslash. Text outside ASCII becomes an encoded word in UTF-8 and base64. Without the quotes,
// the comma in "Doe, Jane" would split the From: line into two addresses.
TEST(SendmailArgs, WritesDisplayNamesAsPhrases) {
    EXPECT_EQ(DisplayNamePhrase("Cron Daemon"), "Cron Daemon");
    EXPECT_EQ(DisplayNamePhrase("CronDaemon"), "CronDaemon");
    EXPECT_EQ(DisplayNamePhrase("Doe, Jane"), "\"Doe, Jane\"");
    EXPECT_EQ(DisplayNamePhrase("J. \"JD\" Doe\\"), "\"J. \\\"JD\\\" Doe\\\\\"");
    EXPECT_EQ(DisplayNamePhrase("J\xC3\xB6rg"), "=?utf-8?B?SsO2cmc=?=");
}

// --- the program as "sendmail" against scripted peers -------------------------------------

std::string Account(const std::string& hostAndPort, const std::string& extra = "") {
    return test::AccountFor(hostAndPort, "Robot <robot@example.org>", extra);
}

// Runs the program as a child process, each test with a configuration it writes itself through
// run_.Config before the first run. GoogleTest builds a new fixture object for each test, so run_
// is not shared between tests.
class SendmailProgram : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test goes on with a run that
    // is not ready.
    void SetUp() override { ASSERT_TRUE(run_.ready()); }
    SendmailRun run_;
};

TEST_F(SendmailProgram, SendsTheMessageAsItIsWithWhatIsMissingAdded) {
    SmtpPeer peer;
    run_.Config(Account(peer.HostAndPort()));
    // The second argument is itself an address list and repeats ann. The transcript must show one
    // RCPT for each distinct address, in order of first appearance, with DATA right after bob.
    // That also proves that without -t the Bcc addresses get no RCPT, although their line is still
    // removed from the message.
    const ChildResult r = run_.Run(
        {"-i", "ann@x.test", "Bob <bob@x.test>, ann@x.test"},
        "To: ann@x.test\nBcc: secret@x.test,\n  other@x.test\nSubject: hi\n\n.lead\n.\nend");
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    const std::vector<std::string>& t = peer.Transcript();
    ASSERT_GE(t.size(), 5u);
    EXPECT_EQ(t[1], "MAIL FROM:<robot@example.org>");
    EXPECT_EQ(t[2], "RCPT TO:<ann@x.test>");
    EXPECT_EQ(t[3], "RCPT TO:<bob@x.test>");
    EXPECT_EQ(t[4], "DATA");
    const std::vector<std::string> data = peer.DataLines();
    // Nine lines: To and Subject as given, the three added fields, the blank line and three body
    // lines. The folded Bcc must vanish with its continuation line, or the count would be higher.
    // The last body line, "end", came without a line end and must still arrive.
    ASSERT_EQ(data.size(), 9u);
    EXPECT_EQ(data[0], "To: ann@x.test");
    EXPECT_EQ(data[1], "Subject: hi");
    EXPECT_EQ(data[2], "From: Robot <robot@example.org>");
    EXPECT_TRUE(data[3].starts_with("Date: ")) << data[3];
    // The random part of the id cannot be predicted, so only its frame is checked. Its domain is
    // that of the sender address, example.org.
    EXPECT_TRUE(data[4].starts_with("Message-ID: <") && data[4].ends_with("@example.org>"))
        << data[4];
    EXPECT_EQ(data[5], "");
    EXPECT_EQ(data[6], "..lead");  // dot-stuffed on the wire
    EXPECT_EQ(data[7], "..");
    EXPECT_EQ(data[8], "end");
    EXPECT_EQ(t.back(), "QUIT");
}

TEST_F(SendmailProgram, SenderAndNameFromTheCommandLineMakeTheMissingFrom) {
    SmtpPeer peer;
    run_.Config(Account(peer.HostAndPort()));
    // The sender brings a name of its own, "Ops", and -F another. The envelope takes just the
    // address, and the From: line takes the name from -F, quoted because of its comma.
    const ChildResult r = run_.Run({"-f", "Ops <ops@example.org>", "-F", "Doe, Jane", "a@x.test"},
                                   "Subject: s\n\nbody\n.\nnot sent\n");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string>& t = peer.Transcript();
    ASSERT_GE(t.size(), 2u);
    EXPECT_EQ(t[1], "MAIL FROM:<ops@example.org>");
    const std::vector<std::string> data = peer.DataLines();
    // Six lines: Subject, the made From, Date and Message-ID, the blank line and "body". A From:
    // with its name left unquoted, or text after the lone dot, would show up here or in the checks
    // below.
    ASSERT_EQ(data.size(), 6u);
    EXPECT_EQ(data[1], "From: \"Doe, Jane\" <ops@example.org>");
    EXPECT_EQ(data.back(), "body");  // the lone "." ended the message
}

// A name too long for one line is folded like every other line made here, and reads back
// as given.
TEST_F(SendmailProgram, ALongFullNameIsFoldedAndReadsBack) {
    const struct {
        const char* what;
        std::string name;
    } cases[] = {
        {"990 octets without a blank", std::string(990, 'n')},
        {"3,000 octets without a blank", std::string(3000, 'n')},
        {"words of ASCII", [] {
             std::string words;
             for (int i = 0; i < 200; ++i) words += "word" + std::to_string(i) + " ";
             return words + "end";
         }()},
        {"UTF-8", [] {
             std::string umlauts;
             for (int i = 0; i < 500; ++i) umlauts += "\xC3\xB6";
             return umlauts;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SmtpPeer peer;
        run_.Config(Account(peer.HostAndPort()));
        const ChildResult r = run_.Run({"-f", "ops@example.org", "-F", c.name, "a@x.test"},
                                       "Subject: s\n\nbody\n");
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::string message;
        for (const std::string& line : peer.DataLines()) {
            // 998 octets is the limit that the mail standards set for a line without its CR LF.
            EXPECT_LE(line.size(), 998u);
            message += line + "\r\n";
        }
        // An independent parser reads the message back, so an error in the program's own encoder
        // cannot hide behind the same error in its decoder. The loop above put the CR LF back on
        // each line, as the parser needs the message in its wire form.
        const test::Decoded decoded = test::DecodeWithPython(message);
        ASSERT_TRUE(decoded.ran) << decoded.error;
        EXPECT_EQ(decoded["from.decoded"], c.name + " <ops@example.org>");
        EXPECT_EQ(decoded["from.0.address"], "ops@example.org");
    }
}

TEST_F(SendmailProgram, EightBitGoesWithBodyEightBitMimeWhenOffered) {
    // The offer has to be scripted: the same kind of text sent to a peer that does not offer
    // 8BITMIME ends with exit code 69 in the failure table below.
    SmtpPeer peer(SmtpPeer::Replies{{"EHLO", "250-mx.test\r\n250 8BITMIME\r\n"}});
    run_.Config(Account(peer.HostAndPort()));
    const ChildResult r = run_.Run({"a@x.test"}, "Subject: K\xC3\xA4se\n\nGr\xC3\xBC\xC3\x9F" "e\n");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string>& t = peer.Transcript();
    ASSERT_GE(t.size(), 2u);
    EXPECT_EQ(t[1], "MAIL FROM:<robot@example.org> BODY=8BITMIME");
}

// Header lines in UTF-8 are declared with SMTPUTF8 where the server offers it; where it does
// not, the message still goes with BODY=8BITMIME, and -v says so.
TEST_F(SendmailProgram, Utf8HeaderLinesAskForSmtpUtf8WhereOffered) {
    const std::string utf8Subject = "Subject: K\xC3\xA4se\n\nx\n";
    const std::string utf8Body = "Subject: plain\n\nK\xC3\xA4se\n";
    const std::string note =
        "*** the header holds UTF-8 and the server does not offer SMTPUTF8; sent without it\n";
    struct Case {
        const char* what;
        const char* ehlo;
        std::string message;
        const char* mailFrom;
        bool noted;
    };
    // The third row separates the two extensions. Its server offers both, but only the body is
    // 8-bit, so the program must ask for BODY=8BITMIME alone. Whether SMTPUTF8 is asked for
    // depends on the header lines and not on the message as a whole.
    const Case cases[] = {
        {"offered", "250-mx.test\r\n250-8BITMIME\r\n250 SMTPUTF8\r\n", utf8Subject,
         "MAIL FROM:<robot@example.org> BODY=8BITMIME SMTPUTF8", false},
        {"not offered", "250-mx.test\r\n250 8BITMIME\r\n", utf8Subject,
         "MAIL FROM:<robot@example.org> BODY=8BITMIME", true},
        {"8-bit body only", "250-mx.test\r\n250-8BITMIME\r\n250 SMTPUTF8\r\n", utf8Body,
         "MAIL FROM:<robot@example.org> BODY=8BITMIME", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SmtpPeer peer(SmtpPeer::Replies{{"EHLO", c.ehlo}});
        run_.Config(Account(peer.HostAndPort()));
        const ChildResult r = run_.Run({"-v", "a@x.test"}, c.message);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // Comparing the search result with the flag checks both directions: the note must be there
        // in the one row that expects it and absent in the other two.
        EXPECT_EQ(r.err.find(note) != std::string::npos, c.noted) << r.err;
        const std::vector<std::string>& t = peer.Transcript();
        ASSERT_GE(t.size(), 2u);
        EXPECT_EQ(t[1], c.mailFrom);
    }
}

TEST_F(SendmailProgram, VerboseShowsTheConversationWithoutThePassword) {
    // The script walks through one login: the AUTH command, then one answer for the user name and
    // one for the password. If the client sent other text at either step, the scripted reply would
    // not be found under its key.
    SmtpPeer peer({{"EHLO", "250-mx.test\r\n250 AUTH LOGIN\r\n"},
                   {"AUTH", "334 VXNlcm5hbWU6\r\n"},
                   // the peer looks replies up by the upper-cased first word
                   {"CM9IB3Q=", "334 UGFzc3dvcmQ6\r\n"},
                   {"C2VZYW1LLTE=", "235 2.7.0 ok\r\n"}});
    run_.Config(Account(peer.HostAndPort(),
                        "tls = none\nallow-plain-auth = yes\nuser = robot\npassword-command = echo sesame-1\n"));
    const ChildResult r = run_.Run({"-v", "a@x.test"}, "Subject: s\n\nx\n");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("--> MAIL FROM:<robot@example.org>\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("<-- 250 2.0.0 queued\n"), std::string::npos) << r.err;
    // The password must not show in either form: here as the answer that goes over the wire, and
    // in the next check as the plain text that password-command prints. The two checks above make
    // sure that the conversation was shown at all, since an empty output would pass these.
    EXPECT_EQ(r.err.find("c2VzYW1lLTE="), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("sesame"), std::string::npos) << r.err;
}

// With -t, a Bcc written in the obsolete form (blanks before the colon) names recipients
// like any other and is removed like any other.
TEST_F(SendmailProgram, AnObsoleteBccFormStaysHidden) {
    SmtpPeer peer;
    run_.Config(Account(peer.HostAndPort()));
    // The Bcc stands before the Cc in the message, yet its recipients are expected last: the
    // addresses are gathered from To, then Cc, then Bcc, not in the order of the lines.
    const ChildResult r = run_.Run(
        {"-t"}, "To: a@x.test\nBcc : x@y.test,\n z@y.test\nCc\t: c@x.test\nSubject: s\n\nbody\n");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string>& t = peer.Transcript();
    ASSERT_GE(t.size(), 6u);
    EXPECT_EQ(t[2], "RCPT TO:<a@x.test>");
    EXPECT_EQ(t[3], "RCPT TO:<c@x.test>");
    EXPECT_EQ(t[4], "RCPT TO:<x@y.test>");
    EXPECT_EQ(t[5], "RCPT TO:<z@y.test>");
    const std::vector<std::string> data = peer.DataLines();
    for (const std::string& line : data) {
        // The domain y.test occurs only in the Bcc, so this search also catches its continuation
        // line, which has no field name to look for.
        EXPECT_EQ(line.find("y.test"), std::string::npos) << line;
        EXPECT_FALSE(line.starts_with("Bcc") || line.starts_with("bcc")) << line;
    }
    ASSERT_GE(data.size(), 5u);
    EXPECT_EQ(data[0], "To: a@x.test");
    // The Cc has a tab before its colon too. It counts as a recipient field and is sent on exactly
    // as written; only the Bcc is taken out.
    EXPECT_EQ(data[1], "Cc\t: c@x.test");
    EXPECT_EQ(data[2], "Subject: s");
    EXPECT_EQ(data.back(), "body");
}

// One scripted failure. A null error means that just the exit code and the one-line shape are
// checked, not the wording. An empty replies map leaves the peer with its default answers.
struct ExitCase {
    const char* what;
    SmtpPeer::Replies replies;
    std::string extraConfig;
    std::vector<std::string> args;
    std::string message;
    int exitCode;
    const char* error;  // the line on standard error, without "ravenpost: " and the line end
    bool quits = true;  // the session ends with QUIT (unless the server closed it)
};

TEST_F(SendmailProgram, EveryFailureHasItsExitCodeAndOneLine) {
    // The settings for the login cases. allow-plain-auth has to be there, because with tls = none
    // a password is otherwise refused as a configuration error before connecting, and the server's
    // refusal would never be reached.
    const std::string cfg = "tls = none\nallow-plain-auth = yes\nuser = robot\npassword-command = echo pw\n";
    // The exit code depends on what was refused and whether it is final. A sender or recipient
    // refused for good gives 67. A refused message, greeting or size, or a missing server feature,
    // gives 69. A refused login gives 77, and whatever may pass later gives 75. The step alone
    // does not decide: MAIL answered with 553 is a refused sender and exits 67, but with 552 it is
    // a matter of size and exits 69.
    const ExitCase cases[] = {
        {"recipient refused for good", {{"RCPT", "550 5.1.1 no such user\r\n"}}, "",
         {"nobody@x.test"}, "S: x\n\nx\n", 67,
         "recipient nobody@x.test refused: 550 5.1.1 no such user"},
        {"sender refused for good", {{"MAIL", "553 5.7.1 not yours\r\n"}}, "", {"a@x.test"},
         "S: x\n\nx\n", 67, "sender refused: 553 5.7.1 not yours"},
        {"message refused for good", {{".", "554 5.6.0 no thanks\r\n"}}, "", {"a@x.test"},
         "S: x\n\nx\n", 69, "message refused: 554 5.6.0 no thanks"},
        {"greeting refused", {}, "", {"a@x.test"}, "S: x\n\nx\n", 69, nullptr},
        {"8-bit without 8BITMIME", {}, "", {"a@x.test"}, "S: x\n\n\xE2\x82\xAC\n", 69,
         nullptr},
        // With the outbox off, as with queue = false: what may pass is exit 75.
        {"recipient refused for now", {{"RCPT", "451 4.3.0 try later\r\n"}}, "queue = false\n",
         {"a@x.test"}, "S: x\n\nx\n", 75, "recipient a@x.test refused: 451 4.3.0 try later"},
        {"connection closed at MAIL", {{"MAIL", ""}}, "queue = false\n", {"a@x.test"},
         "S: x\n\nx\n", 75, nullptr, false},
        {"connection closed after DATA's 354",
         {{"DATA", std::string("354 go ahead\r\n") + SmtpPeer::kThenClose}}, "queue = false\n",
         {"a@x.test"}, "S: x\n\nx\n", 75, nullptr, false},
        {"message over the server's size limit", {{"EHLO", "250-mx.test\r\n250 SIZE 100\r\n"}},
         "", {"a@x.test"}, "S: x\n\n" + std::string(200, 'x') + "\n", 69, nullptr},
        {"MAIL refused for the size", {{"MAIL", "552 5.3.4 too big for us\r\n"}}, "",
         {"a@x.test"}, "S: x\n\nx\n", 69, "message size refused: 552 5.3.4 too big for us"},
        {"STARTTLS required, none offered", {}, "tls = starttls\n", {"a@x.test"},
         "S: x\n\nx\n", 69, "tls failed: the server does not offer STARTTLS"},
        {"login refused", {{"EHLO", "250-mx.test\r\n250 AUTH LOGIN\r\n"},
                           {"AUTH", "535 5.7.8 bad credentials\r\n"}},
         cfg, {"a@x.test"}, "S: x\n\nx\n", 77, "login refused: 535 5.7.8 bad credentials"},
        {"login refused: the one mechanism tried", {{"EHLO", "250-mx.test\r\n250 AUTH LOGIN PLAIN\r\n"},
                           {"AUTH LOGIN", "535 5.7.8 bad credentials\r\n"}},
         cfg, {"a@x.test"}, "S: x\n\nx\n", 77, "login refused: 535 5.7.8 bad credentials"},
    };
    for (const ExitCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The greeting comes before any command, so it cannot be scripted through the replies. The
        // case is picked out by its text instead: renaming it in the table without changing it
        // here would give it the normal 220 greeting.
        const bool refuseGreeting = std::string(c.what) == "greeting refused";
        SmtpPeer peer(c.replies, refuseGreeting ? "554 5.3.2 no service\r\n" : "220 mx.test\r\n");
        run_.Config(Account(peer.HostAndPort(), c.extraConfig));
        const ChildResult r = run_.Run(c.args, c.message);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        // The first line end must also be the last character, which proves that there is exactly
        // one line.
        EXPECT_TRUE(r.err.starts_with("ravenpost: ") && r.err.ends_with("\n") &&
                    r.err.find('\n') == r.err.size() - 1)
            << r.err;
        if (c.error != nullptr) {
            EXPECT_EQ(r.err, "ravenpost: " + std::string(c.error) + "\n");
        }
        // Nothing of a refused message reached the server as accepted data.
        if (std::string(c.what) != "message refused for good") {
            // The exception above is the one case where the refusal comes only after the whole
            // message, in answer to the final dot. Even the connection closed after the 354 reply
            // must leave no data lines.
            EXPECT_EQ(peer.DataLines(), std::vector<std::string>{});
        }
        const std::vector<std::string>& t = peer.Transcript();
        // Where the server closed the connection there is nobody left to say QUIT to, so those
        // cases set quits to false.
        if (c.quits) {
            ASSERT_FALSE(t.empty());
            EXPECT_EQ(t.back(), "QUIT");
        }
        // A refused login must not be tried again with another mechanism. The last row offers both
        // LOGIN and PLAIN, so a second attempt would be possible there and would raise this count
        // to 2.
        EXPECT_LE(std::count_if(t.begin(), t.end(),
                                [](const std::string& line) { return line.starts_with("AUTH"); }),
                  1);
    }
}

// A port where nothing listens: the system's pick, closed again.
std::string DeadHostAndPort() {
    test::LoopbackListener listener;
    const std::string port = listener.portText();
    listener.Close();
    return "127.0.0.1:" + port;
}

// The account's own mistake: nothing is kept for later.
TEST_F(SendmailProgram, ASourceAddressThisMachineLacksIsAConfigurationError) {
    run_.Config(Account(DeadHostAndPort(), "source-address = 192.0.2.9\n"));
    const ChildResult r = run_.Run({"a@x.test"}, "S: x\n\nx\n");
    EXPECT_EQ(r.exitCode, 78);
    EXPECT_TRUE(r.err.ends_with(" failed: the source address 192.0.2.9 is not an address of this "
                                "machine\n"))
        << r.err;
}

TEST_F(SendmailProgram, NoServerIsWorthRetrying) {
    // With the outbox off, the failed connection reaches the caller as 75 instead of the message
    // being kept. Only the start of the error is compared, as the port differs from run to run.
    run_.Config(Account(DeadHostAndPort(), "queue = false\n"));
    const ChildResult r = run_.Run({"a@x.test"}, "S: x\n\nx\n");
    EXPECT_EQ(r.exitCode, 75);
    EXPECT_TRUE(r.err.starts_with("ravenpost: connect to 127.0.0.1:")) << r.err;
}

// One failure that needs no server. Besides the text of the configuration, a case sets the file's
// permissions, since one of the errors depends on them.
struct LocalCase {
    const char* what;
    std::string config;
    mode_t mode;
    std::vector<std::string> args;
    std::string message;
    int exitCode;
    std::string error;  // what standard error begins with, after "ravenpost: "
};

// Failures found before any connection: the listener must never see one.
TEST_F(SendmailProgram, BadInputAndConfigurationFailBeforeConnecting) {
    test::LoopbackListener listener;
    const std::string host = "127.0.0.1:" + listener.portText();
    const std::string file = run_.dir().path() + "/config";
    const LocalCase cases[] = {
        {"a mode not offered", Account(host), 0600, {"-bs"}, "", 64,
         "mode -bs (speak SMTP on standard input) is not offered"},
        {"no recipients", Account(host), 0600, {"-i"}, "S: x\n\nx\n", 64, "no recipients: "},
        {"-t finds no recipients", Account(host), 0600, {"-t"}, "S: x\n\nx\n", 64,
         "no recipients: the message has no To:"},
        {"a recipient that is no address", Account(host), 0600, {"a@x.test", "<b@x.test"},
         "S: x\n\nx\n", 64, "the recipient <b@x.test is no address: expected '>' before the end"},
        {"a sender that is no address", Account(host), 0600, {"-f", "a b", "a@x.test"},
         "S: x\n\nx\n", 64, "the sender a b is no address: "},
        {"a NUL byte", Account(host), 0600, {"a@x.test"}, std::string("S: x\n\na\0b\n", 10), 65,
         "the message holds a NUL byte on line 3"},
        {"-t with a To: that is no address list", Account(host), 0600, {"-t"},
         "To: Ann <ann@x.test\n\nx\n", 65,
         "the message's To: line is no address list: expected '>' before the end"},
        {"a syntax error", "[default]\nhost " + host + "\n", 0600, {"a@x.test"}, "S: x\n\nx\n",
         78, file + ":2: expected \"[name]\", \"key = value\" or a # comment"},
        {"an unknown key", Account(host, "colour = blue\n"), 0600, {"a@x.test"}, "S: x\n\nx\n",
         78, file + ":5: unknown key \"colour\""},
        {"a password others can read", Account(host, "password = x\n"), 0644, {"a@x.test"},
         "S: x\n\nx\n", 78, file + ":5: a password may only be kept in a file nobody else can read"},
        {"no such account", Account(host), 0600, {"-a", "work", "a@x.test"}, "S: x\n\nx\n", 78,
         "no account [work] in " + file},
        {"no default account", "[work]\nhost = h\n", 0600, {"a@x.test"}, "S: x\n\nx\n", 78,
         "no account to send with: " + file + " has no [default], and none was chosen with -a"},
        {"no account for the sender", "[work]\nhost = h\nfrom = *@work.test\n", 0600,
         {"-f", "me@home.test", "a@x.test"}, "S: x\n\nx\n", 78,
         "no account to send with: " + file + " has no [default], no account's from matches "
                                               "me@home.test, and none was chosen with -a"},
        {"a pattern and no -f", "[default]\nhost = h\nfrom = *@x.test\n", 0600, {"a@x.test"},
         "S: x\n\nx\n", 78, file + ":1: account [default] has a pattern as its from: give the "
                            "sender with -f"},
        {"a failing password-command", Account(host, "tls = none\nallow-plain-auth = on\nuser = u\npassword-command = exit 1\n"),
         0600, {"a@x.test"}, "S: x\n\nx\n", 78,
         file + ":1: account [default]: password-command failed with exit status 1"},
        {"a login in the clear not allowed", Account(host, "tls = none\nuser = u\npassword-command = echo p\n"),
         0600, {"a@x.test"}, "S: x\n\nx\n", 78,
         file + ":1: account [default]: tls = none would send the password in the clear: add "
                "allow-plain-auth = true to allow that"},
        {"no host", "[default]\nfrom = a@x.test\n", 0600, {"a@x.test"}, "S: x\n\nx\n", 78,
         file + ":1: account [default] names no host"},
        {"a header block over 1 MiB in one field", Account(host), 0600, {"a@x.test"},
         "X-Big: " + std::string(1 << 20, 'a') + "\n\nx\n", 65,
         "the header block of the message is larger than 1 MiB (1,048,576 bytes); nothing was "
         "sent\n"},
        {"a header block over 1 MiB in many fields, never ended", Account(host), 0600,
         {"a@x.test"}, [] {
             // Whole lines of 35 bytes are added until the block passes 1,048,576 bytes, which
             // takes 29,960 lines or 1,048,600 bytes. No blank line follows, so the limit must act
             // while the header is still being read and not only once its end is found.
             std::string fields;
             while (fields.size() <= (1u << 20)) fields += "X-Many: a line of the header block\n";
             return fields;
         }(),
         65, "the header block of the message is larger than 1 MiB"},
        {"a key of a million bytes is quoted in part", Account(host, std::string(1000000, 'k') + " = 1\n"),
         0600, {"a@x.test"}, "S: x\n\nx\n", 78,
         file + ":5: unknown key \"" + std::string(200, 'k') + "...\" (1,000,000 bytes)\n"},
    };
    for (const LocalCase& c : cases) {
        SCOPED_TRACE(c.what);
        run_.Config(c.config, c.mode);
        const ChildResult r = run_.Run(c.args, c.message);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        // The expected text is only a beginning, so a case can leave out the rest of a long
        // message. The failure output is cut as well, because a broken limit could print a million
        // bytes.
        EXPECT_TRUE(r.err.starts_with("ravenpost: " + c.error)) << r.err.substr(0, 500);
        // What it quotes is cut to a line's worth.
        EXPECT_LT(r.err.size(), 600u);
        // The child has ended by now, so a connection it had made would already be waiting on the
        // listener.
        EXPECT_FALSE(listener.Accept(0).valid());
    }

    // --config naming a file that is not there.
    const ChildResult missing = run_.Run({"--config", file + ".missing", "a@x.test"}, "x\n", false);
    EXPECT_EQ(missing.exitCode, 78);
    EXPECT_EQ(missing.err, "ravenpost: cannot read the configuration file " + file +
                               ".missing: No such file or directory\n");

    // Standard input that cannot be read: a folder.
    run_.Config(Account(host));
    // The call before this puts a good configuration back, as the last case left one with an
    // unknown key. A folder can be opened for reading but not read, so the failure comes from the
    // read itself and gives 74.
    const ChildResult unreadable = run_.RunWithInput({"a@x.test"}, run_.dir().path());
    EXPECT_EQ(unreadable.exitCode, 74);
    EXPECT_EQ(unreadable.err,
              "ravenpost: cannot read the message from standard input: Is a directory\n");
    EXPECT_FALSE(listener.Accept(0).valid());
}

// A line break in the sender or its name would add lines to the From: line made for the
// message (or end it and start a forged body): refused before connecting, whichever way the
// text comes.
TEST_F(SendmailProgram, ALineBreakInTheSenderOrItsNameIsRefusedBeforeConnecting) {
    test::LoopbackListener listener;
    const std::string hostAndPort = "127.0.0.1:" + listener.portText();
    const std::string file = run_.dir().path() + "/config";
    // A run that did connect gives up soon: nothing answers there.
    const std::string account = Account(hostAndPort, "timeout = 1\n");
    // CR LF, CR alone and LF alone are all tried, since any of them may be taken for a line end on
    // the way. The last two show what would follow: a blank line that ends the header early, and
    // an added Bcc field.
    const std::string attempts[] = {"a\r\nb", "a\rb", "a\nb", "x\r\n\r\nfake",
                                    "Evil\r\nBcc: x@evil.example"};
    for (const std::string& attempt : attempts) {
        SCOPED_TRACE(testing::PrintToString(attempt));
        run_.Config(account);
        ChildResult r = run_.Run({"-F", attempt, "a@x.test"}, "Subject: s\n\nx\n");
        EXPECT_EQ(r.exitCode, 64) << r.err;
        EXPECT_EQ(r.err, "ravenpost: the full name given with -F holds a line break\n");
        // The quotes make the text a quoted local part, so that the line break is the fault
        // reported and not a malformed address. As it comes from the command line, the code is 64,
        // as with -F.
        r = run_.Run({"-f", "\"" + attempt + "\"@example.org", "a@x.test"}, "Subject: s\n\nx\n");
        EXPECT_EQ(r.exitCode, 64) << r.err;
        EXPECT_EQ(r.err, "ravenpost: the sender address holds a line break\n");
        EXPECT_FALSE(listener.Accept(0).valid());
    }
    // A configuration line ends at LF; a lone CR stays in the value.
    const std::string froms[] = {"\"Evil\rBcc: x@evil.example\" <robot@example.org>",
                                 "robot@example.org (Evil\rBcc: x@evil.example)",
                                 "\"robot\rBcc: x\"@example.org"};
    // The three values place the CR in the display name, in a comment after the address and in the
    // quoted local part, so checking only the name would not be enough.
    for (const std::string& from : froms) {
        SCOPED_TRACE(testing::PrintToString(from));
        // The file is written out here because Account fixes the from line. from is the fifth
        // line, which is the number the error must give, and the code is 78 because the fault is
        // in the configuration.
        run_.Config("[default]\nhost = 127.0.0.1\nport = " + listener.portText() +
                    "\ntimeout = 1\nfrom = " + from + "\n");
        const ChildResult r = run_.Run({"a@x.test"}, "Subject: s\n\nx\n");
        EXPECT_EQ(r.exitCode, 78) << r.err;
        EXPECT_EQ(r.err, "ravenpost: " + file + ":5: from cannot hold a line break\n");
        EXPECT_FALSE(listener.Accept(0).valid());
    }
}

}  // namespace
}  // namespace ravenpost
