// Local names: the aliases file read and expanded, bare names in the header given a domain,
// and the sendmail interface sending (or refusing) mail to them, against scripted peers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/address_list.h"
#include "message/aliases.h"
#include "message/submitted_message.h"
#include "tests/support/child_process.h"
#include "tests/support/peer.h"
#include "tests/support/sendmail_run.h"
#include "tests/support/smtp_peer.h"

namespace ravenpost {
namespace {

using test::ChildResult;
using test::SendmailRun;
using test::SmtpPeer;

// Stands in for the check of this machine's own names, so that results do not depend on the host
// running the test. The comparison is exact: box.test and BOX.test are local, Box.test is not.
bool IsLocalDomain(std::string_view domain) {
    return domain == "localhost" || domain == "box.test" || domain == "BOX.test";
}

// One aliases file, the recipients looked up in it and the whole result expected. The outcome
// decides which of the later fields are filled; the others must be empty.
struct ExpandCase {
    const char* what;
    std::string file;
    std::vector<std::string> recipients;
    TAliasOutcome outcome;
    std::vector<std::string> addresses;  // Done
    std::string error;                   // Unknown: the name; Loop: the line
    // The alias that led to an unknown name, empty if the recipient itself is the unknown one.
    // With "root: ops" and no entry for ops, the name is ops and this is root.
    std::string via;
};

TEST(Aliases, ExpandLocalNamesToAddresses) {
    const ExpandCase cases[] = {
        {"an alias naming another local name", "root: ops\nops: ann@x.test, bob@x.test\n",
         {"root"}, TAliasOutcome::Done, {"ann@x.test", "bob@x.test"}, "", ""},
        {"other addresses pass as they are", "root: ann@x.test\n", {"carol@y.test", "root"},
         TAliasOutcome::Done, {"carol@y.test", "ann@x.test"}, "", ""},
        {"two local names in a row, the first an alias, the second by default",
         "root: ann@x.test\ndefault: admin@x.test\n", {"root", "www-data"}, TAliasOutcome::Done,
         {"ann@x.test", "admin@x.test"}, "", ""},
        {"names at localhost and at this machine", "root: ann@x.test\nops: bob@x.test\n",
         {"root@localhost", "ops@box.test"}, TAliasOutcome::Done, {"ann@x.test", "bob@x.test"},
         "", ""},
        {"an alias to a local name at localhost", "root: admin@localhost\nadmin: ann@x.test\n",
         {"root"}, TAliasOutcome::Done, {"ann@x.test"}, "", ""},
        {"names with case ignored", "Root: ann@x.test\n", {"ROOT", "rOOt@localhost"},
         TAliasOutcome::Done, {"ann@x.test"}, "", ""},
        {"comments and a continuation line",
         "# admins\nroot: ann@x.test,\n  bob@x.test,\n\tcarol@x.test\n# end\n", {"root"},
         TAliasOutcome::Done, {"ann@x.test", "bob@x.test", "carol@x.test"}, "", ""},
        {"a commented-out entry", "root: ann@x.test\n#ops: bob@x.test\n",
         {"ops"}, TAliasOutcome::Unknown, {}, "ops", ""},
        {"duplicates sent once", "root: ann@x.test, ops\nops: ann@X.TEST, bob@x.test\n",
         {"root", "bob@x.test", "ops"}, TAliasOutcome::Done, {"ann@x.test", "bob@x.test"}, "", ""},
        {"a name reached twice without a loop", "a: b, c\nb: d\nc: d\nd: ann@x.test\n", {"a"},
         TAliasOutcome::Done, {"ann@x.test"}, "", ""},
        {"default's addresses may be local names", "default: ops\nops: ann@x.test\n",
         {"cron", "www-data"}, TAliasOutcome::Done, {"ann@x.test"}, "", ""},
        {"CR LF line ends", "root: ann@x.test,\r\n bob@x.test\r\n", {"root"},
         TAliasOutcome::Done, {"ann@x.test", "bob@x.test"}, "", ""},
        {"no alias and no default", "root: ann@x.test\n", {"root", "www-data"},
         TAliasOutcome::Unknown, {}, "www-data", ""},
        {"an alias to a name with none", "root: ops\n", {"root"}, TAliasOutcome::Unknown, {},
         "ops", "root"},
        {"a loop", "a: b\nb: c, ann@x.test\nc: a\n", {"a"}, TAliasOutcome::Loop, {},
         "aliases /etc/aliases: a loop: a -> b -> c -> a", ""},
        {"an alias naming itself", "root: root, ann@x.test\n", {"root"}, TAliasOutcome::Loop, {},
         "aliases /etc/aliases: a loop: root -> root", ""},
        {"a default leading back to itself", "default: nobody\n", {"cron"}, TAliasOutcome::Loop,
         {}, "aliases /etc/aliases: a loop: default -> nobody -> default", ""},
    };
    for (const ExpandCase& c : cases) {
        SCOPED_TRACE(c.what);
        TAliasTable table;
        std::string error;
        // The text comes from the row, and the path serves as the name that messages quote. No
        // file is opened for it here.
        ASSERT_TRUE(ParseAliases(c.file, "/etc/aliases", table, error)) << error;
        const TAliasExpansion e = ExpandAliases(c.recipients, table, IsLocalDomain);
        EXPECT_EQ(e.Outcome, c.outcome);
        EXPECT_EQ(e.Addresses, c.addresses);
        EXPECT_EQ(e.Error, c.error);
        EXPECT_EQ(e.Via, c.via);
    }
}

TEST(Aliases, RefuseLinesThatAreNoEntryWithTheFileAndLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"root ann@x.test\n", "/a:1: expected \"name: address, ...\" or a # comment"},
        {"# x\nroot@x.test: ann@x.test\n",
         "/a:2: expected \"name: address, ...\" or a # comment"},
        {"  ann@x.test\n", "/a:1: a continuation line with no entry before it"},
        {"root: ann@x.test\n\nROOT: bob@x.test\n", "/a:3: ROOT is given twice (first on line 1)"},
        {"root:\n", "/a:1: root names no address"},
        {"root: ann@x.test\nops: <bob@x.test\n", "/a:2: ops: expected '>' before the end"},
        {"root: |/usr/bin/logger\n",
         "/a:1: root: |/usr/bin/logger is a command or a file, which only a mail server can "
         "deliver to"},
        {"root: /var/mail/root\n",
         "/a:1: root: /var/mail/root is a command or a file, which only a mail server can "
         "deliver to"},
        {"staff: :include:/etc/staff\n",
         "/a:1: staff: an :include: list is not read; write the addresses here"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        TAliasTable table;
        std::string error;
        // A single bad line refuses the whole file, even when a good entry stands before it, as in
        // the row with ops.
        EXPECT_FALSE(ParseAliases(text, "/a", table, error));
        EXPECT_EQ(error, message);
    }
}

// A name is local if it has no domain or a local one, and it is returned without that domain. The
// @ inside a quoted local part does not split it, and the quotes are kept. An empty result means
// the address is not local.
TEST(Aliases, TellLocalNamesFromOtherAddresses) {
    EXPECT_EQ(LocalNameOf("root", IsLocalDomain), "root");
    EXPECT_EQ(LocalNameOf("www-data@localhost", IsLocalDomain), "www-data");
    EXPECT_EQ(LocalNameOf("\"a@b\"@box.test", IsLocalDomain), "\"a@b\"");
    EXPECT_EQ(LocalNameOf("root@x.test", IsLocalDomain), "");
}

// The header as sent after the bare names of From:, To: and Cc: got example.org.
std::string WithDomains(const std::string& header) {
    // The header already ends its last line, so the added line feed makes the empty line that
    // separates it from the body.
    TSubmittedMessage m = TSubmittedMessage::Read(header + "\nbody\n", false);
    // Returns the offsets in a field's value where the domain is to be inserted. On a parse
    // failure the list is cleared, so that a malformed field gets no insertion at all instead of
    // some.
    const auto ends = [](const std::string& value) {
        std::vector<std::size_t> at;
        std::string error;
        if (!FindAddressesWithoutDomain(value, at, error)) at.clear();
        return at;
    };
    for (const char* field : {"From", "To", "Cc"}) m.InsertIntoFields(field, ends, "@example.org");
    const std::string composed = m.Compose();
    return composed.substr(0, composed.find("\r\n\r\n") + 2);
}

TEST(Aliases, BareNamesInTheHeaderGetADomainAndNothingElseChanges) {
    const std::pair<std::string, std::string> cases[] = {
        {"To: root\n", "To: root@example.org\r\n"},
        {"From: Cron Daemon <root>\n", "From: Cron Daemon <root@example.org>\r\n"},
        {"To: Root <root> , ann@x.test (Ann),www-data(web)\n",
         "To: Root <root@example.org> , ann@x.test (Ann),www-data@example.org(web)\r\n"},
        {"Cc: root (the admin),\n\t\"john doe\"\n",
         "Cc: root@example.org (the admin),\r\n\t\"john doe\"@example.org\r\n"},
        {"To:\n  root\n", "To:\r\n  root@example.org\r\n"},
        {"to : team: root, ann@x.test;\n", "to : team: root@example.org, ann@x.test;\r\n"},
        {"To: ann@x.test,  bob@y.test\n", "To: ann@x.test,  bob@y.test\r\n"},
        {"To: undisclosed-recipients:;\n", "To: undisclosed-recipients:;\r\n"},
        {"To: <root\n", "To: <root\r\n"},  // no address list: left as it is
        {"Subject: root\nReply-To: root\nX-To: root\n",
         "Subject: root\r\nReply-To: root\r\nX-To: root\r\n"},
        {"To: a\nCc: b\nTo: c\n",
         "To: a@example.org\r\nCc: b@example.org\r\nTo: c@example.org\r\n"},
    };
    for (const auto& [header, sent] : cases) {
        SCOPED_TRACE(header);
        EXPECT_EQ(WithDomains(header), sent);
    }
}

// --- the sendmail interface ----------------------------------------------------------------

class SendmailLocalNames : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs the program on a
    // setup that is not ready.
    void SetUp() override { ASSERT_TRUE(run_.ready()); }

