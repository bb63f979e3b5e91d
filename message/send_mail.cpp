/*
 * Builds a message from a few strings and the caller's body lines and passes it to SendMailRaw.
 * SendMail is SendMailAuth with an empty user and password. SendMailAuth checks the header values
 * first and only then composes, because ComposeMessage writes them unchecked; a direct caller of
 * ComposeMessage has to make sure they fit one line.
 */
#include "message/send_mail.h"

#include "message/composed_message.h"
#include "message/mail_address.h"
#include "platform/local_time.h"
#include "util/header_line.h"
#include "util/mail_date.h"

namespace ravenpost {

namespace {

// The domain of the sender when it can stand in a Message-ID as it is.
std::string SenderDomain(const std::string& from) {
    TMailbox mailbox;
    // CheckMailbox answers with an empty string when the address parses.
    if (!CheckMailbox(from, mailbox).empty()) return {};
    const std::string domain = AddressDomain(mailbox.Address);
    // Any other byte, as in a domain written in UTF-8, makes the domain count as missing, so the
    // caller falls back to another name.
    if (domain.empty() || domain.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                                   "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.") !=
                              std::string::npos)
        return {};
    return domain;
}

bool RefuseHeaderValue(const char* step, TSendReport* report) {
    // The report is optional; when given it is reset, so nothing from an earlier send stays beside
    // the new Step.
    if (report != nullptr) {
        *report = TSendReport{};
        report->Step = step;
    }
    return false;
}

}  // namespace

TStringList ComposeMessage(const std::string& from, const std::string& to,
                           const std::string& subject, const TStrings& body,
                           const TDateTime& date, const std::string& helloName) {
    std::string domain = SenderDomain(from);
    if (domain.empty()) domain = helloName.empty() ? "localhost" : helloName;
    TStringList message;
    // Six header lines and the empty one make the 7.
    message.reserve(body.size() + 7);
    message.push_back("from: " + from);
    message.push_back("to: " + to);
    message.push_back("date: " + FormatMailDate(date));
    message.push_back("subject: " + subject);
    message.push_back(std::string("x-mailer: ") + kMailerBanner);
    message.push_back("message-id: <" + MakeMessageId(domain) + ">");
    // This empty line ends the header block; without it the first body lines would be read as
    // header fields.
    message.emplace_back();
    message.insert(message.end(), body.begin(), body.end());
    return message;
}

bool SendMail(const std::string& from, const std::string& to, const std::string& subject,
              const std::string& host, const TStrings& body, TSendReport* report) {
    return SendMailAuth(from, to, subject, host, body, "", "", report);
}

bool SendMailAuth(const std::string& from, const std::string& to, const std::string& subject,
                  const std::string& host, const TStrings& body, const std::string& user,
                  const std::string& password, TSendReport* report) {
    if (!FitsOneHeaderLine(from)) return RefuseHeaderValue("sender", report);
    if (!FitsOneHeaderLine(to)) return RefuseHeaderValue("recipient", report);
    if (!FitsOneHeaderLine(subject)) return RefuseHeaderValue("subject", report);
    // Without a domain of the sender's, the Message-ID takes the name the session says hello
    // with.
    const std::string hello = SenderDomain(from).empty() ? TTCPBlockSocket().LocalHostName() : "";
    // An empty hello is enough when the sender has a usable domain, since ComposeMessage derives
    // that same domain again from the sender.
    const TStringList message = ComposeMessage(from, to, subject, body, GetLocalTime(), hello);
    return SendMailRaw(from, to, host, message, user, password, report);
}

}  // namespace ravenpost
