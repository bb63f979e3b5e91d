// Sending the outbox over one session: the messages go in order over one connection, each
// sent one leaves the outbox, and their removals reach the disk with one flush of the folder.
#include "outbox/outbox_flush.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "smtp/message_sources.h"
#include "tests/support/counting_sync.h"
#include "tests/support/smtp_peer.h"
#include "tests/support/temp_files.h"

namespace ravenpost {
namespace {

using test::CountingSyncFolder;
using test::failFolderSyncs;
using test::folderSyncs;

// The real time in whole seconds, used both to queue the messages and to flush them.
std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct SyncCase {
    const char* name;
    bool failSync;
    std::vector<std::string> problems;  // told with an empty id; "F" stands for the folder
};

// Runs the same five messages twice, once with a folder flush that works and once with one that
// fails with EIO. A failed flush changes only what is reported: the messages have been sent and
// still leave the outbox.
TEST(OutboxFlushTest, SentMessagesLeaveTheOutboxWithOneFolderFlush) {
    const SyncCase cases[] = {
        {"the folder is flushed", false, {}},
        {"the flush fails",
         true,
         {"cannot write to the outbox F: " + std::string(std::strerror(EIO)) +
          "; messages sent just now may be sent again after a crash"}},
    };
    constexpr int kCount = 5;
    for (const SyncCase& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempDir dir;
        const std::string folder = dir.path() + "/outbox";
        TOutbox outbox(folder);
        std::string error;
        ASSERT_TRUE(outbox.Open(error)) << error;
        std::vector<std::string> ids;
        for (int i = 0; i < kCount; ++i) {
            TOutboxEntry entry;
            entry.Account = "default";
            entry.Envelope.From = "a@x.test";
            entry.Envelope.Recipients = {"b@y.test"};
            // Due for a minute already, so the flush takes each of them.
            entry.QueuedAt = entry.NextTry = Now() - 60;
            TTextSource message("Subject: " + std::to_string(i) + "\r\n\r\nbody\r\n");
            ASSERT_TRUE(outbox.Add(entry, message, error)) << error;
            ids.push_back(entry.Id);
        }

        test::SmtpPeer peer;
        TSMTPSend smtp;
        const std::string where = peer.HostAndPort();
        smtp.TargetHost = "127.0.0.1";
        // The port is what follows the last colon.
        smtp.TargetPort = where.substr(where.rfind(':') + 1);
        smtp.HeloName = "client.test";
        smtp.Timeout = 5000;
        ASSERT_TRUE(smtp.StartSession());

        std::vector<std::string> sent, problems;
        TFlushSettings settings;
        settings.Now = Now();
        settings.ReportingMta = settings.NoticeDomain = "client.test";
        settings.Report = [&](const TFlushReport& report) {
            // A report without an id is about the folder and not about a message; its text is in
            // Reply.
            if (report.Entry.Id.empty())
                problems.push_back(report.Reply);
            else if (report.Event == TFlushEvent::Sent)
                sent.push_back(report.Entry.Id);
        };
        // Replaced only now, after the messages were added, so that just the flushes of the folder
        // made while sending are counted. The table of functions is global and is put back right
        // after the call; nothing between may leave the test early.
        const FileSystemApi saved = fileSystemApi;
        fileSystemApi.syncFolder = &CountingSyncFolder;
        folderSyncs.clear();
        failFolderSyncs = c.failSync;
        const std::size_t count = FlushOverSession(outbox, ids, smtp, settings);
        fileSystemApi = saved;
        smtp.EndSession();

        EXPECT_EQ(count, static_cast<std::size_t>(kCount));
        EXPECT_EQ(sent, ids);
        // Exactly one entry for five removals, and in both cases, so a failed flush is not tried
        // again.
        EXPECT_EQ(folderSyncs, std::vector<std::string>{folder});
        std::vector<std::string> expected;
        // A copy, as replace changes it. The search for " F:" with its space and colon hits the
        // placeholder and no other F.
        for (std::string problem : c.problems)
            expected.push_back(problem.replace(problem.find(" F:"), 3, " " + folder + ":"));
        EXPECT_EQ(problems, expected);
        std::vector<std::string> listProblems;
        EXPECT_TRUE(outbox.List(true, listProblems).empty());
        // One connection, the messages in the order they were queued.
        std::vector<std::string> subjects;
        // "Subject: " has 9 characters, so what is left is the number given when the message was
        // added.
        for (const std::string& line : peer.Transcript())
            if (line.starts_with("Subject: ")) subjects.push_back(line.substr(9));
        EXPECT_EQ(subjects, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
    }
}

}  // namespace
}  // namespace ravenpost