    // The extra text holds further account lines, each with its own line feed. The From address
    // also matters: without a domain key its example.org completes bare names, and without -f it
    // is the envelope sender.
    std::string Account(const std::string& hostAndPort, const std::string& extra) const {
        return test::AccountFor(hostAndPort, "Robot <robot@example.org>", extra);
    }
    // Returns the path of the written file, ready to be used as the value of the aliases key.
    std::string Aliases(const std::string& name, const std::string& text) const {
        return run_.dir().Write(name, text);
    }

    // GoogleTest builds a new fixture for each test, so no configuration or aliases file carries
    // over between them.
    SendmailRun run_;
};

TEST_F(SendmailLocalNames, SendToTheAliasesAndQualifyTheHeader) {
    SmtpPeer peer;
    const std::string file =
        Aliases("aliases", "# cron mail\nroot: ops, ann@X.TEST\nops: ann@x.test,\n  bob@x.test\n"
                "default: admin@x.test\n");
    run_.Config(Account(peer.HostAndPort(), "aliases = " + file + "\n"));
    const ChildResult r =
        run_.Run({"-f", "root", "root", "www-data@localhost", "carol@y.test"},
                 "From: Cron Daemon <root>\nTo: root, www-data (web),\n carol@y.test\n"
                 "Subject: cron root\n\nhello root\n");
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string>& t = peer.Transcript();
    ASSERT_GE(t.size(), 6u);
    EXPECT_EQ(t[1], "MAIL FROM:<root@example.org>");
    EXPECT_EQ(t[2], "RCPT TO:<ann@x.test>");
    EXPECT_EQ(t[3], "RCPT TO:<bob@x.test>");
    EXPECT_EQ(t[4], "RCPT TO:<admin@x.test>");  // the second local name is not skipped
    EXPECT_EQ(t[5], "RCPT TO:<carol@y.test>");
    EXPECT_EQ(t[6], "DATA");
    const std::vector<std::string> data = peer.DataLines();
    ASSERT_GE(data.size(), 6u);
    EXPECT_EQ(data[0], "From: Cron Daemon <root@example.org>");
    // The header shows the names with a domain added, not the addresses they expand to; those
    // appear only in the envelope.
    EXPECT_EQ(data[1], "To: root@example.org, www-data@example.org (web),");
    EXPECT_EQ(data[2], " carol@y.test");
    // The word root in the subject and the body must stay bare, as only address fields are
    // completed.
    EXPECT_EQ(data[3], "Subject: cron root");
    EXPECT_EQ(data.back(), "hello root");
}

