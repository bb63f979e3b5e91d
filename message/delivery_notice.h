// The notice that tells a sender that a message could not be delivered: a multipart/report
// (RFC 6522) of report-type delivery-status (RFC 3464) with a part for the person, the
// machine-readable status of each failed recipient (status codes of RFC 3463), and the
// original message's header block (text/rfc822-headers), marked Auto-Submitted: auto-replied
// (RFC 3834) so that nobody answers it with another notice.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ravenpost {

// One recipient the message did not reach.
struct TRecipientFailure {
    // The envelope address (RCPT TO).
    std::string Recipient;
    // The ORCPT given for it, "rfc822;ann@example.org" or the bare address; empty when none.
    std::string OriginalRecipient;
    // "5.1.1", "4.4.7". Empty: DeliveryStatusOf(ReplyCode, ReplyText).
    std::string Status;
    // The server's reply code; 0 when no server replied (the message expired after failed
    // connections).
    std::int32_t ReplyCode = 0;
    // The server's reply as read, line(s) with their codes ("550 5.1.1 no such user").
    std::string ReplyText;
    // The server that refused, "mail.example.org"; empty when none was reached.
    std::string RemoteMta;
};

struct TDeliveryNotice {
    // This machine's name (Reporting-MTA: dns; NAME); "localhost" when empty.
    std::string ReportingMta;
    // The notice's From address (MAILER-DAEMON@example.org).
    std::string From;
    // The original message's envelope sender, to whom the notice goes.
    std::string To;
    // The original ENVID (Original-Envelope-Id); empty when it had none.
    std::string EnvelopeId;
    // When the message was accepted, as an RFC 5322 date; empty leaves Arrival-Date out.
    std::string ArrivalDate;
    // One or two sentences for the person ("The server refused the message.").
    std::string Reason;
    std::vector<TRecipientFailure> Recipients;
};

// The RFC 3463 status for a reply: the enhanced status at the start of its first line
// ("550 5.1.1 ..." or "5.1.1 ...") when it has one of the reply code's class, else X.0.0 of
// the code's class (5xx: "5.0.0", 4xx: "4.0.0"); "5.0.0" for any other code.
std::string DeliveryStatusOf(std::int32_t replyCode, std::string_view replyText);

// Whether text is a status code "class.subject.detail": class 2, 4 or 5, subject and detail
// one to three digits.
bool IsDeliveryStatus(std::string_view text);

// The whole notice, header block and multipart/report body, every line ending in CR LF and
// none longer than 998 octets, all 7-bit. date is its Date value (FormatMailDate) and
// messageId its Message-ID (NewMessageId; angle brackets are added when missing).
// originalHeader is the failed message's header block (a whole message is cut at the end of
// its header, so no message text goes back); any line ends. What came from a server or from
// the original message is made safe where it goes: a reply's line breaks become blanks, its
// other control bytes and bytes above 127 become "?", long runs are cut to fit a line; an
// original header that is not plain 7-bit text of short lines goes quoted-printable.
std::string ComposeDeliveryNotice(const TDeliveryNotice& notice, std::string_view originalHeader,
                                  const std::string& date, const std::string& messageId);

// Whether the header block is that of a delivery notice or another automatic message, about
// which no notice is ever sent: Content-Type multipart/report with report-type
// delivery-status, or an Auto-Submitted field of any value other than "no" (ASCII case and
// comments ignored).
bool IsDeliveryNotice(std::string_view header);

}  // namespace ravenpost
