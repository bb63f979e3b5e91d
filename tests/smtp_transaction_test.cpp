/*
 * Runs single mail transactions against a loopback peer with set answers and checks both what the
 * caller is told and what went over the wire. The text of the EHLO reply picks the path: command
 * by command, PIPELINING groups, BDAT chunks, or both. A test starts a session, hands an envelope
 * and a message source to SendTransaction, and compares the result with the Failed and Reply
 * fields. It then calls EndSession before it looks at the peer's record, so that a QUIT still to
 * come is in it. Reads keep the grouping, one inner list for each read of the peer, and so show
 * which commands left together; Commands is used where only their order or number counts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "smtp/message_sources.h"
#include "smtp/smtp_send.h"
#include "tests/support/group_peer.h"
#include "tests/support/group_session.h"

namespace ravenpost {
namespace {

using namespace std::string_literals;
using Lines = std::vector<std::string>;
using Reads = std::vector<Lines>;
using test::GroupPeer;

// The stated limit of 10,000,000 is above the longest message sent under these four replies (3 MiB
// and 2 bytes, 3,145,730), so the size check does not end a case that is about something else.
const std::string kPlainEhlo = "250-mx.test\r\n250 SIZE 10000000\r\n";
const std::string kPipeliningEhlo = "250-mx.test\r\n250-PIPELINING\r\n250 SIZE 10000000\r\n";
const std::string kChunkingEhlo = "250-mx.test\r\n250-CHUNKING\r\n250 SIZE 10000000\r\n";
// The order of the lines is free except for the last: only it has a space after 250, which ends
// the reply. A line added below SIZE would need that space and SIZE a hyphen.
const std::string kBothEhlo =
    "250-mx.test\r\n250-PIPELINING\r\n250-CHUNKING\r\n250 SIZE 10000000\r\n";

// Answers the given lines with the given replies, everything else by default.
GroupPeer::Answer Answers(std::vector<std::pair<std::string, std::string>> table) {
    // The table moves into the closure because the peer calls it long after this function has
    // returned. A line must match in full: a row for "BDAT 1048576" leaves "BDAT 1048576 LAST"
    // alone. The first matching row wins.
    return [table = std::move(table)](const std::string& line) -> std::optional<std::string> {
        for (const auto& [command, reply] : table)
            if (line == command) return reply;
        // Not the same as an empty string: no value leaves the line to the default answer, while a
        // row with "" makes the peer answer nothing, which the tests for missing replies use.
        return std::nullopt;
    };
}

// The fixed sender is why the expected commands read MAIL FROM:<a@x>. A test that changes it, or
// the two extension flags, has to change the expected line too.
TEnvelope Envelope(Lines recipients = {"b@y"}) {
    TEnvelope envelope;
    envelope.From = "a@x";
    envelope.Recipients = std::move(recipients);
    return envelope;
}

using Session = test::GroupSession;

// A source that gives its text, then fails (or just stops) partway, or gives more than it says.
class FaultySource : public TMessageSource {
public:
    // The declared size is taken as given and not checked against the bytes, which is what lets a
    // case promise more or less than it delivers. With an empty error the source simply ends.
    FaultySource(std::string bytes, std::int64_t declared, std::string error)
        : bytes_(std::move(bytes)), declared_(declared), error_(std::move(error)) {}
    std::int64_t Size() override { return declared_; }
    // Hands out the next piece and returns 0 once all is given. With 6 bytes and a max of 4 the
    // calls return 4, 2 and 0. The subtraction cannot wrap, since at_ grows by no more than what
    // is left.
    std::size_t Read(std::string& out, std::size_t max) override {
        const std::size_t take = std::min(max, bytes_.size() - at_);
        out.append(bytes_, at_, take);
        at_ += take;
        return take;
    }
    // The error shows only once the last byte is out. With no bytes at all it is there before the
    // first Read, which makes the "fails at once" case; with bytes, a caller that asks too early
    // sees no error.
    std::string Error() const override { return at_ == bytes_.size() ? error_ : ""; }

private:
    std::string bytes_;
    // Bytes handed out so far, from 0 up to bytes_.size(). Error compares it with the full size to
    // know that the end is reached.
    std::size_t at_ = 0;
    std::int64_t declared_;
    std::string error_;
};

// ---------------------------------------------------------------------------------------------
// The plain exchange: a server that offers neither PIPELINING nor CHUNKING

struct PlainCase {
    const char* name;
    // Pairs of a full command line, without its CR LF, and the raw reply with it. A command with
    // no row gets the peer's default answer, so a row lists just the answers that differ.
    std::vector<std::pair<std::string, std::string>> answers;
    Lines recipients;
    bool sent;
    // What the caller should find afterwards. The step is empty on success, the recipient is set
    // only if one was refused, and the reply is the one that decided the outcome.
    std::string step, failedRecipient, replyText;
    Lines commands;  // after EHLO, each in a read of its own
};

// The text "hello\n" goes out as "hello\r\n", 7 bytes, hence SIZE=7 in each MAIL line. RSET is
// expected where a refusal leaves a transaction open, after RCPT or DATA. After a refused MAIL
// none has begun, and after the end of data it is over, so the next line is QUIT.
TEST(SmtpTransaction, PlainExchangeCommandByCommand) {
    const std::vector<PlainCase> cases = {
        {"accepted", {}, {"b@y"}, true, "", "", "250 2.0.0 queued",
         {"MAIL FROM:<a@x> SIZE=7", "RCPT TO:<b@y>", "DATA", "."}},
        {"three recipients", {}, {"b@y", "c@y", "d@y"}, true, "", "", "250 2.0.0 queued",
         {"MAIL FROM:<a@x> SIZE=7", "RCPT TO:<b@y>", "RCPT TO:<c@y>", "RCPT TO:<d@y>", "DATA",
          "."}},
        {"sender refused: no RSET", {{"MAIL FROM:<a@x> SIZE=7", "550 5.1.0 bad sender\r\n"}},
         {"b@y"}, false, "sender", "", "550 5.1.0 bad sender", {"MAIL FROM:<a@x> SIZE=7"}},
        {"one recipient of three refused",
         {{"RCPT TO:<c@y>", "550 5.1.1 no such user\r\n"}},
         {"b@y", "c@y", "d@y"}, false, "recipient", "c@y", "550 5.1.1 no such user",
         {"MAIL FROM:<a@x> SIZE=7", "RCPT TO:<b@y>", "RCPT TO:<c@y>", "RSET"}},
        {"251 is no plain acceptance", {{"RCPT TO:<b@y>", "251 2.1.5 will forward\r\n"}},
         {"b@y"}, false, "recipient", "b@y", "251 2.1.5 will forward",
         {"MAIL FROM:<a@x> SIZE=7", "RCPT TO:<b@y>", "RSET"}},
        {"DATA refused", {{"DATA", "451 4.3.0 later\r\n"}}, {"b@y"}, false, "data", "",
         "451 4.3.0 later", {"MAIL FROM:<a@x> SIZE=7", "RCPT TO:<b@y>", "DATA", "RSET"}},
        {"message refused: no RSET", {{".", "554 5.6.0 spam\r\n"}}, {"b@y"}, false, "message",
         "", "554 5.6.0 spam", {"MAIL FROM:<a@x> SIZE=7", "RCPT TO:<b@y>", "DATA", "."}},
        {"MAIL refused with X.3.4: the size, not the sender",
         {{"MAIL FROM:<a@x> SIZE=7", "552 5.3.4 too big for us\r\n"}}, {"b@y"}, false, "size",
         "", "552 5.3.4 too big for us", {"MAIL FROM:<a@x> SIZE=7"}},
    };
    for (const PlainCase& c : cases) {
        SCOPED_TRACE(c.name);
        GroupPeer peer({kPlainEhlo, Answers(c.answers)});
        Session s(peer);
        ASSERT_TRUE(s.started);
        TTextSource message("hello\n");
        EXPECT_EQ(s.smtp.SendTransaction(Envelope(c.recipients), message), c.sent);
        EXPECT_EQ(s.smtp.FailedStep, c.step);
        EXPECT_EQ(s.smtp.FailedRecipient, c.failedRecipient);
        // The RSET that follows a refused recipient or DATA gets a reply of its own. It must not
        // replace the refusal here, or the caller would be shown the wrong text.
        EXPECT_EQ(s.smtp.ReplyText, c.replyText);
        // The reason is for failures the client finds itself. Where the server's reply explains
        // the refusal, it stays empty.
        EXPECT_EQ(s.smtp.FailedReason, "");
        s.smtp.EndSession();
        // Without PIPELINING the client waits for each reply before it writes again, so each
        // command must come in a read of its own. With one recipient of three refused that makes
        // six: EHLO, MAIL, two RCPTs, RSET and QUIT.
        Reads expected = {{"EHLO client.test"}};
        for (const std::string& command : c.commands) expected.push_back({command});
        expected.push_back({"QUIT"});
        EXPECT_EQ(peer.Reads(), expected);
        // A final "." means the text has crossed the wire, so the peer has recorded it even where
        // it then answers 554. In the other rows nothing of the message may have arrived.
        const bool dataSent = c.commands.back() == ".";
        EXPECT_EQ(peer.Messages(), dataSent ? Lines{"hello\r\n"} : Lines{});
    }
}

// A parameter needs both sides: the server must offer it and the envelope or the message must call
// for it. In the last row SMTPUTF8 is offered but not asked for, and SIZE is not offered, so only
// BODY appears.
TEST(SmtpTransaction, EnvelopeParameters) {
    struct Case {
        const char* name;
        std::string ehlo;
        bool eightBit, utf8;
        std::string message;
        std::string mailFrom;
    };
    // SIZE counts bytes as sent, not characters: the one letter in the 8BITMIME row is two bytes
    // in UTF-8, and its LF goes out as CR LF, which makes 4.
    const std::vector<Case> cases = {
        {"no SIZE offered", "250 mx.test\r\n", false, false, "x\n", "MAIL FROM:<a@x>"},
        {"an empty message declares no size", kPlainEhlo, false, false, "", "MAIL FROM:<a@x>"},
        {"8BITMIME and SMTPUTF8",
         "250-mx.test\r\n250-8BITMIME\r\n250-SMTPUTF8\r\n250 SIZE\r\n", true, true, "\xc3\xa9\n",
         "MAIL FROM:<a@x> SIZE=4 BODY=8BITMIME SMTPUTF8"},
        {"only 8BITMIME asked", "250-mx.test\r\n250-8BITMIME\r\n250 SMTPUTF8\r\n", true, false,
         "x\n", "MAIL FROM:<a@x> BODY=8BITMIME"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GroupPeer peer({c.ehlo, {}});
        Session s(peer);
        ASSERT_TRUE(s.started);
        TEnvelope envelope = Envelope();
        envelope.EightBitMime = c.eightBit;
        envelope.SmtpUtf8 = c.utf8;
        TTextSource message(c.message);
        EXPECT_TRUE(s.smtp.SendTransaction(envelope, message));
        s.smtp.EndSession();
        const Lines commands = peer.Commands();
        // Index 0 is the EHLO and index 1 the MAIL line. The assertion ends the test before the
        // index below could run past the end.
        ASSERT_GE(commands.size(), 2u);
        EXPECT_EQ(commands[1], c.mailFrom);
    }
}

// A size beyond 32 bits is declared as it is: the source below says 5 GB and then fails, so
// nothing is delivered.
TEST(SmtpTransaction, DeclaresSizesBeyond32Bits) {
    // SIZE without a number states no limit. With one, the message would be turned down before
    // MAIL and there would be no line to look at.
    GroupPeer peer({"250-mx.test\r\n250 SIZE\r\n", {}});
    Session s(peer);
    ASSERT_TRUE(s.started);
    // Three bytes against 5,000,000,000 declared, and no error text: the wrong length alone has to
    // fail the transaction. Cut to 32 bits, the declared size would read 705032704.
    FaultySource message("x\r\n", 5'000'000'000, "");
    EXPECT_FALSE(s.smtp.SendTransaction(Envelope(), message));
    s.smtp.EndSession();
    const Lines commands = peer.Commands();
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[1], "MAIL FROM:<a@x> SIZE=5000000000");
}

// The checks run before the first write, so the peer sees nothing between EHLO and QUIT. A line
// break let through in an address would end the command early and start another of the address's
// choosing.
TEST(SmtpTransaction, RefusesValuesBeforeSendingAnything) {
    struct Case {
        const char* name;
        TEnvelope envelope;
        std::string step, recipient;
    };
    // Builds a row's envelope in one expression. Both flags default to false, so only the last two
    // rows ask for an extension.
    auto with = [](std::string from, Lines to, bool eightBit = false, bool utf8 = false) {
        TEnvelope e;
        e.From = std::move(from);
        e.Recipients = std::move(to);
        e.EightBitMime = eightBit;
        e.SmtpUtf8 = utf8;
        return e;
    };
    // The sender with NUL needs the s suffix: as a plain literal it would end at the NUL and
    // arrive as "a". The refused recipient is expected back unchanged, line break included, and a
    // missing one counts as a recipient failure with an empty name.
    const std::vector<Case> cases = {
        {"sender with CR LF", with("a@x>\r\nRCPT TO:<evil", {"b@y"}), "sender", ""},
        {"sender with NUL", with("a\0b"s, {"b@y"}), "sender", ""},
        {"second recipient with LF", with("a@x", {"b@y", "c@y\nDATA"}), "recipient", "c@y\nDATA"},
        {"no recipient", with("a@x", {}), "recipient", ""},
        {"8-bit message, no 8BITMIME", with("a@x", {"b@y"}, true), "sender", ""},
        {"UTF-8 addresses, no SMTPUTF8", with("a@x", {"b@y"}, false, true), "sender", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reply offers neither 8BITMIME nor SMTPUTF8, which is what makes the last two rows
        // fail. PIPELINING is offered so that a check made too late would show as a whole group on
        // the wire.
        GroupPeer peer({kPipeliningEhlo, {}});
        Session s(peer);
        ASSERT_TRUE(s.started);
        TTextSource message("hello\n");
        EXPECT_FALSE(s.smtp.SendTransaction(c.envelope, message));
        EXPECT_EQ(s.smtp.FailedStep, c.step);
        EXPECT_EQ(s.smtp.FailedRecipient, c.recipient);
        EXPECT_NE(s.smtp.FailedReason, "");
        // No reply decided it: EHLO's 250 must not be left for a caller to show.
        EXPECT_EQ(s.smtp.ReplyCode, 0);
        EXPECT_EQ(s.smtp.ReplyText, "");
        EXPECT_TRUE(s.smtp.ReplyLines.empty());
        s.smtp.EndSession();
        // The refusal costs only the transaction: the connection is still up and EndSession can
        // say QUIT as usual.
        EXPECT_EQ(peer.Reads(), (Reads{{"EHLO client.test"}, {"QUIT"}}));
    }
}

// RFC 1870: a message over the limit the server states is not offered at all; a limit of 0,
// or none, is no limit.
TEST(SmtpTransaction, MessageOverTheStatedSizeIsNotSent) {
    struct Case {
        const char* name;
        std::string size;  // the SIZE line of the EHLO reply
        // Bytes on the wire, including the final CR LF.
        std::size_t length;
        bool sent;
    };
    const std::vector<Case> cases = {
        {"at the limit", "SIZE 1000", 1000, true},
        {"one byte over", "SIZE 1000", 1001, false},
        {"no limit stated", "SIZE", 5000, true},
        {"limit 0", "SIZE 0", 5000, true},
    };
    // Both paths need the check before their first write. With PIPELINING and CHUNKING a small
    // message to one recipient would leave together with MAIL, too late for any reply to stop it.
    for (const std::string& extensions : {""s, "250-PIPELINING\r\n250-CHUNKING\r\n"s}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (extensions.empty() ? "" : ", pipelined chunks"));
            // The SIZE line goes last because it carries "250 " with a space, which closes the
            // reply; the lines before it have hyphens.
            GroupPeer peer({"250-mx.test\r\n" + extensions + "250 " + c.size + "\r\n", {}});
            Session s(peer);
            ASSERT_TRUE(s.started);
            // Two bytes are kept for the CR LF, so the source has none to add and the length is
            // exact: 999 letters and 2 bytes make 1,001, one over the limit.
            TTextSource message(std::string(c.length - 2, 'm') + "\r\n");
            const bool sent = s.smtp.SendTransaction(Envelope(), message, TSessionAfter::Quit);
            EXPECT_EQ(sent, c.sent);
            if (!sent) {
                // One row fails, the one with 1,001 bytes, so the reason can be compared as fixed
                // text. Both numbers are grouped by thousands.
                EXPECT_EQ(s.smtp.FailedStep, "size");
                EXPECT_EQ(s.smtp.FailedReason,
                          "message is 1,001 bytes; the server accepts at most 1,000");
                EXPECT_EQ(s.smtp.ReplyCode, 0);
            }
            s.smtp.EndSession();
            if (c.sent)
                EXPECT_EQ(peer.Messages().size(), 1u);
            else
                EXPECT_EQ(peer.Reads(), (Reads{{"EHLO client.test"}, {"QUIT"}}));
        }
    }
}

// A message that cannot be read to its end, or whose bytes do not match its size, must never
// be accepted: the connection closes before the end of data (or the last chunk) goes.
TEST(SmtpTransaction, FaultySourceClosesTheConnectionBeforeTheEnd) {
    const std::string big(300 * 1024, 'z');  // several writes (and chunks of 1 MiB: one)
    struct Case {
        const char* name;
        std::string bytes;
        std::int64_t declared;
        std::string error;
        std::string reason;  // a part of FailedReason
    };
    // The source gives 307,202 bytes in the third row and declares 1,048,576, so the failure comes
    // when part of the message may be out. The last two rows have no error text: there the count
    // of bytes is all that can give the fault away, in either direction.
    const std::vector<Case> cases = {
        {"fails at once", "", 10, "the file went away", "the file went away"},
        {"fails after some lines", "a\r\nb\r\n", 100, "read error", "read error"},
        {"fails after several writes", big + "\r\n", 1 << 20, "read error", "read error"},
        {"shorter than declared", "a\r\n", 10, "", "gave 3 bytes instead of the 10"},
        {"longer than declared", "a\r\nb\r\n", 3, "", "gave 6 bytes instead of the 3"},
    };
    // All four paths are run, since each ends a message in its own way: with a full stop after
    // DATA, or with a chunk marked LAST.
    for (const std::string& ehlo : {kPlainEhlo, kPipeliningEhlo, kChunkingEhlo, kBothEhlo}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " with " + ehlo);
            GroupPeer peer({ehlo, {}});
            Session s(peer);
            ASSERT_TRUE(s.started);
            FaultySource message(c.bytes, c.declared, c.error);
            EXPECT_FALSE(s.smtp.SendTransaction(Envelope(), message, TSessionAfter::Quit));
            EXPECT_EQ(s.smtp.FailedStep, "message");
            EXPECT_NE(s.smtp.FailedReason.find(c.reason), std::string::npos)
                << s.smtp.FailedReason;
            // Replies to the envelope, such as a 354 to DATA, may have come in by now. None of
            // them may be left as if it had decided the outcome.
            EXPECT_EQ(s.smtp.ReplyCode, 0);
            s.smtp.EndSession();
            EXPECT_EQ(peer.Messages(), Lines{});
            const Lines commands = peer.Commands();
            EXPECT_EQ(std::count(commands.begin(), commands.end(), "."), 0);
            // QUIT was asked for with the transaction and EndSession is called as well, yet none
            // may go. After DATA the peer would take the word for a line of the message.
            EXPECT_EQ(std::count(commands.begin(), commands.end(), "QUIT"), 0);
            // A chunk without LAST may have gone out; it does not complete the message. LAST
            // would, and the server could then accept a damaged one.
            for (const std::string& command : commands)
                EXPECT_FALSE(command.ends_with(" LAST")) << command;
        }
    }
}

}  // namespace
}  // namespace ravenpost

namespace ravenpost {
namespace {

// ---------------------------------------------------------------------------------------------
// PIPELINING

struct GroupCase {
    const char* name;
    std::string ehlo;
    std::vector<std::pair<std::string, std::string>> answers;
    Lines recipients;
    // With Quit, QUIT may travel in the last write; with Open it is left to EndSession and comes
    // in a read of its own.
    TSessionAfter after;
    bool sent;
    std::string step, failedRecipient, replyText;
    // Each inner list is one read, so a row fixes not just the commands but also where the client
    // stopped to wait.
    Reads reads;  // after EHLO
};

// Runs rows whose outcome a server reply explains, so it demands an empty FailedReason throughout.
// A case in which the client gives up by itself needs a test of its own. The text is sent with CR
// LF, so the default makes 7 bytes, which the rows' SIZE and BDAT values depend on.
void RunGroupCases(const std::vector<GroupCase>& cases, const std::string& text = "hello\n") {
    for (const GroupCase& c : cases) {
        SCOPED_TRACE(c.name);
        GroupPeer peer({c.ehlo, Answers(c.answers)});
        Session s(peer);
        ASSERT_TRUE(s.started);
        TTextSource message(text);
        EXPECT_EQ(s.smtp.SendTransaction(Envelope(c.recipients), message, c.after), c.sent);
        EXPECT_EQ(s.smtp.FailedStep, c.step);
        EXPECT_EQ(s.smtp.FailedRecipient, c.failedRecipient);
        EXPECT_EQ(s.smtp.ReplyText, c.replyText);
        EXPECT_EQ(s.smtp.FailedReason, "");  // the server's replies say it all
        s.smtp.EndSession();
        // Unlike the plain cases, QUIT is not added here: whether it shares a read with the
        // message or RSET is part of what a row states.
        Reads expected = {{"EHLO client.test"}};
        expected.insert(expected.end(), c.reads.begin(), c.reads.end());
        EXPECT_EQ(peer.Reads(), expected);
    }
}

// The group ends with DATA because the client has to see 354 before it may send text. With ten
// recipients that is 12 commands in one read. The first refusal in command order is reported:
// where MAIL gets 550, the 503 replies to RCPT and DATA are only its consequence. RSET follows a
// refused recipient only since DATA was refused too and the server is not waiting for text.
TEST(SmtpPipelining, SendsTheEnvelopeAndTheMessageInOneWriteEach) {
    const std::string mail = "MAIL FROM:<a@x> SIZE=7";
    const auto Q = TSessionAfter::Quit;
    const auto O = TSessionAfter::Open;
    RunGroupCases({
        {"one recipient, QUIT with the message", kPipeliningEhlo, {}, {"b@y"}, Q, true, "", "",
         "250 2.0.0 queued", {{mail, "RCPT TO:<b@y>", "DATA"}, {".", "QUIT"}}},
        {"ten recipients, still one write", kPipeliningEhlo, {},
         {"1@y", "2@y", "3@y", "4@y", "5@y", "6@y", "7@y", "8@y", "9@y", "10@y"}, Q, true, "",
         "", "250 2.0.0 queued",
         {{mail, "RCPT TO:<1@y>", "RCPT TO:<2@y>", "RCPT TO:<3@y>", "RCPT TO:<4@y>",
           "RCPT TO:<5@y>", "RCPT TO:<6@y>", "RCPT TO:<7@y>", "RCPT TO:<8@y>", "RCPT TO:<9@y>",
           "RCPT TO:<10@y>", "DATA"},
          {".", "QUIT"}}},
        {"session stays open: QUIT by EndSession", kPipeliningEhlo, {}, {"b@y"}, O, true, "",
         "", "250 2.0.0 queued", {{mail, "RCPT TO:<b@y>", "DATA"}, {"."}, {"QUIT"}}},
        {"MAIL refused: no data", kPipeliningEhlo,
         {{mail, "550 5.1.0 bad sender\r\n"}, {"RCPT TO:<b@y>", "503 5.5.1 need MAIL\r\n"},
          {"DATA", "503 5.5.1 need RCPT\r\n"}},
         {"b@y"}, Q, false, "sender", "", "550 5.1.0 bad sender",
         {{mail, "RCPT TO:<b@y>", "DATA"}, {"QUIT"}}},
        {"one recipient of three refused, DATA refused", kPipeliningEhlo,
         {{"RCPT TO:<c@y>", "550 5.1.1 no such user\r\n"}, {"DATA", "554 5.5.1 no\r\n"}},
         {"b@y", "c@y", "d@y"}, Q, false, "recipient", "c@y", "550 5.1.1 no such user",
         {{mail, "RCPT TO:<b@y>", "RCPT TO:<c@y>", "RCPT TO:<d@y>", "DATA"}, {"RSET", "QUIT"}}},
        {"a refused recipient, caller QUITs", kPipeliningEhlo,
         {{"RCPT TO:<b@y>", "550 5.1.1 no such user\r\n"}, {"DATA", "554 5.5.1 no\r\n"}},
         {"b@y"}, O, false, "recipient", "b@y", "550 5.1.1 no such user",
         {{mail, "RCPT TO:<b@y>", "DATA"}, {"RSET"}, {"QUIT"}}},
        {"DATA refused after accepted recipients", kPipeliningEhlo,
         {{"DATA", "451 4.3.0 later\r\n"}}, {"b@y", "c@y"}, Q, false, "data", "",
         "451 4.3.0 later",
         {{mail, "RCPT TO:<b@y>", "RCPT TO:<c@y>", "DATA"}, {"RSET", "QUIT"}}},
        {"message refused", kPipeliningEhlo, {{".", "554 5.6.0 spam\r\n"}}, {"b@y"}, Q, false,
         "message", "", "554 5.6.0 spam", {{mail, "RCPT TO:<b@y>", "DATA"}, {".", "QUIT"}}},
    });
}

// A recipient refused while DATA was still accepted: the server waits for the message, which
// must not go to the others, so the connection closes without the end of data.
TEST(SmtpPipelining, RefusedRecipientWithDataAcceptedClosesTheConnection) {
    // Only the RCPT for c@y has a row, so DATA gets the default 354. In the group cases above DATA
    // is refused as well, and there RSET can still clear the transaction.
    GroupPeer peer({kPipeliningEhlo, Answers({{"RCPT TO:<c@y>", "550 5.1.1 no such user\r\n"}})});
    Session s(peer);
    ASSERT_TRUE(s.started);
    TTextSource message("hello\n");
    EXPECT_FALSE(s.smtp.SendTransaction(Envelope({"b@y", "c@y"}), message, TSessionAfter::Quit));
    EXPECT_EQ(s.smtp.FailedStep, "recipient");
    EXPECT_EQ(s.smtp.FailedRecipient, "c@y");
    EXPECT_EQ(s.smtp.ReplyText, "550 5.1.1 no such user");
    // The 550 explains the refusal but not the closed connection, so here both the reply and a
    // reason are set.
    EXPECT_NE(s.smtp.FailedReason, "");
    s.smtp.EndSession();
    // The record ends with the envelope: no full stop, no RSET and no QUIT, since the server would
    // read any of them as text of the message.
    EXPECT_EQ(peer.Reads(),
              (Reads{{"EHLO client.test"},
                     {"MAIL FROM:<a@x> SIZE=7", "RCPT TO:<b@y>", "RCPT TO:<c@y>", "DATA"}}));
    EXPECT_TRUE(peer.ClosedInMessage());
    EXPECT_EQ(peer.Messages(), Lines{});
}

// The settings turn the extensions off: the plain exchange, command by command.
TEST(SmtpPipelining, SettingsTurnTheExtensionsOff) {
    GroupPeer peer({kBothEhlo, {}});
    Session s(peer);
    ASSERT_TRUE(s.started);
    // Set after EHLO has been answered, so the settings must be looked at when the transaction
    // runs and not fixed at the start of the session.
    s.smtp.UsePipelining = false;
    s.smtp.UseChunking = false;
    TTextSource message("hello\n");
    EXPECT_TRUE(s.smtp.SendTransaction(Envelope(), message, TSessionAfter::Quit));
    s.smtp.EndSession();
    // QUIT was asked for with the transaction, but without pipelining it still waits for the
    // answer to the message and comes in its own read.
    EXPECT_EQ(peer.Reads(), (Reads{{"EHLO client.test"},
                                   {"MAIL FROM:<a@x> SIZE=7"},
                                   {"RCPT TO:<b@y>"},
                                   {"DATA"},
                                   {"."},
                                   {"QUIT"}}));
}

}  // namespace
}  // namespace ravenpost

namespace ravenpost {
namespace {

// ---------------------------------------------------------------------------------------------
// CHUNKING

TEST(SmtpChunking, SendsBdatWithoutWaitingOrStuffing) {
    // A lone recipient lets the chunk leave with the envelope: if it is refused, the server has
    // nobody to deliver to and refuses BDAT too. With two, a server that refused one would still
    // deliver to the other, so the message waits for both answers. When the lone recipient is
    // refused no RSET is expected, because QUIT has already gone. BDAT 7 is "hello\r\n".
    const auto Q = TSessionAfter::Quit;
    const std::string mail = "MAIL FROM:<a@x> SIZE=7";
    RunGroupCases({
        {"with PIPELINING, one recipient: all in one write", kBothEhlo, {}, {"b@y"}, Q, true, "",
         "", "250 2.0.0 chunk ok", {{mail, "RCPT TO:<b@y>", "BDAT 7 LAST", "QUIT"}}},
        {"with PIPELINING, two recipients: the message waits for their answers", kBothEhlo, {},
         {"b@y", "c@y"}, Q, true, "", "", "250 2.0.0 chunk ok",
         {{mail, "RCPT TO:<b@y>", "RCPT TO:<c@y>"}, {"BDAT 7 LAST", "QUIT"}}},
        {"without PIPELINING", kChunkingEhlo, {}, {"b@y"}, Q, true, "", "",
         "250 2.0.0 chunk ok",
         {{mail}, {"RCPT TO:<b@y>"}, {"BDAT 7 LAST"}, {"QUIT"}}},
        {"the only recipient refused", kBothEhlo,
         {{"RCPT TO:<b@y>", "550 5.1.1 no such user\r\n"},
          {"BDAT 7 LAST", "554 5.5.1 no valid recipients\r\n"}},
         {"b@y"}, Q, false, "recipient", "b@y", "550 5.1.1 no such user",
         {{mail, "RCPT TO:<b@y>", "BDAT 7 LAST", "QUIT"}}},
        {"one of two recipients refused: no message", kBothEhlo,
         {{"RCPT TO:<c@y>", "550 5.1.1 no such user\r\n"}}, {"b@y", "c@y"}, Q, false,
         "recipient", "c@y", "550 5.1.1 no such user",
         {{mail, "RCPT TO:<b@y>", "RCPT TO:<c@y>"}, {"RSET", "QUIT"}}},
        {"message refused", kBothEhlo, {{"BDAT 7 LAST", "554 5.6.0 spam\r\n"}}, {"b@y"}, Q,
         false, "message", "", "554 5.6.0 spam",
         {{mail, "RCPT TO:<b@y>", "BDAT 7 LAST", "QUIT"}}},
    });
}

// A refused sender or recipient must not cost a large message on the wire: only a message
// that fits in one modest burst leaves with the envelope.
TEST(SmtpChunking, OnlyASmallMessageLeavesWithTheEnvelope) {
    // The largest message expected to leave with the envelope: 65,536 bytes do, 65,537 do not.
    const std::size_t burst = 64 * 1024;
    struct Case {
        const char* name;
        std::size_t length;
        std::vector<std::pair<std::string, std::string>> answers;
        bool sent;
        bool withEnvelope;  // the BDAT line came in the read of RCPT
    };
    // The longest row is 655,360 bytes, still under the 1 MiB chunk, so each message is one chunk
    // and a single BDAT line with LAST describes it.
    const std::vector<Case> cases = {
        {"64 KiB: with the envelope", burst, {}, true, true},
        {"one byte more: after the envelope's replies", burst + 1, {}, true, false},
        {"a large one, recipient refused: nothing of it sent", 10 * burst,
         {{"RCPT TO:<b@y>", "550 5.1.1 no such user\r\n"}}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GroupPeer peer({kBothEhlo, Answers(c.answers)});
        Session s(peer);
        ASSERT_TRUE(s.started);
        TTextSource message(std::string(c.length - 2, 'm') + "\r\n");
        EXPECT_EQ(s.smtp.SendTransaction(Envelope(), message, TSessionAfter::Quit), c.sent);
        s.smtp.EndSession();
        const Reads reads = peer.Reads();
        // Read 0 is the EHLO and read 1 the envelope group, which the indexes below rely on.
        ASSERT_GE(reads.size(), 2u);
        const std::string mail = "MAIL FROM:<a@x> SIZE=" + std::to_string(c.length);
        const std::string bdat = "BDAT " + std::to_string(c.length) + " LAST";
        EXPECT_EQ(reads[1][0], mail);
        EXPECT_EQ(reads[1][1], "RCPT TO:<b@y>");
        // The count is compared with a bool, so true asks for exactly one such line and false for
        // none.
        EXPECT_EQ(std::count(reads[1].begin(), reads[1].end(), bdat), c.withEnvelope);
        EXPECT_EQ(peer.Messages().size(), c.sent ? 1u : 0u);
        const Lines commands = peer.Commands();
        // Counted over the whole session, unlike the check on the envelope's read above: a message
        // of 65,537 bytes has its BDAT line later, and the refused one has none anywhere.
        EXPECT_EQ(std::count(commands.begin(), commands.end(), bdat), c.sent);
    }
}

// Empty, one byte, lines that begin with a full stop (sent as they are), and messages of
// several chunks, each but the last without LAST, with SIZE exact.
TEST(SmtpChunking, ChunksOfEverySize) {
    const std::size_t mib = 1 << 20;
    std::string several;
    // The lines are numbered so that a lost, repeated or swapped chunk changes the bytes, and
    // every tenth begins with a full stop, which must not be doubled. The loop stops just past 2.5
    // MiB: two full chunks and a third of a little over 524,288 bytes.
    for (std::size_t i = 0; several.size() < 2 * mib + mib / 2; ++i)
        several += (i % 10 == 0 ? "." : "") + std::to_string(i) + std::string(60, 'c') + "\r\n";
    // With its CR LF exactly 2,097,152 bytes. The second full chunk must carry LAST itself; an
    // empty chunk after it would show as an extra BDAT line.
    const std::string exact(2 * mib - 2, 'e');
    struct Case {
        const char* name;
        std::string message;
        Lines bdat;
    };
    // The lengths are those on the wire. The lone x gets a CR LF and makes 3 bytes. The row of
    // full stops is 3 + 5 = 8 bytes; with the doubling that DATA needs it would be 10.
    const std::vector<Case> cases = {
        {"empty", "", {"BDAT 0 LAST"}},
        {"one byte", "x", {"BDAT 3 LAST"}},
        {"full stops", ".\r\n..x\r\n", {"BDAT 8 LAST"}},
        {"several chunks", several,
         {"BDAT 1048576", "BDAT 1048576",
          "BDAT " + std::to_string(several.size() - 2 * mib) + " LAST"}},
        {"a whole number of chunks", exact + "\r\n", {"BDAT 1048576", "BDAT 1048576 LAST"}},
    };
    for (const std::string& ehlo : {kBothEhlo, kChunkingEhlo}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (ehlo == kBothEhlo ? " pipelined" : ""));
            GroupPeer peer({ehlo, {}});
            Session s(peer);
            ASSERT_TRUE(s.started);
            TTextSource message(c.message);
            // The bytes the peer should end up with: an empty text stays empty, and one without a
            // final CR LF gets it. It does not turn a bare LF into CR LF, so a new row should not
            // contain one.
            const std::string wire = c.message.empty() ? "" : c.message.ends_with("\r\n")
                                                                  ? c.message
                                                                  : c.message + "\r\n";
            // The source has to know its length before it is read, because MAIL declares it. The
            // test stops here if it differs, as the expected SIZE below is built from the same
            // number.
            ASSERT_EQ(message.Size(), static_cast<std::int64_t>(wire.size()));
            EXPECT_TRUE(s.smtp.SendTransaction(Envelope(), message, TSessionAfter::Quit));
            EXPECT_EQ(s.smtp.FailedStep, "");
            s.smtp.EndSession();
            // An empty message still gets its chunk, BDAT 0 LAST, but MAIL carries no SIZE for it.
            Lines expected = {"EHLO client.test",
                              wire.empty() ? "MAIL FROM:<a@x>"
                                           : "MAIL FROM:<a@x> SIZE=" + std::to_string(wire.size()),
                              "RCPT TO:<b@y>"};
            expected.insert(expected.end(), c.bdat.begin(), c.bdat.end());
            expected.push_back("QUIT");
            EXPECT_EQ(peer.Commands(), expected);
            ASSERT_EQ(peer.Messages().size(), 1u);
            // Compared as a bool so that a mismatch does not print megabytes of text.
            EXPECT_TRUE(peer.Messages()[0] == wire) << "message bytes differ";
        }
    }
}

// A chunk refused partway: the transaction fails with that reply and is reset. Without
// PIPELINING no chunk follows; with it, chunks already on their way are refused by the server.
TEST(SmtpChunking, RefusedChunkStopsTheMessage) {
    // 3,145,730 bytes make three chunks of 1,048,576 and a last one of 2, so a refusal of the
    // first leaves plenty that must not follow.
    std::string message(3 << 20, 'm');
    message += "\r\n";
    for (const std::string& ehlo : {kBothEhlo, kChunkingEhlo}) {
        SCOPED_TRACE(ehlo);
        // The row matches each of the three full chunks, since their lines are alike, but not
        // "BDAT 2 LAST". ReplyText is expected to hold the 452 in either case.
        GroupPeer peer({ehlo, Answers({{"BDAT 1048576", "452 4.3.1 out of space\r\n"}})});
        Session s(peer);
        ASSERT_TRUE(s.started);
        TTextSource source(message);
        EXPECT_FALSE(s.smtp.SendTransaction(Envelope(), source, TSessionAfter::Quit));
        EXPECT_EQ(s.smtp.FailedStep, "message");
        EXPECT_EQ(s.smtp.ReplyText, "452 4.3.1 out of space");
        s.smtp.EndSession();
        const Lines commands = peer.Commands();
        // With PIPELINING the last chunk may or may not have left before the 452 was read. The
        // checks below allow both and tie the RSET to which of them happened.
        const bool lastSent = std::any_of(commands.begin(), commands.end(), [](auto& command) {
            return command.ends_with(" LAST");
        });
        EXPECT_FALSE(ehlo == kChunkingEhlo && lastSent);
        // RSET ends the failed transaction, unless QUIT has left with the last chunk already
        // or, without PIPELINING, follows at once.
        EXPECT_EQ(std::count(commands.begin(), commands.end(), "RSET"),
                  ehlo == kBothEhlo && !lastSent);
        EXPECT_TRUE(peer.Messages().empty());
    }
}

}  // namespace
}  // namespace ravenpost

namespace ravenpost {
namespace {

// ---------------------------------------------------------------------------------------------
// Replies that do not fit their commands

// A server that offers PIPELINING but writes each reply alone, as soon as it reads its command:
// the replies still meet their commands.
TEST(SmtpPipelining, ServerAnsweringOneReplyAtATime) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> answers;
        bool sent;
        std::string step, recipient, replyText;
    };
    const std::vector<Case> cases = {
        {"accepted", {}, true, "", "", "250 2.0.0 queued"},
        {"second recipient refused",
         {{"RCPT TO:<c@y>", "550 5.1.1 no such user\r\n"}, {"DATA", "554 5.5.1 no\r\n"}}, false,
         "recipient", "c@y", "550 5.1.1 no such user"},
        {"message refused", {{".", "554 5.6.0 spam\r\n"}}, false, "message", "",
         "554 5.6.0 spam"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GroupPeer::Options options{kPipeliningEhlo, Answers(c.answers)};
        // The replies come in separate pieces, so the client has to keep reading until each
        // command has its own and cannot count on one read to bring them all.
        options.oneReplyPerWrite = true;
        GroupPeer peer(options);
        Session s(peer);
        ASSERT_TRUE(s.started);
        TTextSource message("hello\n");
        EXPECT_EQ(s.smtp.SendTransaction(Envelope({"b@y", "c@y", "d@y"}), message,
                                         TSessionAfter::Quit),
                  c.sent);
        EXPECT_EQ(s.smtp.FailedStep, c.step);
        EXPECT_EQ(s.smtp.FailedRecipient, c.recipient);
        EXPECT_EQ(s.smtp.ReplyText, c.replyText);
        s.smtp.EndSession();
        const Lines commands = peer.Commands();
        ASSERT_GE(commands.size(), 2u);
        // Where c@y is refused DATA gets 554 as well, so no server is left waiting for text and
        // the session can end with QUIT in all three rows.
        EXPECT_EQ(commands.back(), "QUIT");
        // The condition covers both parts of the "or": the peer has the text when it accepts the
        // message and also when it refuses it with 554.
        EXPECT_EQ(peer.Messages().size(), c.step == "message" || c.sent ? 1u : 0u);
    }
}

// Fewer replies than commands, more replies, or a reply over the caps: the step it was on
// fails, the connection closes there (no reply is matched to the wrong command), no message.
TEST(SmtpPipelining, GroupAnsweredWrongFailsItsStep) {
    // One reply of 1,002 lines, each of them well formed and carrying the same code, about 7 KB in
    // all. Only its length can be held against it.
    const std::string manyLines = [] {
        std::string r;
        for (int i = 0; i < 1001; ++i) r += "250-x\r\n";
        return r + "250 ok\r\n";
    }();
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> answers;
        std::string step, recipient;
        // The last row expects 0: there a line did arrive over a working connection and just could
        // not be read as a reply.
        std::int32_t socketError;
        std::string reason;
    };
    // The step is that of the first command left without a usable reply. With "" for c@y the peer
    // answers MAIL and the first RCPT and then closes, so c@y is named although DATA went
    // unanswered too. In the row with one reply too many, each command has its answer and the
    // surplus is charged to DATA, the last.
    const std::vector<Case> cases = {
        {"two replies for four commands, then a close", {{"RCPT TO:<c@y>", ""}}, "recipient",
         "c@y", 10054, "before the reply to RCPT TO:<c@y>"},
        {"no reply to DATA, then a close", {{"DATA", ""}}, "data", "", 10054,
         "before the reply to DATA"},
        {"a reply more than commands", {{"DATA", "354 go ahead\r\n250 2.0.0 extra\r\n"}}, "data",
         "", 10053, "more replies than there were commands"},
        {"a reply of too many lines", {{"RCPT TO:<b@y>", manyLines}}, "recipient", "b@y", 10055,
         "broke the size limits"},
        {"a reply without a code", {{"RCPT TO:<b@y>", "hello there\r\n"}}, "recipient", "b@y", 0,
         "has no reply code"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GroupPeer peer({kPipeliningEhlo, Answers(c.answers)});
        Session s(peer);
        ASSERT_TRUE(s.started);
        TTextSource message("hello\n");
        EXPECT_FALSE(
            s.smtp.SendTransaction(Envelope({"b@y", "c@y"}), message, TSessionAfter::Quit));
        EXPECT_EQ(s.smtp.FailedStep, c.step);
        EXPECT_EQ(s.smtp.FailedRecipient, c.recipient);
        EXPECT_EQ(s.smtp.Sock.LastErrorCode, c.socketError);
        EXPECT_NE(s.smtp.FailedReason.find(c.reason), std::string::npos) << s.smtp.FailedReason;
        EXPECT_EQ(s.smtp.ReplyCode, 0);  // no reply decided it
        // The handle is already given up when SendTransaction returns, which is why EndSession
        // below finds no connection to say QUIT on.
        EXPECT_EQ(s.smtp.Sock.Handle, INVALID_SOCKET);
        s.smtp.EndSession();  // nothing left to do
        // One group, and nothing after it (the peer stops reading where it closes).
        const Reads& reads = peer.Reads();
        ASSERT_EQ(reads.size(), 2u);
        const Lines group = {"MAIL FROM:<a@x> SIZE=7", "RCPT TO:<b@y>", "RCPT TO:<c@y>"};
        ASSERT_GE(reads[1].size(), 3u);
        // Only the first three commands are compared. The peer's record ends where it closes, so
        // DATA need not be in it.
        EXPECT_EQ(Lines(reads[1].begin(), reads[1].begin() + 3), group);
        EXPECT_EQ(peer.Messages(), Lines{});
    }
}

// RFC 5321 gives every line of a reply one code. A reply of two ("250-queued", then "554
// rejected") was taken as 250: the message counted as sent although the server's last word
// was a refusal. Now the step fails, names the whole reply, and the connection closes.
TEST(SmtpTransaction, AReplyWhoseLinesDisagreeIsNoAnswer) {
    struct Case {
        const char* name;
        std::string ehlo;
        std::string command;  // as sent, answered with the broken reply
        std::string step, recipient;
        std::string named;  // how the reason names the command
    };
    // The hyphen after 250 announces another line, so this is one reply whose last line carries a
    // different code. Judged by its first line it would pass as an acceptance.
    const std::string broken = "250-2.0.0 queued\r\n554 5.7.1 rejected\r\n";
    const std::vector<Case> cases = {
        {"MAIL", kPlainEhlo, "MAIL FROM:<a@x> SIZE=7", "sender", "", "MAIL FROM:<a@x> SIZE=7"},
        {"RCPT, pipelined", kPipeliningEhlo, "RCPT TO:<b@y>", "recipient", "b@y",
         "RCPT TO:<b@y>"},
        {"DATA", kPlainEhlo, "DATA", "data", "", "DATA"},
        {"end of data", kPlainEhlo, ".", "message", "", "the end of the message"},
        {"end of data, pipelined", kPipeliningEhlo, ".", "message", "", "the end of the message"},
        {"last chunk", kChunkingEhlo, "BDAT 7 LAST", "message", "", "BDAT 7 LAST"},
        {"last chunk, pipelined", kBothEhlo, "BDAT 7 LAST", "message", "", "BDAT 7 LAST"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GroupPeer peer({c.ehlo, Answers({{c.command, broken}})});
        Session s(peer);
        ASSERT_TRUE(s.started);
        TTextSource message("hello\n");
        EXPECT_FALSE(s.smtp.SendTransaction(Envelope(), message, TSessionAfter::Quit));
        EXPECT_EQ(s.smtp.FailedStep, c.step);
        EXPECT_EQ(s.smtp.FailedRecipient, c.recipient);
        EXPECT_EQ(s.smtp.ReplyCode, 0);
        EXPECT_EQ(s.smtp.Sock.LastErrorCode, 10053);
        // The reason quotes the reply on one line, joined with spaces and without the hyphen, so
        // that both codes can be seen.
        EXPECT_EQ(s.smtp.FailedReason, "the reply to " + c.named +
                                           " is broken (its lines carry different codes): 250 "
                                           "2.0.0 queued 554 5.7.1 rejected");
        EXPECT_EQ(s.smtp.Sock.Handle, INVALID_SOCKET);
        s.smtp.EndSession();  // nothing more goes
        const Lines commands = peer.Commands();
        ASSERT_FALSE(commands.empty());
        EXPECT_NE(commands.back(), "RSET");
        // QUIT is there only if it had left in the same write as the command with the broken
        // reply: with the last chunk when both extensions are offered, or with the full stop when
        // pipelining. In the pipelined RCPT row the group ended with DATA, so QUIT had not gone
        // yet.
        EXPECT_EQ(std::count(commands.begin(), commands.end(), "QUIT"),
                  c.ehlo == kBothEhlo || (c.ehlo == kPipeliningEhlo && c.command == "."));
    }
}

// A server that answers a command twice: the surplus reply would be taken for the answer to
// the next command, and the last one, a refusal, never read. After the message, the one
// reply still due is QUIT's 221 when QUIT went along; else none may be waiting.
TEST(SmtpTransaction, RepliesBeyondTheCommandsAfterTheMessageAreNoAcceptance) {
    const std::size_t mib = 1 << 20;
    // Ten bytes past a full chunk, and with the added CR LF twelve: the commands are BDAT 1048576
    // and BDAT 12 LAST.
    const std::string twoChunks(mib + 10, 'm');
    struct Case {
        const char* name;
        std::string ehlo;
        GroupPeer::Answer answer;
        TSessionAfter after;
        std::string text;
        bool sent;
        std::string reason;  // what the reason holds when not sent
    };
    // LAST is tested first because the last chunk's line also begins with BDAT. The replies are
    // then ok, ok, 250 queued, 554. The client is owed three: the second ok passes for the answer
    // to the last chunk, and "250 2.0.0 queued" turns up where QUIT's 221 belongs. That is the
    // text the last row expects in the reason.
    auto twice = [](std::string reply, std::string last) -> GroupPeer::Answer {
        return [reply, last](const std::string& line) -> std::optional<std::string> {
            if (line == "." || line.ends_with(" LAST")) return last;
            if (line.starts_with("BDAT")) return reply + reply;
            return std::nullopt;
        };
    };
    // Two complete replies, as the space after 250 shows, and not one broken reply of two lines as
    // in the test above. The first alone looks like a valid acceptance.
    const std::string refusedToo = "250 2.0.0 queued\r\n554 5.7.1 rejected\r\n";
    const std::string surplus = "the server sent more replies than there were commands";
    // If QUIT went along, one more reply is read, and the surplus found in its place is quoted in
    // the reason. If not, there is only data waiting that no command asked for, and the reason
    // stays general. A missing 221 is different: it does not undo an acceptance already given.
    const std::vector<Case> cases = {
        {"answered once", kBothEhlo, {}, TSessionAfter::Quit, "hello\n", true, ""},
        {"answered once, no 221 to QUIT", kBothEhlo,
         Answers({{"QUIT", ""}}), TSessionAfter::Quit, "hello\n", true, ""},
        {"end of data twice, QUIT along", kPipeliningEhlo, Answers({{".", refusedToo}}),
         TSessionAfter::Quit, "hello\n", false, surplus + ": 554 5.7.1 rejected"},
        {"end of data twice, session open", kPipeliningEhlo, Answers({{".", refusedToo}}),
         TSessionAfter::Open, "hello\n", false, surplus},
        {"end of data twice, plain", kPlainEhlo, Answers({{".", refusedToo}}),
         TSessionAfter::Quit, "hello\n", false, surplus},
        {"last chunk twice, QUIT along", kBothEhlo, Answers({{"BDAT 7 LAST", refusedToo}}),
         TSessionAfter::Quit, "hello\n", false, surplus + ": 554 5.7.1 rejected"},
        {"last chunk twice, session open", kBothEhlo, Answers({{"BDAT 7 LAST", refusedToo}}),
         TSessionAfter::Open, "hello\n", false, surplus},
        {"last chunk twice, not pipelined", kChunkingEhlo,
         Answers({{"BDAT 7 LAST", refusedToo}}), TSessionAfter::Quit, "hello\n", false, surplus},
        {"every chunk twice, QUIT along", kBothEhlo,
         twice("250 2.0.0 chunk ok\r\n", refusedToo), TSessionAfter::Quit, twoChunks, false,
         surplus + ": 250 2.0.0 queued"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GroupPeer peer({c.ehlo, c.answer});
        Session s(peer);
        ASSERT_TRUE(s.started);
        TTextSource message(c.text);
        EXPECT_EQ(s.smtp.SendTransaction(Envelope(), message, c.after), c.sent);
        if (c.sent) {
            EXPECT_EQ(s.smtp.FailedStep, "");
            EXPECT_EQ(s.smtp.Sock.LastErrorCode, 0);
            EXPECT_EQ(s.smtp.ReplyCode, 250);  // the answer to the message, not QUIT's
            const std::string answer = s.smtp.ReplyText;
            s.smtp.EndSession();  // reads no second reply to QUIT
            // EndSession must leave the answer alone, so that a caller can still show it after
            // closing the session.
            EXPECT_EQ(s.smtp.ReplyText, answer);
            EXPECT_EQ(peer.Messages().size(), 1u);
            continue;
        }
        EXPECT_EQ(s.smtp.FailedStep, "message");
        // A 250 had been read by then. It is cleared, since a caller who showed it beside the
        // failure would report an acceptance.
        EXPECT_EQ(s.smtp.ReplyCode, 0);
        EXPECT_TRUE(s.smtp.ReplyLines.empty());
        EXPECT_EQ(s.smtp.Sock.LastErrorCode, 10053);
        EXPECT_EQ(s.smtp.FailedReason, c.reason);
        EXPECT_EQ(s.smtp.Sock.Handle, INVALID_SOCKET);
        s.smtp.EndSession();
    }
}

// The trace sees every command of a group as it is queued and every reply line as it is read.
TEST(SmtpPipelining, TraceShowsEveryCommandAndReplyLine) {
    GroupPeer peer({kPipeliningEhlo, {}});
    Session s(peer);
    ASSERT_TRUE(s.started);
    Lines trace;
    // Installed once the session is up, so the EHLO exchange is not in the expected list.
    s.smtp.Trace = [&trace](TTraceKind kind, const std::string& line) {
        trace.push_back((kind == TTraceKind::Sent ? "> " : "< ") + line);
    };
    TTextSource message("hello\n");
    EXPECT_TRUE(s.smtp.SendTransaction(Envelope({"b@y", "c@y"}), message, TSessionAfter::Quit));
    s.smtp.EndSession();
    // QUIT comes before the 250 for the message because it is queued along with the text. The text
    // itself and its closing full stop do not show up as lines.
    EXPECT_EQ(trace, (Lines{"> MAIL FROM:<a@x> SIZE=7", "> RCPT TO:<b@y>", "> RCPT TO:<c@y>",
                            "> DATA", "< 250 2.0.0 ok", "< 250 2.0.0 ok", "< 250 2.0.0 ok",
                            "< 354 go ahead", "> QUIT", "< 250 2.0.0 queued",
                            "< 221 2.0.0 bye"}));
}

// Many recipients: the group goes in a few large writes, and every refusal still names its
// own recipient.
TEST(SmtpPipelining, ManyRecipients) {
    Lines recipients;
    // The names are r0 to r1499, each different, so a reply matched one place off would name r1233
    // or r1235 instead of r1234.
    for (int i = 0; i < 1500; ++i) recipients.push_back("r" + std::to_string(i) + "@y");
    GroupPeer peer({kPipeliningEhlo, Answers({{"RCPT TO:<r1234@y>", "550 5.1.1 no\r\n"}})});
    Session s(peer);
    ASSERT_TRUE(s.started);
    TTextSource message("hello\n");
    // The refusal is in the middle of the group, and the replies after it, up to DATA's, still
    // have to be read: only DATA's tells whether the server now waits for text.
    EXPECT_FALSE(s.smtp.SendTransaction(Envelope(recipients), message, TSessionAfter::Quit));
    EXPECT_EQ(s.smtp.FailedStep, "recipient");
    EXPECT_EQ(s.smtp.FailedRecipient, "r1234@y");
    s.smtp.EndSession();
    const Lines commands = peer.Commands();
    EXPECT_EQ(commands.size(), 1 + 1 + 1500 + 1u);  // EHLO, MAIL, RCPTs, DATA; no RSET, no QUIT
    EXPECT_TRUE(peer.ClosedInMessage());  // DATA was accepted: closed without the message
    EXPECT_EQ(peer.Messages(), Lines{});
}

}  // namespace
}  // namespace ravenpost