TEST_F(SendmailLocalNames, TheDomainKeyAndTheHeaderRecipientsOfMinusT) {
    SmtpPeer peer;
    const std::string file = Aliases("aliases", "root: ann@x.test\n");
    run_.Config(
        Account(peer.HostAndPort(), "aliases = " + file + "\ndomain = box.example.org\n"));
    const ChildResult r = run_.Run({"-t"}, "To: root\nCc: Ann <ann@x.test>\n\nx\n");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string>& t = peer.Transcript();
    ASSERT_GE(t.size(), 4u);
    EXPECT_EQ(t[1], "MAIL FROM:<robot@example.org>");
    EXPECT_EQ(t[2], "RCPT TO:<ann@x.test>");
    // DATA straight after one RCPT shows that the address reached by both ways was sent once.
    EXPECT_EQ(t[3], "DATA");
    const std::vector<std::string> data = peer.DataLines();
    ASSERT_GE(data.size(), 2u);
    EXPECT_EQ(data[0], "To: root@box.example.org");
    EXPECT_EQ(data[1], "Cc: Ann <ann@x.test>");
}

struct RefusedCase {
    const char* what;
    std::string extra;  // account lines
    std::vector<std::string> args;
    // 67 is for a name that has no address, 78 for an aliases file that is missing, malformed or
    // loops.
    int exitCode;
    std::string error;  // all of standard error after "ravenpost: "
};

