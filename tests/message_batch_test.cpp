/*
 * Runs the SMTP client against a scripted peer and checks who was accepted, what was reported and
 * what the peer received. Each test gives GroupPeer an EHLO reply and a function that may answer a
 * command line itself, opens a Session on that peer, and sends through SendTransaction or
 * SendMessages. Commands the function leaves alone get the peer's own replies, which is where the
 * 250s for unlisted recipients come from. The first tests cover one message with refused
 * recipients; the later ones cover several messages that share a connection.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "smtp/message_batch.h"
#include "smtp/message_sources.h"
#include "smtp/smtp_send.h"
#include "tests/support/group_peer.h"
#include "tests/support/group_session.h"

namespace ravenpost {
namespace {

using Lines = std::vector<std::string>;
using Reads = std::vector<Lines>;
using test::GroupPeer;

// The two replies differ only in the PIPELINING line, which decides whether the client may send
// commands in a group without waiting for each reply. A hyphen after the code means more lines
// follow.
const std::string kPlainEhlo = "250-mx.test\r\n250 SIZE 10000000\r\n";
const std::string kPipeliningEhlo = "250-mx.test\r\n250-PIPELINING\r\n250 SIZE 10000000\r\n";

// The returned function owns the table, so the caller's list may go away. Lines are compared whole
// and without their line end, while replies must carry theirs. The first match wins, and nullopt
// leaves the line to the peer.
GroupPeer::Answer Answers(std::vector<std::pair<std::string, std::string>> table) {
    return [table = std::move(table)](const std::string& line) -> std::optional<std::string> {
        for (const auto& [command, reply] : table)
            if (line == command) return reply;
        return std::nullopt;
    };
}

using Session = test::GroupSession;

// Turns DeliverToAccepted on, although it is off by default; a test of the default has to clear it
// again.
TEnvelope Partial(Lines recipients) {
    TEnvelope envelope;
    envelope.From = "a@x";
    envelope.Recipients = std::move(recipients);
    envelope.DeliverToAccepted = true;
    return envelope;
}

std::vector<int> Codes(const std::vector<TRecipientReply>& replies) {
    std::vector<int> codes;
    for (const TRecipientReply& r : replies) codes.push_back(r.Code);
    return codes;
}

// ---------------------------------------------------------------------------------------------
// A relay's delivery: the message goes to the recipients the server accepted

struct PartialCase {
    const char* name;
    std::string ehlo;
    std::vector<std::pair<std::string, std::string>> answers;
    bool sent;
    // One code per recipient, in envelope order.
    std::vector<int> codes;
    // The step and the failed recipient stay empty when the message is sent, even if some
    // recipients were refused. The reply text is then the one to the message itself.
    std::string step, failedRecipient, replyText;
    bool messageArrives;
};

TEST(SmtpDeliverToAccepted, RefusedRecipientsLeaveTheOthers) {
    // When all are refused, the first refusal is reported even if a later one is more severe: 450
    // for b@y wins over the 550s. In the last case DATA is refused as well, yet the failure is
    // still named as the recipient's, not as that of DATA.
    const std::vector<PartialCase> cases = {
        {"plain: the middle one refused", kPlainEhlo,
         {{"RCPT TO:<c@y>", "550 5.1.1 no such user\r\n"}}, true, {250, 550, 250}, "", "",
         "250 2.0.0 queued", true},
        {"pipelined: a 4xx and a 5xx", kPipeliningEhlo,
         {{"RCPT TO:<b@y>", "450 4.2.1 mailbox busy\r\n"},
          {"RCPT TO:<c@y>", "550 5.1.1 no such user\r\n"}},
         true, {450, 550, 250}, "", "", "250 2.0.0 queued", true},
        {"plain: all refused, the first refusal is the failure", kPlainEhlo,
         {{"RCPT TO:<b@y>", "450 4.2.1 mailbox busy\r\n"},
          {"RCPT TO:<c@y>", "550 5.1.1 no such user\r\n"},
          {"RCPT TO:<d@y>", "550 5.1.1 no such user\r\n"}},
         false, {450, 550, 550}, "recipient", "b@y", "450 4.2.1 mailbox busy", false},
        {"pipelined: all refused and DATA refused", kPipeliningEhlo,
         {{"RCPT TO:<b@y>", "550 5.1.1 no\r\n"},
          {"RCPT TO:<c@y>", "550 5.1.1 no\r\n"},
          {"RCPT TO:<d@y>", "550 5.1.1 no\r\n"},
          {"DATA", "554 5.5.1 no valid recipients\r\n"}},
         false, {550, 550, 550}, "recipient", "b@y", "550 5.1.1 no", false},
    };
    for (const PartialCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new peer and session for each case, so no reply or recorded message carries over.
        GroupPeer peer({c.ehlo, Answers(c.answers)});
        Session s(peer);
        ASSERT_TRUE(s.started);
        TTextSource message("hello\n");
        EXPECT_EQ(s.smtp.SendTransaction(Partial({"b@y", "c@y", "d@y"}), message), c.sent);
        EXPECT_EQ(Codes(s.smtp.RecipientReplies), c.codes);
        EXPECT_EQ(s.smtp.FailedStep, c.step);
        EXPECT_EQ(s.smtp.FailedRecipient, c.failedRecipient);
        EXPECT_EQ(s.smtp.ReplyText, c.replyText);
        s.smtp.EndSession();
        // The source turns the bare LF into CR LF, so this is the text as it arrived.
        EXPECT_EQ(peer.Messages(), c.messageArrives ? Lines{"hello\r\n"} : Lines{});
        EXPECT_FALSE(peer.ClosedInMessage());
    }
}

// Off (the default), one refusal still stops the message for everybody.
TEST(SmtpDeliverToAccepted, OffEveryRecipientMustBeAccepted) {
    GroupPeer peer({kPlainEhlo, Answers({{"RCPT TO:<c@y>", "550 5.1.1 no such user\r\n"}})});
    Session s(peer);
    ASSERT_TRUE(s.started);
    TEnvelope envelope = Partial({"b@y", "c@y", "d@y"});
    envelope.DeliverToAccepted = false;
    TTextSource message("hello\n");
    EXPECT_FALSE(s.smtp.SendTransaction(envelope, message));
    // Two codes for three recipients: the refusal of c@y ends the attempt before d@y is asked.
    EXPECT_EQ(Codes(s.smtp.RecipientReplies), (std::vector<int>{250, 550}));
    s.smtp.EndSession();
    EXPECT_EQ(peer.Messages(), Lines{});
}

// ---------------------------------------------------------------------------------------------
// Several messages over one session

TEST(SmtpBatch, EveryMessageGoesOverOneSessionAndARefusalStopsNone) {
    // The peer's function holds references to these two, so they are declared before the peer and
    // outlive it.
    int ends = 0;
    bool noRecipient = false;
    GroupPeer peer({kPipeliningEhlo,
                    [&ends, &noRecipient](const std::string& line) -> std::optional<std::string> {
                        // The counter moves only on the line that ends a message, so the second
                        // message is refused after its text has arrived in full.
                        if (line == "." && ++ends == 2) return "554 5.6.0 spam\r\n";
                        if (line == "RCPT TO:<bad@y>") {
                            noRecipient = true;
                            return "550 5.1.1 no such user\r\n";
                        }
                        // Acts as a server left without a valid recipient. The flag is cleared
                        // here so that the DATA of the fourth message is answered normally.
                        if (line == "DATA" && noRecipient) {
                            noRecipient = false;
                            return "554 5.5.1 no valid recipients\r\n";
                        }
                        return std::nullopt;
                    }});
    Session s(peer);
    ASSERT_TRUE(s.started);
    TTextSource one("one\n"), two("two\n"), three("three\n"), four("four\n");
    // The batch holds pointers to the sources, which therefore have to live until SendMessages
    // returns.
    std::vector<TBatchMessage> batch = {
        {Partial({"b@y"}), &one}, {Partial({"b@y"}), &two}, {Partial({"bad@y"}), &three},
        {Partial({"b@y"}), &four}};
    const std::vector<TTransactionOutcome> outcomes = SendMessages(s.smtp, batch);
    // One outcome per message in batch order. The size is asserted because the lines below index
    // into it.
    ASSERT_EQ(outcomes.size(), 4u);
    EXPECT_TRUE(outcomes[0].Sent);
    EXPECT_FALSE(outcomes[1].Sent);
    EXPECT_EQ(outcomes[1].Step, "message");
    EXPECT_EQ(outcomes[1].ReplyText, "554 5.6.0 spam");
    EXPECT_FALSE(outcomes[2].Sent);
    EXPECT_EQ(outcomes[2].Step, "recipient");
    EXPECT_EQ(Codes(outcomes[2].Recipients), std::vector<int>{550});
    EXPECT_TRUE(outcomes[3].Sent);
    for (const TTransactionOutcome& o : outcomes) EXPECT_FALSE(o.ConnectionLost);
    s.smtp.EndSession();
    // The text of two is in the list because it was refused only after arriving. The text of three
    // is not, since its only recipient was refused.
    EXPECT_EQ(peer.Messages(), (Lines{"one\r\n", "two\r\n", "four\r\n"}));
    const Lines commands = peer.Commands();
    // A single EHLO shows that all four messages shared one session. The refusal after the text of
    // two needs no RSET, because the reply to the final dot already ends that transaction.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "EHLO client.test"), 1);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "RSET"), 1);  // after bad@y
}

TEST(SmtpBatch, StopsWhenTheConnectionIsLost) {
    int ends = 0;
    GroupPeer peer({kPipeliningEhlo, [&ends](const std::string& line) -> std::optional<std::string> {
                        // An empty reply makes the peer close the connection, here in place of the
                        // answer to the second message.
                        if (line == "." && ++ends == 2) return "";  // closes instead
                        return std::nullopt;
                    }});
    Session s(peer);
    ASSERT_TRUE(s.started);
    TTextSource one("one\n"), two("two\n"), three("three\n");
    std::vector<TBatchMessage> batch = {
        {Partial({"b@y"}), &one}, {Partial({"b@y"}), &two}, {Partial({"b@y"}), &three}};
    const std::vector<TTransactionOutcome> outcomes = SendMessages(s.smtp, batch);
    // The third message has no outcome at all: the list ends with the message during which the
    // connection was lost, so it can be shorter than the batch.
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_TRUE(outcomes[0].Sent);
    EXPECT_FALSE(outcomes[1].Sent);
    EXPECT_TRUE(outcomes[1].ConnectionLost);
    // Only asks for some error code, not for a particular one.
    EXPECT_NE(outcomes[1].SocketError, 0);
    s.smtp.EndSession();
}

}  // namespace
}  // namespace ravenpost
