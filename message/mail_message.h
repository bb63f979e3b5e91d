// A message as a C++ caller describes it (addresses, subject, text, extra header lines,
// files to attach), checked before connecting, then composed for what the server offers and
// sent through a TSMTPSend session.
#pragma once

#include <string>
#include <vector>

#include "message/dkim_signer.h"
#include "smtp/smtp_send.h"

namespace ravenpost {

struct TMailAttachment {
    std::string Path;
    // "type/subtype"; empty: from the file name (see MediaTypeForName).
    std::string MediaType;
    // The name the receiver sees; empty: the path's last component.
    std::string FileName;
};

struct TMailMessage {
    // "ann@example.org", "Ann Example <ann@example.org>" or
    // "\"Example, Ann\" <ann@example.org>" (what ParseMailbox of message/address_list.h takes):
    // the envelope gets the bare address, the header the whole form. Addresses may hold UTF-8
    // (sent only to a server offering SMTPUTF8).
    std::string From;
    // The same forms, or address lists of them ("a@x.org, Bob <b@y.org>"). Bcc recipients
    // get the message but appear in no header. A To without entries is written
    // "undisclosed-recipients:;".
    std::vector<std::string> To, Cc, Bcc;
    std::string Subject;
    // The body: any bytes, lines ended by CR LF, LF or CR (each sent as CR LF).
    std::string Text;
    // A regular file whose content is the body, in place of Text: read once before sending
    // to choose how it travels, then again as it is sent, never held whole (unless it must be
    // quoted-printable). A file that changes meanwhile stops the message unaccepted.
    std::string TextFile;
    // "Name: value" lines added after the message's own header lines. A Message-ID given here
    // takes the place of the one the message would get.
    std::vector<std::string> ExtraHeaders;
    std::vector<TMailAttachment> Attachments;
    // DKIM signatures to add, in this order, over the message as it is sent. A settings'
    // empty Domain is the domain of From's address.
    std::vector<TDkimSettings> Signatures;
    // Delivery status notifications to ask for (see smtp/dsn.h); where the server does not
    // offer DSN the message goes without the request.
    TDsnRequest Dsn;
};

// What can be checked before connecting: every address parses, at least one recipient is
// given, the subject holds no line break, each extra header is "Name: value" with a valid
// name short enough for a line, no line break, and not one of the lines the message writes
// itself (From, To, Cc, Bcc, Date, Subject, MIME-Version, Content-*), each media type is
// "type/subtype", each value of Dsn is valid, and each attachment is a regular file that can be opened for reading.
// Empty when all is well, else one line for a person that names what is wrong (an attachment
// by its path, with the system's reason).
std::string CheckMessage(const TMailMessage& message);

// Composes the message for the session's capabilities and sends it with
// smtp.SendTransaction; call after a successful smtp.StartSession(). True when the server
// accepted it.
//
// The header block starts with from:, to:, date:, subject:, x-mailer:, then message-id:,
// cc: when there are Cc recipients, the MIME lines when the message needs them, then the
// extra headers. Plain ASCII text with lines of at most 998 octets goes as it is; other text
// is declared text/plain with charset utf-8 (or unknown-8bit when it is not valid UTF-8) and
// goes as 8bit with BODY=8BITMIME when the server offers 8BITMIME and no line passes 998
// octets, as quoted-printable otherwise. Header values outside ASCII become encoded words.
// Attachments make it multipart/mixed, each file streamed from disk through Base64.
//
// Failures found before MAIL leave smtp.FailedStep at:
//   "compose"  the message does not pass CheckMessage, or an attachment could not be opened;
//   "sender"   an address needs SMTPUTF8 and the server does not offer it.
// With Signatures, the composed message is read once to sign it and again to send it, the
// DKIM-Signature fields in front; a failure to sign leaves FailedStep at "compose".
// When an attachment changes (in size, or, for a signed message, in content) while it is
// sent, the transaction is ended without the server accepting the message. In these cases smtp.FailedReason and error (when given) get
// one line for a person; for refusals by the server error is left empty and the session's
// fields (FailedStep, FailedRecipient, the reply) tell the rest.
// after says whether the session stays open for more (the caller ends it with EndSession)
// or QUIT follows at once, with the message's last bytes where the server pipelines.
// The message is taken by value: moved in, its text is sent without being copied.
bool SendMessage(TSMTPSend& smtp, TMailMessage message, std::string* error = nullptr,
                 TSessionAfter after = TSessionAfter::Open);

}  // namespace ravenpost