// Refused before connecting: the listener must never see a connection.
TEST_F(SendmailLocalNames, ANameWithNowhereToGoIsRefusedBeforeAnythingIsSent) {
    test::LoopbackListener listener;
    const std::string host = "127.0.0.1:" + listener.portText();
    const std::string config = run_.dir().path() + "/config";
    const std::string file = Aliases("aliases", "root: ops\nops: ann@x.test, www-data\n");
    const std::string loop = Aliases("loop", "a: b\nb: a\n");
    const std::string bad = Aliases("bad", "root ann@x.test\n");
    const std::string missing = run_.dir().path() + "/no-aliases";
    const RefusedCase cases[] = {
        {"no aliases file", "", {"ann@x.test", "root"}, 67,
         "the recipient root is a local name, and " + config +
             ":1: account [default] names no aliases file to find its address in"},
        {"no aliases file, at localhost", "", {"root@localhost"}, 67,
         "the recipient root is a local name, and " + config +
             ":1: account [default] names no aliases file to find its address in"},
        {"no alias and no default", "aliases = " + file + "\n", {"cron", "root"}, 67,
         "the recipient cron is a local name that the aliases file " + file +
             " gives no address for, and it has no default"},
        {"an alias to a name with none", "aliases = " + file + "\n", {"root"}, 67,
         "the recipient www-data (from root -> ops) is a local name that the aliases file " +
             file + " gives no address for, and it has no default"},
        {"a missing aliases file", "aliases = " + missing + "\n", {"root"}, 78,
         "cannot read the aliases file " + missing + ": No such file or directory"},
        {"a loop", "aliases = " + loop + "\n", {"a"}, 78,
         "aliases " + loop + ": a loop: a -> b -> a"},
        {"a mistake in the file", "aliases = " + bad + "\n", {"root"}, 78,
         bad + ":1: expected \"name: address, ...\" or a # comment"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.what);
        run_.Config(Account(host, c.extra));
        const ChildResult r = run_.Run(c.args, "Subject: x\n\nx\n");
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_EQ(r.err, "ravenpost: " + c.error + "\n");
        // Asked once the program has ended: a connection made during the run would still be
        // waiting in the listen queue and be found here.
        EXPECT_FALSE(listener.Accept(0).valid());
    }

    // Without a local name the aliases file is not needed, so a missing one does no harm;
    // the listener takes the connection, which is all that is asked here.
    run_.Config(Account(host, "aliases = " + missing + "\ntimeout = 1\n"));
    const ChildResult sent = run_.Run({"ann@x.test"}, "Subject: x\n\nx\n");
    // Delivery cannot succeed without a mail server, so the test rules out only the code for a bad
    // aliases file, not other failures.
    EXPECT_NE(sent.exitCode, 78) << sent.err;
    EXPECT_TRUE(listener.Accept(0).valid());
}

}  // namespace
}  // namespace ravenpost
