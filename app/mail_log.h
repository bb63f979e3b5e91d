// The mail log: one line per message and outcome, in a log file (logfile = PATH in an account,
// --log FILE) and in the system's log (syslog = true), for whoever keeps an eye on what the
// program sent. A record holds no field for a password, a token or the message's text, so
// none can reach a log.
//
// A line is key=value pairs separated by blanks, in a fixed order, fields without a value
// left out:
//   time=2024-03-05T09:07:03+01:00 event=sent id=q42 account=work server=mail.example.org:587
//   tls=TLSv1.3 login=ann from=ann@example.org to=bob@example.org,carol@example.net size=1234
//   reply="250 2.0.0 Ok: queued" exit=0
// A value with a blank, '"', '\' or a control byte is quoted: '"' and '\' in it get a '\' in
// front, and every byte below 0x20 and 0x7F is written \r, \n, \t or \xNN, so that a record is
// always one line whatever a server replied. Bytes above 127 (UTF-8 addresses) stay.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ravenpost {

enum class TMailEvent {
    Sent,     // the server took the message
    Queued,   // put into the outbox to be sent later
    Retried,  // a try from the outbox failed for now; the message stays there
    Failed,   // given up for good: refused, or too long in the outbox
    Notice,   // a delivery notice about a failed message went to its sender
};

// "sent", "queued", "retried", "failed", "notice".
const char* MailEventName(TMailEvent event);

struct TMailLogRecord {
    TMailEvent Event = TMailEvent::Sent;
    std::string OutboxId;    // the message's name in the outbox; empty when it was never there
    std::string Account;     // the account's name in the configuration
    std::string Server;      // host:port
    std::string TlsVersion;  // "TLSv1.3"; empty without TLS
    std::string Login;       // the user name logged in as; empty without a login
    std::string Sender;      // the envelope sender
    std::vector<std::string> Recipients;  // the envelope recipients, written comma-separated
    std::int64_t Size = -1;               // the message's bytes; negative when unknown
    std::string Reply;                    // the server's whole last reply (JoinedReply)
    std::int32_t ExitCode = -1;           // the run's exit code; negative when the run goes on
};

// Where records go; neither set: nowhere.
struct TMailLogTarget {
    std::string File;     // a log file's path; empty for none
    bool Syslog = false;  // the system's log too
};

// The record as one line, without a line end. time leads it as time=... unless empty (the
// system's log adds its own).
std::string FormatMailLogLine(const TMailLogRecord& record, std::string_view time);

// The local time now in ISO 8601 with the zone's offset: "2024-03-05T09:07:03+01:00".
std::string LocalIsoTime();

// Appends the record to the log file (with LocalIsoTime, a whole line in one locked write)
// and sends it to the system's log (as a warning for Failed, else as information). Empty when
// every target took it; else what went wrong, for a person ("cannot write the mail log
// /var/log/x: Permission denied"). Sending goes on either way: the caller decides whether to
// say so.
std::string WriteMailLog(const TMailLogTarget& target, const TMailLogRecord& record);

}  // namespace ravenpost
