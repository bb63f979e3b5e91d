/*
 * Checks what a flush makes of waiting messages: which are sent, which wait and until when, which
 * fail, and when the sender gets a notice. A test fills a real outbox in a temporary folder
 * through Fixture, then runs FlushOverSession against a peer with scripted replies, or
 * DeferWithoutSession when there is no connection. It then compares the entries left, the reports
 * and the commands the peer saw. The time comes from the settings and not from the clock, so waits
 * and expiry are tested by moving numbers, without sleeping.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "outbox/outbox.h"
#include "outbox/outbox_flush.h"
#include "smtp/message_sources.h"
#include "smtp/smtp_send.h"
#include "tests/support/group_peer.h"
#include "tests/support/group_session.h"
#include "tests/support/temp_files.h"

namespace ravenpost {
namespace {

using Lines = std::vector<std::string>;
using test::GroupPeer;

constexpr std::int64_t kNow = 1'800'000'000;
// Five days in seconds, 432000. A message that has waited this long is not deferred again but
// fails.
constexpr std::int64_t kLifetime = 5 * 86400;

// The replies of the table (by the start of the command), else the defaults; as servers do,
// RCPT and DATA are refused after a refused MAIL, and DATA when no recipient was accepted.
GroupPeer::Answer Answers(std::vector<std::pair<std::string, std::string>> table) {
    // Shared pointers, because the lambda is not mutable and can still write through them, and
    // because copies of it then go on with the same state.
    auto accepted = std::make_shared<int>(0);
    auto mailOk = std::make_shared<bool>(false);
    return [table = std::move(table), accepted,
            mailOk](const std::string& line) -> std::optional<std::string> {
        std::optional<std::string> reply;
        // The first entry that fits wins, and the later ones are skipped. With no match reply
        // stays empty and the peer answers with its default.
        for (const auto& [command, answer] : table)
            if (!reply && line.starts_with(command)) reply = answer;
        // Each MAIL begins a new transaction, so the recipients of the message before do not
        // count. A broken reply such as "250-ok, 553 ..." counts as accepted here, because only
        // its start is looked at.
        if (line.starts_with("MAIL")) {
            *accepted = 0;
            *mailOk = !reply || reply->starts_with("250");
        }
        // Comes before the reply of the table is used: with PIPELINING the client may send RCPT
        // and DATA before it has read the refusal of MAIL, and they must then be refused too.
        if (!*mailOk && (line.starts_with("RCPT") || line == "DATA"))
            return "503 5.5.1 need MAIL first\r\n";
        // No entry in the table means the default reply, which counts as an acceptance.
        if (line.starts_with("RCPT") && (!reply || reply->starts_with("250"))) ++*accepted;
        if (line == "DATA" && *accepted == 0) return "554 5.5.1 no valid recipients\r\n";
        return reply;
    };
}

// An open outbox, the settings of a flush and the reports it made. Report holds a pointer to this
// object, so a Fixture must stay where it was made and not be copied or moved.
struct Fixture {
    test::TempDir dir;
    TOutbox outbox{dir.path() + "/outbox"};
    std::vector<TFlushReport> reports;
    TFlushSettings settings;

    Fixture() {
        std::string error;
        EXPECT_TRUE(outbox.Open(error)) << error;
        settings.Now = kNow;
        settings.LifetimeSeconds = kLifetime;
        settings.ReportingMta = "client.test";
        settings.NoticeDomain = "example.org";
        settings.Report = [this](const TFlushReport& r) { reports.push_back(r); };
    }

    // Fills in what a test left empty: one recipient, queued 600 seconds ago and due since then.
    // Zero stands for "not set" in both times. The id comes from the outbox, which writes it into
    // the entry.
    std::string Add(TOutboxEntry entry, const std::string& text = "Subject: s\n\nbody\n") {
        entry.ConfigFile = "/c";
        entry.Account = "default";
        if (entry.Envelope.Recipients.empty()) entry.Envelope.Recipients = {"b@y"};
        if (entry.QueuedAt == 0) entry.QueuedAt = kNow - 600;
        if (entry.NextTry == 0) entry.NextTry = entry.QueuedAt;
        TTextSource message(text);
        std::string error;
        EXPECT_TRUE(outbox.Add(entry, message, error)) << error;
        return entry.Id;
    }

    // Gives the failed messages too, since List is called with true. Callers tell them apart by
    // Failed.
    std::vector<TOutboxEntry> Waiting() {
        std::vector<std::string> problems;
        std::vector<TOutboxEntry> all = outbox.List(true, problems);
        EXPECT_EQ(problems, Lines{});
        return all;
    }

    // Sends ids over a session with the peer.
    void Flush(GroupPeer& peer, const std::vector<std::string>& ids) {
        // A fatal failure here leaves only Flush and not the test that called it, so the checks
        // after the call still run.
        test::GroupSession session(peer);
        ASSERT_TRUE(session.started);
        FlushOverSession(outbox, ids, session.smtp, settings);
        session.smtp.EndSession();
    }
};

// Leaves both times at zero, for Add to fill in.
TOutboxEntry From(const std::string& sender, Lines recipients = {"b@y"}) {
    TOutboxEntry e;
    e.Envelope.From = sender;
    e.Envelope.Recipients = std::move(recipients);
    return e;
}

// The pointer leads into the given vector, so callers keep the list in a variable of their own
// while they use the result.
const TOutboxEntry* Find(const std::vector<TOutboxEntry>& entries, const std::string& id) {
    for (const TOutboxEntry& e : entries)
        if (e.Id == id) return &e;
    return nullptr;
}

std::size_t Notices(const std::vector<TOutboxEntry>& entries) {
    return static_cast<std::size_t>(
        std::count_if(entries.begin(), entries.end(), [](const TOutboxEntry& e) { return e.IsNotice; }));
}

// ---------------------------------------------------------------------------------------------

struct SettleCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> answers;
    TOutboxEntry entry;
    // Seconds before kNow. Add uses the same time for the next try, so each case is due.
    std::int64_t queuedAgo;
    TFlushEvent event;
    bool kept;          // still in the outbox (waiting or failed)
    bool failed;        // in failed/
    Lines left;         // its recipients afterwards
    int attempts;
    bool notice;        // a notice was made (and sent over the same session)
    const char* noticeSays = "";  // the reply the notice names
};

// One message or notice per row. The replies and the age of the message decide whether it is
// removed, waits or fails, and whether a notice goes to its sender. When recipients fare
// differently, one that can still be tried keeps the message waiting: with b accepted, c at 450
// and d at 550, the entry stays with c alone, the event is Deferred, and the notice names d.
TEST(OutboxFlush, EachOutcomeSettlesTheMessage) {
    TOutboxEntry neverNotify = From("a@x");
    // The sender asked for no notices at all, so a failure may only be kept and reported.
    neverNotify.Envelope.Dsn.Notify = "NEVER";
    TOutboxEntry aNotice = From("");
    aNotice.IsNotice = true;
    // Given a sender on purpose: with an empty one, that alone would prevent a notice. This way
    // only the flag IsNotice can, which keeps notices from causing further notices.
    TOutboxEntry noticeByItsSender = From("a@x");
    noticeByItsSender.IsNotice = true;
    const std::vector<SettleCase> cases = {
        {"accepted: removed", {}, From("a@x"), 600, TFlushEvent::Sent, false, false, {}, 0,
         false},
        {"4xx: waits a minute", {{"RCPT TO:<b@y>", "451 4.3.0 later\r\n"}}, From("a@x"), 600,
         TFlushEvent::Deferred, true, false, {"b@y"}, 1, false},
        {"4xx out of time: fails with a notice", {{"RCPT TO:<b@y>", "451 4.3.0 later\r\n"}}, From("a@x"),
         kLifetime, TFlushEvent::Failed, true, true, {"b@y"}, 1, true, "Status: 4.4.7"},
        {"5xx: fails with a notice", {{"RCPT TO:<b@y>", "550 5.1.1 no such user\r\n"}}, From("a@x"), 600,
         TFlushEvent::Failed, true, true, {"b@y"}, 1, true, "550 5.1.1 no such user"},
        {"5xx for the sender", {{"MAIL FROM:<a@x>", "553 5.7.1 not yours\r\n"}}, From("a@x"), 600,
         TFlushEvent::Failed, true, true, {"b@y"}, 1, true, "553 5.7.1 not yours"},
        {"5xx, empty sender: no notice", {{"RCPT TO:<b@y>", "550 5.1.1 no\r\n"}}, From(""), 600,
         TFlushEvent::Failed, true, true, {"b@y"}, 1, false},
        {"5xx, NOTIFY=NEVER: no notice", {{"RCPT TO:<b@y>", "550 5.1.1 no\r\n"}}, neverNotify, 600,
         TFlushEvent::Failed, true, true, {"b@y"}, 1, false},
        {"5xx for a notice: no notice about it", {{"RCPT TO:<b@y>", "550 5.1.1 no\r\n"}},
         noticeByItsSender, 600, TFlushEvent::Failed, true, true, {"b@y"}, 1, false},
        {"some accepted, one for now, one for good",
         {{"RCPT TO:<c@y>", "450 4.2.1 busy\r\n"}, {"RCPT TO:<d@y>", "550 5.1.1 no\r\n"}},
         From("a@x", {"b@y", "c@y", "d@y"}), 600, TFlushEvent::Deferred, true, false, {"c@y"}, 1,
         true, "Final-Recipient: rfc822; d@y"},
        {"none accepted: the one for good fails now, the one for now waits",
         {{"RCPT TO:<b@y>", "450 4.2.1 busy\r\n"}, {"RCPT TO:<c@y>", "550 5.1.1 no\r\n"}},
         From("a@x", {"b@y", "c@y"}), 600, TFlushEvent::Deferred, true, false, {"b@y"}, 1, true,
         "Final-Recipient: rfc822; c@y"},
        {"some accepted, one refused for good", {{"RCPT TO:<d@y>", "550 5.1.1 no\r\n"}},
         From("a@x", {"b@y", "d@y"}), 600, TFlushEvent::Failed, true, true, {"d@y"}, 1, true,
         "550 5.1.1 no"},
        {"a refusal of several lines: the notice gives all of it",
         {{"RCPT TO:<b@y>",
           "550-5.1.1 The account you tried to reach\r\n550 5.1.1 does not exist\r\n"}},
         From("a@x"), 600, TFlushEvent::Failed, true, true, {"b@y"}, 1, true,
         "550 5.1.1 The account you tried to reach does not exist"},
        // Lines with two codes: what the server did is unknown, so the message stays.
        {"a broken reply to MAIL: waits",
         {{"MAIL FROM:<a@x>", "250-ok\r\n553 5.7.1 not yours\r\n"}}, From("a@x"), 600,
         TFlushEvent::Deferred, true, false, {"b@y"}, 1, false},
        {"a broken reply to RCPT: waits", {{"RCPT TO:<b@y>", "250-ok\r\n550 5.1.1 no\r\n"}},
         From("a@x"), 600, TFlushEvent::Deferred, true, false, {"b@y"}, 1, false},
        {"a broken reply after the data: waits",
         {{".", "250-2.0.0 queued\r\n554 5.7.1 rejected\r\n"}}, From("a@x"), 600,
         TFlushEvent::Deferred, true, false, {"b@y"}, 1, false},
    };
    for (const SettleCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new outbox for each row, so that nothing a case leaves behind is counted in the next.
        Fixture f;
        TOutboxEntry entry = c.entry;
        entry.QueuedAt = kNow - c.queuedAgo;
        const std::string id = f.Add(entry);
        GroupPeer peer({"250-mx.test\r\n250-PIPELINING\r\n250-DSN\r\n250 SIZE 1000000\r\n",
                        Answers(c.answers)});
        f.Flush(peer, {id});
        // Looked up by id, because a notice made on the way may have a report of its own.
        const auto report = std::find_if(f.reports.begin(), f.reports.end(),
                                         [&](const TFlushReport& r) { return r.Entry.Id == id; });
        ASSERT_NE(report, f.reports.end());
        EXPECT_EQ(report->Event, c.event);
        const std::vector<TOutboxEntry> after = f.Waiting();
        const TOutboxEntry* kept = Find(after, id);
        // Both directions are checked: an entry that should be gone fails the row as much as one
        // that is missing.
        ASSERT_EQ(kept != nullptr, c.kept);
        if (kept != nullptr) {
            EXPECT_EQ(kept->Failed, c.failed);
            EXPECT_EQ(kept->Envelope.Recipients, c.left);
            EXPECT_EQ(kept->Attempts, c.attempts);
            if (!c.failed) {
                // The wait after a first failed try is 60 seconds, counted from the flush and not
                // from when the message was queued.
                EXPECT_EQ(kept->NextTry, kNow + 60);
            }
            EXPECT_FALSE(kept->LastReason.empty());
        }
        // A notice goes over the same session at once, from the empty sender.
        const Lines commands = peer.Commands();
        const auto nullSenders = std::count_if(commands.begin(), commands.end(), [](const std::string& l) {
            return l.starts_with("MAIL FROM:<> ");
        });
        // A message that itself has the empty sender shows up in the count as well and is taken
        // off. For the row "5xx, empty sender" the peer sees one MAIL FROM:<>, and 1 - 1 = 0
        // notices.
        EXPECT_EQ(nullSenders - (c.entry.Envelope.From.empty() ? 1 : 0), c.notice ? 1 : 0);
        if (c.notice) {
            ASSERT_FALSE(peer.Messages().empty());
            EXPECT_NE(peer.Messages().back().find(c.noticeSays), std::string::npos)
                << peer.Messages().back();
        }
        // A notice sent is no longer kept.
        EXPECT_EQ(Notices(after), c.entry.IsNotice ? 1u : 0u);
    }
}

// An expired message names status 4.4.7 in its notice, and the notice quotes its header.
TEST(OutboxFlush, AMessageOutOfTimeGetsANoticeOfExpiry) {
    Fixture f;
    TOutboxEntry entry = From("a@x");
    // One second past the lifetime. The table above has the exact limit, where a message is
    // already out of time.
    entry.QueuedAt = kNow - kLifetime - 1;
    const std::string id = f.Add(entry, "Subject: the report\nMessage-ID: <m1@x>\n\nbody\n");
    // There is no connection for the notice either, so unlike in the table it stays in the outbox
    // as a second entry and can be read there.
    DeferWithoutSession(f.outbox, {id}, "connect to mx.test:25 failed: Connection refused",
                        f.settings);
    const std::vector<TOutboxEntry> after = f.Waiting();
    ASSERT_EQ(after.size(), 2u);
    const TOutboxEntry* failed = Find(after, id);
    ASSERT_NE(failed, nullptr);
    EXPECT_TRUE(failed->Failed);
    EXPECT_EQ(failed->LastReason, "connect to mx.test:25 failed: Connection refused");
    // Nothing is assumed about the order of the list; the assertion after it makes sure that the
    // one picked is a notice.
    const TOutboxEntry& notice = after[0].IsNotice ? after[0] : after[1];
    ASSERT_TRUE(notice.IsNotice);
    EXPECT_EQ(notice.Envelope.From, "");
    EXPECT_EQ(notice.Envelope.Recipients, Lines{"a@x"});
    std::string error;
    // false, because the notice waits for a connection and has not failed.
    std::unique_ptr<TOutboxLock> lock = f.outbox.Lock(notice.Id, false, error);
    ASSERT_TRUE(lock) << error;
    std::string text;
    while (lock->Message().Read(text, 65536) > 0) {
    }
    EXPECT_NE(text.find("Status: 4.4.7"), std::string::npos) << text;
    EXPECT_NE(text.find("Final-Recipient: rfc822; b@y"), std::string::npos) << text;
    EXPECT_NE(text.find("Subject: the report"), std::string::npos) << text;
    // The domain is the NoticeDomain of the settings.
    EXPECT_NE(text.find("From: MAILER-DAEMON@example.org"), std::string::npos) << text;
}

TEST(OutboxFlush, WithoutASessionAMessageWaitsLongerAfterEachTry) {
    Fixture f;
    const std::string id = f.Add(From("a@x"));
    // The wait doubles with each try: due at kNow + 60, then + 180, + 420 and + 900. With the 600
    // seconds before the first try that is 1500, far from the lifetime, so the message does not
    // fail on the way.
    for (const std::int64_t delay : {60, 120, 240, 480}) {
        DeferWithoutSession(f.outbox, {id}, "no route", f.settings);
        const std::vector<TOutboxEntry> after = f.Waiting();
        const TOutboxEntry* e = Find(after, id);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->NextTry, f.settings.Now + delay);
        EXPECT_FALSE(e->Failed);
        // The next try is due only at its time.
        f.settings.Now = e->NextTry;
    }
}

// What another run holds, what is not due and what is gone are left alone.
TEST(OutboxFlush, SendsOnlyWhatIsDueAndFree) {
    Fixture f;
    const std::string due = f.Add(From("a@x"), "Subject: due\n\nx\n");
    TOutboxEntry later = From("a@x");
    // Due 30 seconds after the time of the flush, so it has to be passed over although its id is
    // given.
    later.NextTry = kNow + 30;
    const std::string notYet = f.Add(later, "Subject: later\n\nx\n");
    const std::string held = f.Add(From("a@x"), "Subject: held\n\nx\n");
    // A second object on the same folder plays the other run. Its lock has to last until the flush
    // is over, or the held message would be free to send.
    TOutbox other(f.outbox.Folder());
    std::string error;
    std::unique_ptr<TOutboxLock> otherRun = other.Lock(held, false, error);
    ASSERT_TRUE(otherRun) << error;
    GroupPeer peer({"250-mx.test\r\n250-PIPELINING\r\n250 SIZE 1000000\r\n", {}});
    // The last id belongs to no message, as when another run has sent it in the meantime. It must
    // not stop the flush or cause a second message.
    f.Flush(peer, {due, notYet, held, "20000101-000000-0000000000"});
    ASSERT_EQ(peer.Messages().size(), 1u);
    EXPECT_NE(peer.Messages()[0].find("Subject: due"), std::string::npos);
    const std::vector<TOutboxEntry> after = f.Waiting();
    EXPECT_EQ(Find(after, due), nullptr);
    EXPECT_NE(Find(after, notYet), nullptr);
    EXPECT_NE(Find(after, held), nullptr);
}

// A connection lost in the middle: what was sent is removed, the rest waits as it was.
TEST(OutboxFlush, ALostConnectionLeavesTheRestAsItWas) {
    Fixture f;
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(f.Add(From("a@x"), "Subject: " + std::to_string(i) + "\n\nx\n"));
    // Declared before the peer, which keeps a reference to it.
    int ends = 0;
    GroupPeer peer({"250-mx.test\r\n250-PIPELINING\r\n250 SIZE 1000000\r\n",
                    [&ends](const std::string& line) -> std::optional<std::string> {
                        // Only lone dots are counted, each the end of one message's data. The
                        // first gets the default reply, so message 0 is sent; at the second the
                        // connection ends in place of a reply.
                        if (line == "." && ++ends == 2) return "";
                        return std::nullopt;
                    }});
    f.Flush(peer, ids);
    const std::vector<TOutboxEntry> after = f.Waiting();
    EXPECT_EQ(Find(after, ids[0]), nullptr);
    const TOutboxEntry* second = Find(after, ids[1]);
    ASSERT_NE(second, nullptr);
    // Its data went out but no answer came, so whether the server took it is unknown. It stays and
    // the try counts.
    EXPECT_EQ(second->Attempts, 1);
    const TOutboxEntry* third = Find(after, ids[2]);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->Attempts, 0);
    // Never begun, so it keeps the time that Add gave it and is still due at once.
    EXPECT_EQ(third->NextTry, kNow - 600);
}

}  // namespace
}  // namespace ravenpost
