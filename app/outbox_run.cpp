/*
 * Puts messages into outbox folders, sends those that are due, and lists, removes or requeues
 * them. The whole-outbox commands load the configuration, derive the folders from it and visit
 * those that exist. A flush groups due entries by configuration file and account, then gives each
 * group one session, or records a deferral when no session can be had. Outcomes come back through
 * the Report callback in the flush settings to ReportFlush, which writes the mail log and the
 * terminal. The run object is passed as const, yet two mutable flags in it carry state between
 * calls: a log complaint already made, and trouble with the outbox that decides the exit code.
 */
#include "app/outbox_run.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "app/account_session.h"
#include "app/outcome.h"
#include "app/sysexits.h"
#include "app/trace.h"
#include "platform/local_time.h"
#include "util/host_port.h"

namespace ravenpost {

namespace {

// The text goes out unchanged, so any Printable has to be applied by the caller before the line
// gets here.
void PrintLine(std::FILE* err, const std::string& line) {
    const std::string text = "ravenpost: " + line + "\n";
    std::fputs(text.c_str(), err);
}

// The configuration of the run; false with the error said.
bool LoadRunConfig(const TOutboxRun& run, TConfig& config) {
    std::string error;
    if (LoadConfig(run.ConfigFile, config, error)) return true;
    PrintLine(run.Err, Printable(error));
    return false;
}

// The outboxes a command looks at: the default one and each account's own.
std::vector<std::string> OutboxFolders(const TConfig& config) {
    // The default folder comes first, so the list is never empty. Folders are compared as text,
    // and one shared by several accounts is kept once; without that its messages would be listed
    // and handled once per account.
    std::vector<std::string> folders{OutboxFolderOf(nullptr)};
    for (const TAccount& account : config.Accounts) {
        const std::string folder = OutboxFolderOf(&account);
        if (std::find(folders.begin(), folders.end(), folder) == folders.end())
            folders.push_back(folder);
    }
    return folders;
}

// The error_code overload does not throw: a folder that is missing or cannot be examined counts as
// absent, and the callers then pass over it.
bool FolderExists(const std::string& folder) {
    std::error_code ignored;
    return std::filesystem::is_directory(folder, ignored);
}

// "05:09" today, else "12-19 05:09".
std::string ShortTime(std::int64_t when, std::int64_t now) {
    const TDateTime t = LocalTimeAt(static_cast<std::time_t>(when));
    const TDateTime today = LocalTimeAt(static_cast<std::time_t>(now));
    char text[32];
    // Both times are broken down in local time, and the year is compared too: the same day and
    // month of another year gets the long form, though that form does not show the year.
    if (t.Year == today.Year && t.Month == today.Month && t.Day == today.Day)
        std::snprintf(text, sizeof text, "%02d:%02d", t.Hour, t.Minute);
    else
        std::snprintf(text, sizeof text, "%02d-%02d %02d:%02d", t.Month, t.Day, t.Hour, t.Minute);
    return text;
}

// Bytes up to 9999, then K, then M, both rounded up so that a part of a unit still counts. 10000
// bytes give (10000 + 1023) / 1024 = "10K"; 10239999 give "10000K", the longest K form, which just
// fills the six columns of the list; 10240000 give "10M".
std::string ShortSize(std::int64_t bytes) {
    char text[32];
    if (bytes < 10000) std::snprintf(text, sizeof text, "%lld", static_cast<long long>(bytes));
    else if (bytes < 10000LL * 1024)
        std::snprintf(text, sizeof text, "%lldK", static_cast<long long>((bytes + 1023) / 1024));
    else
        std::snprintf(text, sizeof text, "%lldM",
                      static_cast<long long>((bytes + (1 << 20) - 1) >> 20));
    return text;
}

// The separator depends on whether text has been gathered so far, not on the position, so an empty
// first item leaves no leading comma. An empty list gives empty text.
std::string Join(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

// The configuration files the messages name, each read once.
class TConfigCache {
public:
    // Returns null exactly when error is set. Nodes of a std::map stay where they are, so reading
    // another file later does not disturb a Config that was handed out of an earlier one; the
    // cache must outlive the use of the account.
    const TAccount* Find(const std::string& file, const std::string& name, std::string& error) {
        auto found = configs_.find(file);
        if (found == configs_.end()) {
            TRead read;
            // An empty Error means that the file was read, so a failure that came without a text
            // needs one here, or it would pass for a success. Failed reads are kept as well, and
            // the same file is not tried again for the next group.
            if (!LoadConfig(file, read.Config, read.Error) && read.Error.empty())
                read.Error = "cannot read " + file;
            found = configs_.emplace(file, std::move(read)).first;
        }
        const TRead& read = found->second;
        // Assigned on success too, which clears what an earlier look-up left: RunFlush uses one
        // error string for its whole loop.
        error = read.Error;
        if (!error.empty()) return nullptr;
        const TAccount* account = read.Config.Find(name);
        if (account == nullptr)
            error = "the account [" + name + "] is not in " +
                    (read.Config.File.empty() ? std::string("any configuration file")
                                              : read.Config.File) +
                    " any more";
        return account;
    }

private:
    struct TRead {
        TConfig Config;
        std::string Error;  // why the file could not be read; empty when it was
    };
    std::map<std::string, TRead> configs_;
};

// Meant to be called after the session was started where there is one, since the host name may
// come from the socket. The account may be null; the default lifetime and the host's name then
// stand in for its settings.
TFlushSettings SettingsFor(const TOutboxRun& run, const TAccount* account, TSMTPSend& smtp) {
    TFlushSettings settings;
    settings.Now = UnixNow();
    if (account != nullptr && account->QueueLifetimeSeconds)
        settings.LifetimeSeconds = *account->QueueLifetimeSeconds;
    else
        settings.LifetimeSeconds = kDefaultQueueLifetimeSeconds;
    settings.ReportingMta = smtp.HeloName.empty() ? smtp.Sock.LocalHostName() : smtp.HeloName;
    settings.NoticeDomain = account != nullptr ? AccountDomain(*account) : "";
    // An account that yields no domain leaves the notices with the name this machine reports for
    // itself.
    if (settings.NoticeDomain.empty()) settings.NoticeDomain = settings.ReportingMta;
    // The callback holds run by reference and the account by pointer, so both must live as long as
    // the settings are in use.
    settings.Report = [&run, account](const TFlushReport& report) {
        ReportFlush(run, account, report);
    };
    return settings;
}

// Starts a session for the account; false with the reason, the session ended.
bool StartFor(const TOutboxRun& run, const TAccount& account, TSMTPSend& smtp,
              std::string& reason) {
    if (!ApplyAccount(account, smtp, reason)) return false;
    smtp.StopAtWrongCredentials = true;
    smtp.HelloAfterLogin = false;
    if (run.Verbose) smtp.Trace = TerminalTrace(run.Err);
    const TTarget target{JoinHostPort(smtp.TargetHost, smtp.TargetPort),
                         smtp.Sock.ProxyHost.empty()
                             ? ""
                             : JoinHostPort(smtp.Sock.ProxyHost, smtp.Sock.ProxyPort)};
    // A session can start without a login having taken place. When the account gives a user, a
    // password or a token, such a session is treated as a failure, so that mail is not sent
    // unauthenticated against the account's settings.
    const bool loginWanted =
        !smtp.User.empty() || !smtp.Password.empty() || !smtp.OAuth2Token.empty();
    if (smtp.StartSession() && (!loginWanted || smtp.Authenticated)) return true;
    // The failure is taken from smtp before EndSession, while its state is still that of the
    // failed start.
    TFailure failure = FailureOf(smtp);
    // No failed step here means that the start itself went through and the missing login is the
    // reason, so the step is named by hand.
    if (smtp.FailedStep.empty()) failure.Step = "login";
    reason = Describe(failure, target).Line;
    smtp.EndSession();
    return false;
}

// The due messages of one outbox, grouped by account in the order they were queued.
std::vector<std::pair<std::pair<std::string, std::string>, std::vector<std::string>>>
DueByAccount(const std::vector<TOutboxEntry>& entries, std::int64_t now) {
    // A vector with a linear search instead of a map: groups stay in the order of their first
    // entry, where a map would sort them by file and account name.
    std::vector<std::pair<std::pair<std::string, std::string>, std::vector<std::string>>> groups;
    for (const TOutboxEntry& e : entries) {
        // A message whose next try is exactly now is due. Failed ones stay out until
        // RunOutboxRetry clears their mark.
        if (e.Failed || e.NextTry > now) continue;
        // The account name alone is not enough, as two configuration files may each have an
        // account of the same name.
        const std::pair<std::string, std::string> key{e.ConfigFile, e.Account};
        auto group = std::find_if(groups.begin(), groups.end(),
                                  [&](const auto& g) { return g.first == key; });
        // The insert may move the vector's storage, so the iterator it returns replaces the old
        // one before the id is added.
        if (group == groups.end()) group = groups.insert(groups.end(), {key, {}});
        group->second.push_back(e.Id);
    }
    return groups;
}

// Sends ids of the account's outbox over a session of their own, or records the failed try.
void FlushIds(const TOutboxRun& run, TOutbox& outbox, const TAccount* account,
              const std::vector<std::string>& ids, const std::string& accountError) {
    TSMTPSend smtp(account != nullptr ? account->Helo.value_or("") : "");
    // This matters for a null account, where the look-up error becomes the reason recorded with
    // the messages. With an account it starts empty and StartFor supplies the reason.
    std::string reason = accountError;
    if (account == nullptr || !StartFor(run, *account, smtp, reason)) {
        DeferWithoutSession(outbox, ids, reason, SettingsFor(run, account, smtp));
        return;
    }
    // Started, the session knows this machine's name: no look-up of its own for the notices.
    FlushOverSession(outbox, ids, smtp, SettingsFor(run, account, smtp));
    smtp.EndSession();
}

// The path is stored with a message and used by later runs, which may start in another directory.
// Empty stays empty, keeping the meaning "no file given", and a path that cannot be made absolute
// is kept as it was. DueIdsOf compares this text, so both sides must go through here.
std::string AbsolutePath(const std::string& file) {
    if (file.empty()) return file;
    std::error_code ignored;
    const std::filesystem::path path = std::filesystem::absolute(file, ignored);
    return path.empty() ? file : path.string();
}

}  // namespace

// The wall clock, not a steady one: these values are stored in entries and compared by later
// processes.
std::int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The first match wins: the account's own folder, XDG_STATE_HOME, HOME, LOCALAPPDATA. A relative
// XDG_STATE_HOME is passed over: "/s" gives "/s/ravenpost/outbox", while "s" falls through to
// HOME. The last resort is relative to the current directory.
std::string OutboxFolderOf(const TAccount* account) {
    if (account != nullptr && account->Outbox) return *account->Outbox;
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && *state == '/') return std::string(state) + "/ravenpost/outbox";
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return std::string(home) + "/.local/state/ravenpost/outbox";
    const char* local = std::getenv("LOCALAPPDATA");
    if (local != nullptr && *local != '\0') return std::string(local) + "\\ravenpost\\outbox";
    return "ravenpost-outbox";
}

bool QueueMessage(const TAccount& account, TOutboxEntry& entry, TMessageSource& message,
                  const std::string& failedTry, std::string& error) {
    TOutbox outbox(OutboxFolderOf(&account));
    if (!outbox.Open(error)) return false;
    // File and name together are what a later flush uses to find the account again, in the form
    // DueIdsOf and DueByAccount compare.
    entry.ConfigFile = AbsolutePath(account.File);
    entry.Account = account.Name;
    entry.QueuedAt = UnixNow();
    // Without a failed try the message is due at once. With one, the first retry delay is added
    // below: queued at 1000 with a delay of 60, it is due at 1060.
    entry.NextTry = entry.QueuedAt;
    if (!failedTry.empty()) {
        entry.Attempts = 1;
        entry.NextTry += RetryDelaySeconds(1);
        entry.LastReason = failedTry;
    }
    return outbox.Add(entry, message, error);
}

// Empty fields stand for what did not happen: no TLS version on a plain connection, and no login
// name unless the login succeeded, even if a user was set.
TSessionFacts FactsOf(const TSMTPSend& smtp) {
    return {JoinHostPort(smtp.TargetHost, smtp.TargetPort),
            smtp.Sock.Tls() != nullptr ? smtp.Sock.Tls()->Version() : "",
            smtp.Authenticated ? smtp.User : ""};
}

void LogMessage(const TOutboxRun& run, const TAccount* account, const TMailLogRecord& record) {
    TMailLogTarget target;
    // The run's --log takes the place of the account's logfile, so one file at most is written;
    // syslog is chosen by the account alone and may come on top. With neither there is nothing to
    // do.
    target.File = !run.LogFile.empty()                       ? run.LogFile
                  : account != nullptr && account->LogFile ? *account->LogFile
                                                            : "";
    target.Syslog = account != nullptr && account->Syslog.value_or(false);
    if (target.File.empty() && !target.Syslog) return;
    TMailLogRecord named = record;
    // An account name already in the record is kept, as ReportFlush sets it from the entry.
    if (named.Account.empty() && account != nullptr) named.Account = account->Name;
    const std::string problem = WriteMailLog(target, named);
    // The flag is mutable, so it can be set through the const run. A flush of many messages then
    // complains about a broken log once instead of once per message.
    if (!problem.empty() && !run.LogComplained) {
        run.LogComplained = true;
        PrintLine(run.Err, Printable(problem));
    }
}

// Account is left unset here; LogMessage or ReportFlush fills it in.
TMailLogRecord RecordOf(TMailEvent event, const TSessionFacts& facts, const TEnvelope& envelope,
                        std::int64_t size, const std::string& reply, int exitCode,
                        const std::string& id) {
    TMailLogRecord r;
    r.Event = event;
    r.OutboxId = id;
    r.Server = facts.Server;
    r.TlsVersion = facts.TlsVersion;
    r.Login = facts.Login;
    r.Sender = envelope.From;
    r.Recipients = envelope.Recipients;
    r.Size = size;
    r.Reply = reply;
    r.ExitCode = exitCode;
    return r;
}

void ReportFlush(const TOutboxRun& run, const TAccount* account, const TFlushReport& report) {
    const std::string& id = report.Entry.Id;
    // A report without an id concerns the outbox itself, not a message, so there is nothing to
    // log.
    if (!id.empty()) {
        // Indexed by the numeric value of the TFlushEvent, so the order here must follow that
        // enum's: a deferral is logged as Retried. Reordering or extending the enum means changing
        // this table as well.
        static constexpr TMailEvent kEvents[] = {TMailEvent::Sent, TMailEvent::Retried,
                                                 TMailEvent::Failed, TMailEvent::Notice};
        TMailLogRecord record =
            RecordOf(kEvents[static_cast<int>(report.Event)],
                     {report.Server, report.TlsVersion, report.Login}, report.Entry.Envelope,
                     report.Entry.Size, report.Reply, -1, id);
        // A message may have reached some of its recipients; when the report names them, the log
        // lists those in place of the whole envelope.
        if (report.Event == TFlushEvent::Sent && !report.Delivered.empty())
            record.Recipients = report.Delivered;
        // Taken from the entry, so a message whose account is no longer configured is still logged
        // under its name.
        record.Account = report.Entry.Account;
        LogMessage(run, account, record);
    }
    switch (report.Event) {
        case TFlushEvent::Sent:
            if (run.Verbose) PrintLine(run.Err, id + " sent to " + report.Server);
            break;
        case TFlushEvent::Deferred:
            if (id.empty()) {
                // RunFlush reads this flag at its end and turns it into the exit code for a
                // temporary failure.
                run.OutboxTrouble = true;
                PrintLine(run.Err, Printable(report.Reply));
            }
            else if (id == run.Announce)
                PrintLine(run.Err, WaitingLine(id, Printable(report.Reply)));
            else if (run.Verbose)
                PrintLine(run.Err, id + " waits (" + Printable(report.Reply) + "); next try " +
                                       ShortTime(report.Entry.NextTry, UnixNow()));
            break;
        case TFlushEvent::Failed:
            // Said without Verbose too, since no further try follows unless someone asks for one.
            PrintLine(run.Err, id + " failed for good (" + Printable(report.Reply) +
                                   "); it is kept in the outbox's failed/ folder");
            break;
        case TFlushEvent::Notice:
            if (run.Verbose)
                PrintLine(run.Err, "a delivery notice " + id + " goes to " +
                                       Join(report.Entry.Envelope.Recipients) + " " +
                                       report.Reply);
            break;
    }
}

namespace {

// The due messages of the account in its outbox.
std::vector<std::string> DueIdsOf(TOutbox& outbox, const TAccount& account) {
    std::vector<std::string> ids;
    // Checked first so that an account that never queued anything costs no listing and gets no
    // complaint.
    if (!FolderExists(outbox.Folder())) return ids;
    std::vector<std::string> problems;
    const std::string file = AbsolutePath(account.File);
    const std::int64_t now = UnixNow();
    for (const TOutboxEntry& e : outbox.List(false, problems))
        if (!e.Failed && e.NextTry <= now && e.Account == account.Name && e.ConfigFile == file)
            ids.push_back(e.Id);
    return ids;
}

}  // namespace

void FlushAccountOver(const TOutboxRun& run, const TAccount& account, TSMTPSend& smtp) {
    TOutbox outbox(OutboxFolderOf(&account));
    const std::vector<std::string> ids = DueIdsOf(outbox, account);
    // The settings are built only when something is due, which spares a possible look-up of the
    // host name. The session belongs to the caller and is not ended here.
    if (!ids.empty()) FlushOverSession(outbox, ids, smtp, SettingsFor(run, &account, smtp));
}

void FlushAccount(const TOutboxRun& run, const TAccount& account) {
    TOutbox outbox(OutboxFolderOf(&account));
    const std::vector<std::string> ids = DueIdsOf(outbox, account);
    // With nothing due no connection is made. The account is already known, so there is no look-up
    // error to pass on.
    if (!ids.empty()) FlushIds(run, outbox, &account, ids, "");
}

std::string WaitingLine(const std::string& id, const std::string& why) {
    return "the message waits in the outbox as " + id + " (" + why +
           "); ravenpost --flush sends it";
}

int RunFlush(const TOutboxRun& run) {
    TConfig config;
    std::string error;
    if (!LoadRunConfig(run, config)) return kExConfig;
    int code = kExOk;
    // The configuration loaded above serves to find the folders. The account for sending comes
    // from the file each entry names, which may be a different one.
    TConfigCache configs;
    for (const std::string& folder : OutboxFolders(config)) {
        if (!FolderExists(folder)) continue;
        TOutbox outbox(folder);
        if (!outbox.Open(error)) {
            PrintLine(run.Err, Printable(error));
            // One outbox that cannot be opened does not keep the others from being flushed; the
            // code remembers it until the end.
            code = kExTempFail;
            continue;
        }
        outbox.CleanTemporary();
        std::vector<std::string> problems;
        const std::vector<TOutboxEntry> entries = outbox.List(false, problems);
        for (const std::string& problem : problems) PrintLine(run.Err, Printable(problem));
        // The entries and the time are fixed before sending starts, so a message deferred in this
        // pass is not taken up again in the same pass.
        for (const auto& [key, ids] : DueByAccount(entries, UnixNow())) {
            // A null account still goes on to FlushIds, which defers the messages with the error
            // as their reason.
            const TAccount* account = configs.Find(key.first, key.second, error);
            FlushIds(run, outbox, account, ids, error);
        }
    }
    return run.OutboxTrouble ? kExTempFail : code;
}

int RunOutboxList(const TOutboxRun& run) {
    TConfig config;
    std::string error;
    if (!LoadRunConfig(run, config)) return kExConfig;
    // One time for the whole listing, so that rows are judged "now" or "today" alike.
    const std::int64_t now = UnixNow();
    bool any = false;
    for (const std::string& folder : OutboxFolders(config)) {
        if (!FolderExists(folder)) continue;
        TOutbox outbox(folder);
        std::vector<std::string> problems;
        const std::vector<TOutboxEntry> entries = outbox.List(true, problems);
        for (const std::string& problem : problems) PrintLine(run.Err, Printable(problem));
        if (entries.empty()) continue;
        // Set by an earlier folder that had entries, the flag puts a blank line between two tables
        // but not above the first; at the end it decides whether the outbox is called empty.
        std::fprintf(run.Out, "%sOutbox %s\n", any ? "\n" : "", folder.c_str());
        std::fprintf(run.Out, "%-26s %6s %-11s %5s %-11s %s\n", "ID", "SIZE", "QUEUED", "TRIES",
                     "NEXT TRY", "SENDER -> RECIPIENTS");
        for (const TOutboxEntry& e : entries) {
            const std::string next = e.Failed ? "failed" : e.NextTry <= now ? "now"
                                                                             : ShortTime(e.NextTry, now);
            // An empty sender is the null return path of SMTP, as used for delivery notices, and
            // is shown in its usual form.
            const std::string from = e.Envelope.From.empty() ? "<>" : e.Envelope.From;
            std::fprintf(run.Out, "%-26s %6s %-11s %5d %-11s %s -> %s\n", e.Id.c_str(),
                         ShortSize(e.Size).c_str(), ShortTime(e.QueuedAt, now).c_str(),
                         e.Attempts, next.c_str(), Printable(from).c_str(),
                         Printable(Join(e.Envelope.Recipients)).c_str());
            // The reason gets a line of its own, indented by the width of the ID column.
            if (!e.LastReason.empty())
                std::fprintf(run.Out, "%26s %s\n", "", Printable(e.LastReason).c_str());
        }
        any = true;
    }
    if (!any) std::fputs("The outbox is empty.\n", run.Out);
    return kExOk;
}

namespace {

// Finds a message by id in every outbox, waiting or failed, and hands its lock to act.
template <typename Act>
int WithMessage(const TOutboxRun& run, const std::string& id, Act act) {
    TConfig config;
    std::string error;
    if (!LoadRunConfig(run, config)) return kExConfig;
    bool found = false;
    int code = kExOk;
    for (const std::string& folder : OutboxFolders(config)) {
        if (!FolderExists(folder)) continue;
        TOutbox outbox(folder);
        std::vector<std::string> problems;
        for (const TOutboxEntry& e : outbox.List(true, problems)) {
            if (id != "all" && e.Id != id) continue;
            // Set before the lock is tried: a message that exists but cannot be locked is a
            // temporary failure, not an unknown id.
            found = true;
            // The lock lives until the end of this turn of the loop, so act works on a message
            // that is held, and it is released before the next one is taken.
            std::unique_ptr<TOutboxLock> lock = outbox.Lock(e.Id, e.Failed, error);
            if (!lock) {
                PrintLine(run.Err, e.Id + (error.empty() ? " is being sent just now" : ": " + error));
                code = kExTempFail;
                // The loop goes on after a failure, so with "all" one busy message does not stop
                // the rest; the exit code still tells of it.
                continue;
            }
            if (!act(*lock, error)) {
                PrintLine(run.Err, Printable(error));
                code = kExTempFail;
            }
        }
    }
    // "all" on an empty outbox is a success, whereas a single id that matches nothing is an error.
    if (!found && id != "all") {
        PrintLine(run.Err, "no message " + Printable(id) + " in the outbox");
        return kExNoUser;
    }
    return code;
}

}  // namespace

int RunOutboxRemove(const TOutboxRun& run, const std::string& id) {
    // Refused before WithMessage sees it, because there "all" matches every message and would
    // empty the outboxes.
    if (id == "all") {
        PrintLine(run.Err, "--outbox-remove takes one message id at a time");
        return kExUsage;
    }
    return WithMessage(run, id, [](TOutboxLock& lock, std::string& error) {
        return lock.Remove(error);
    });
}

int RunOutboxRetry(const TOutboxRun& run, const std::string& id) {
    return WithMessage(run, id, [](TOutboxLock& lock, std::string& error) {
        // A copy is changed and written back by Update. Attempts and LastReason are left as they
        // are, so the history of earlier tries is kept.
        TOutboxEntry entry = lock.Entry();
        const std::int64_t now = UnixNow();
        // A failed message starts its time in the outbox anew.
        if (entry.Failed) entry.QueuedAt = now;
        // Cleared after the test above, which needs the old value. Nothing is sent here: the
        // message merely becomes due, and the next flush takes it.
        entry.Failed = false;
        entry.NextTry = now;
        return lock.Update(entry, error);
    });
}

}  // namespace ravenpost
