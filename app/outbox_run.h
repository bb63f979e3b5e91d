// The outbox from the command line: putting a message in, sending what waits (--flush,
// sendmail -q), listing it (--outbox, sendmail -bp, mailq), removing and retrying one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/mail_log.h"
#include "outbox/outbox.h"
#include "outbox/outbox_flush.h"
#include "smtp/message_source.h"
#include "smtp/smtp_send.h"

namespace ravenpost {

// How long a message may wait when the account sets no queue-lifetime.
inline constexpr std::int64_t kDefaultQueueLifetimeSeconds = 5 * 86400;

// The account's outbox key, else $XDG_STATE_HOME/ravenpost/outbox, else
// ~/.local/state/ravenpost/outbox; on Windows %LOCALAPPDATA%\ravenpost\outbox.
std::string OutboxFolderOf(const TAccount* account);

// Seconds since 1970, UTC.
std::int64_t UnixNow();

// What every outbox command shares.
struct TOutboxRun {
    std::string ConfigFile;  // --config as given; empty for the usual places
    bool Verbose = false;
    std::string LogFile;     // --log FILE
    std::string Announce;    // the id of a message whose wait is told even without Verbose
    mutable bool LogComplained = false;  // a log that cannot be written is said once
    mutable bool OutboxTrouble = false;  // the outbox could not be written during a flush
    std::FILE* Out = stdout;
    std::FILE* Err = stderr;
};

// Puts a new message in the account's outbox: entry gives the envelope; the account, the
// times, Id and Size are set here. With failedTry (why a first try failed) it counts as tried
// once, its next try a minute away. False with error, a line for a person.
bool QueueMessage(const TAccount& account, TOutboxEntry& entry, TMessageSource& message,
                  const std::string& failedTry, std::string& error);

// "the message waits in the outbox as ID (WHY); ravenpost --flush sends it"
std::string WaitingLine(const std::string& id, const std::string& why);

// Sends, over smtp (started for account), the messages of that account that are due in its
// outbox; run.Err hears of each one settled when verbose. The session stays open.
void FlushAccountOver(const TOutboxRun& run, const TAccount& account, TSMTPSend& smtp);

// Sends the account's due messages over a session of its own; when none can be had, each
// is kept with its next try.
void FlushAccount(const TOutboxRun& run, const TAccount& account);

// What a session was, for the log: its server, TLS version and login name.
struct TSessionFacts {
    std::string Server;
    std::string TlsVersion;
    std::string Login;
};
TSessionFacts FactsOf(const TSMTPSend& smtp);

// Writes one line to the mail log of the run (--log) and of the account (logfile, syslog);
// a log that cannot be written is said once on run.Err.
void LogMessage(const TOutboxRun& run, const TAccount* account, const TMailLogRecord& record);

// A record of a message sent without the outbox, or refused, or put there.
TMailLogRecord RecordOf(TMailEvent event, const TSessionFacts& facts, const TEnvelope& envelope,
                        std::int64_t size, const std::string& reply, int exitCode,
                        const std::string& id = "");

// Tells what became of a message: the log, and with Verbose the terminal.
void ReportFlush(const TOutboxRun& run, const TAccount* account, const TFlushReport& report);

// --flush, sendmail -q: sends every message that is due, account by account. 0 when the
// outbox could be read and written (messages that must wait are no failure), 75 otherwise,
// 78 for a configuration file that cannot be read.
int RunFlush(const TOutboxRun& run);

// --outbox, sendmail -bp, mailq: the waiting and the failed messages in columns. 0, or 78
// for a configuration file that cannot be read.
int RunOutboxList(const TOutboxRun& run);

// --outbox-remove ID, --outbox-retry ID|all. 0 when done; 67 for no such message; 75 when it
// is being sent just now or cannot be changed.
int RunOutboxRemove(const TOutboxRun& run, const std::string& id);
int RunOutboxRetry(const TOutboxRun& run, const std::string& id);

}  // namespace ravenpost
