/*
 * Builds a message from its parts and hands it to SendMailRaw for delivery. SendMail goes through
 * SendMailAuth, which refuses a sender, recipient or subject that would break its header line,
 * then composes the message with the current local time. A refusal comes before any connection is
 * made and shows in the return value and, when one is given, the report.
 */
#include "mail/send_mail.h"

#include "platform/local_time.h"
#include "util/mail_date.h"

namespace ravenpost {

namespace {

// A CR or LF would end the header line early and let the value add lines of its own; a NUL
// is not allowed in a header at all.
bool FitsOneHeaderLine(const std::string& value) {
    // Without the length 3 the string would stop at the NUL, and a NUL in the value would go
    // unnoticed.
    return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

bool RefuseHeaderValue(const char* step, TSendReport* report) {
    if (report != nullptr) {
        *report = TSendReport{};
        report->Step = step;
    }
    return false;
}

}  // namespace

TStringList ComposeMessage(const std::string& from, const std::string& to,
                           const std::string& subject, const TStrings& body,
                           const TDateTime& date) {
    TStringList message;
    // Five header lines and the blank line that separates them from the body.
    message.reserve(body.size() + 6);
    message.push_back("from: " + from);
    message.push_back("to: " + to);
    message.push_back("date: " + FormatMailDate(date));
    message.push_back("subject: " + subject);
    message.push_back(std::string("x-mailer: ") + kMailerBanner);
    message.emplace_back();
    message.insert(message.end(), body.begin(), body.end());
    return message;
}

bool SendMail(const std::string& from, const std::string& to, const std::string& subject,
              const std::string& host, const TStrings& body, TSendReport* report) {
    // With user and password both empty, StartSession does not try to log in.
    return SendMailAuth(from, to, subject, host, body, "", "", report);
}

bool SendMailAuth(const std::string& from, const std::string& to, const std::string& subject,
                  const std::string& host, const TStrings& body, const std::string& user,
                  const std::string& password, TSendReport* report) {
    if (!FitsOneHeaderLine(from)) return RefuseHeaderValue("sender", report);
    if (!FitsOneHeaderLine(to)) return RefuseHeaderValue("recipient", report);
    if (!FitsOneHeaderLine(subject)) return RefuseHeaderValue("subject", report);
    const TStringList message = ComposeMessage(from, to, subject, body, GetLocalTime());
    return SendMailRaw(from, to, host, message, user, password, report);
}

}  // namespace ravenpost
