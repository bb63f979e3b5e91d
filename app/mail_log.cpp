/*
 * Turns a mail record into one line of key=value text and delivers it to a log file, the system's
 * log, both or neither. WriteMailLog formats the record separately for each target through
 * FormatMailLogLine, which hands its fields to Add, and Add has Value quote what needs it. The
 * order of the Add calls is the order of the fields in the line.
 */
#include "app/mail_log.h"

#include <cstdio>

#include "platform/local_time.h"
#include "platform/log_file.h"
#include "util/mail_date.h"

namespace ravenpost {

namespace {

// A value as it stands after "key=": bare when nothing in it could end or confuse the field,
// else quoted with '"' and '\' escaped and control bytes written as escapes.
std::string Value(std::string_view value) {
    bool bare = true;
    for (const char c : value) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
        // byte without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f || c == '"' || c == '\\') bare = false;
    }
    if (bare) return std::string(value);
    std::string out = "\"";
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    char hex[8];
                    // Always two digits, so the escape's end is clear: byte 0x1b becomes the four
                    // characters \x1b.
                    std::snprintf(hex, sizeof hex, "\\x%02x", byte);
                    out += hex;
                } else {
                    // A blank also arrives here and is kept as it is; the surrounding quotes are
                    // enough to protect it.
                    out += c;
                }
        }
    }
    return out + "\"";
}

void Add(std::string& line, std::string_view key, std::string_view value) {
    // Callers pass fields unconditionally and rely on this to leave out the empty ones.
    if (value.empty()) return;
    if (!line.empty()) line += ' ';
    line += key;
    line += '=';
    line += Value(value);
}

}  // namespace

const char* MailEventName(TMailEvent event) {
    switch (event) {
        case TMailEvent::Sent:
            return "sent";
        case TMailEvent::Queued:
            return "queued";
        case TMailEvent::Retried:
            return "retried";
        case TMailEvent::Failed:
            return "failed";
        case TMailEvent::Notice:
            return "notice";
    }
    // Reached only by a value outside the enumerators; with no default label, compilers can warn
    // when a new one lacks its case.
    return "unknown";
}

std::string FormatMailLogLine(const TMailLogRecord& record, std::string_view time) {
    std::string line;
    Add(line, "time", time);
    Add(line, "event", MailEventName(record.Event));
    Add(line, "id", record.OutboxId);
    Add(line, "account", record.Account);
    Add(line, "server", record.Server);
    Add(line, "tls", record.TlsVersion);
    Add(line, "login", record.Login);
    Add(line, "from", record.Sender);
    std::string recipients;
    for (const std::string& recipient : record.Recipients) {
        // Skipping empty entries avoids stray commas; if nothing remains, the "to" field is left
        // out. A comma does not trigger quoting, so plain addresses stay bare.
        if (recipient.empty()) continue;
        if (!recipients.empty()) recipients += ',';
        recipients += recipient;
    }
    Add(line, "to", recipients);
    // Zero is a known size and is written as size=0; only a negative one is left out. The exit
    // code below follows the same rule, so success shows as exit=0.
    if (record.Size >= 0) Add(line, "size", std::to_string(record.Size));
    Add(line, "reply", record.Reply);
    if (record.ExitCode >= 0) Add(line, "exit", std::to_string(record.ExitCode));
    return line;
}

std::string LocalIsoTime() {
    const TDateTime now = GetLocalTime();
    const std::string zone = ZoneOffsetText();  // "+0100"
    char text[64];
    // The offset comes without a colon, so it is cut after three characters: "+0100" becomes "+01"
    // and "00", printed as "+01:00".
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%s:%s", now.Year, now.Month,
                  now.Day, now.Hour, now.Minute, now.Second, zone.substr(0, 3).c_str(),
                  zone.substr(3).c_str());
    return text;
}

std::string WriteMailLog(const TMailLogTarget& target, const TMailLogRecord& record) {
    std::string error;
    if (!target.File.empty()) {
        const std::string why =
            AppendToLogFile(target.File, FormatMailLogLine(record, LocalIsoTime()) + "\n");
        if (!why.empty()) error = "cannot write the mail log " + target.File + ": " + why;
    }
    // This runs even when the file could not be written. The empty time drops that field, so the
    // line starts with event=.
    if (target.Syslog)
        WriteSystemLog(
            record.Event == TMailEvent::Failed ? TSystemLogLevel::Warning : TSystemLogLevel::Info,
            FormatMailLogLine(record, {}));
    return error;
}

}  // namespace ravenpost
