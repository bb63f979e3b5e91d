// The one-call submission functions: a short header block in front of the caller's lines,
// then one SMTP transaction through SendMailRaw.
#pragma once

#include <string>

#include "smtp/smtp_send.h"
#include "platform/date_time.h"
#include "platform/string_list.h"
#include "ravenpost/version.h"

namespace ravenpost {

// The x-mailer banner.
inline constexpr char kMailerBanner[] = "Ravenpost " RAVENPOST_VERSION;

// The message as it is handed to the server: "from: ", "to: ", "date: " (FormatMailDate of
// date), "subject: ", "x-mailer: " lines with the values as they are, a "message-id: " line
// with a new unique <id@domain> (the domain of the sender's address, else helloName, else
// "localhost"), an empty line, then a copy of the body lines.
TStringList ComposeMessage(const std::string& from, const std::string& to,
                           const std::string& subject, const TStrings& body,
                           const TDateTime& date, const std::string& helloName = {});

// SendMailAuth without a user name or password, so no login is tried.
bool SendMail(const std::string& from, const std::string& to, const std::string& subject,
              const std::string& host, const TStrings& body, TSendReport* report = nullptr);

// Composes the message with the local time now and sends it with SendMailRaw (host may be
// "host:port"). True only when the server accepted it. A sender, recipient or subject that
// holds CR, LF or NUL would add header lines: then nothing is sent, no connection is made,
// the result is false and report's Step is "sender", "recipient" or "subject". The body list
// is only read.
bool SendMailAuth(const std::string& from, const std::string& to, const std::string& subject,
                  const std::string& host, const TStrings& body, const std::string& user,
                  const std::string& password, TSendReport* report = nullptr);

}  // namespace ravenpost
