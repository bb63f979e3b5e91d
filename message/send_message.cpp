// SendMessage, apart from the checks so that a program that only composes does not pull in
// the transaction.
#include <memory>

#include "message/prepared_message.h"
#include "message/mail_address.h"
#include "message/mail_message.h"
#include "platform/local_time.h"

namespace ravenpost {

namespace {

// Whether an address of the message needs SMTPUTF8; the first such address in firstAddress
// (the sender's when it is one).
bool NeedsUtf8(const TMailMessage& message, std::string& firstAddress) {
    bool needsUtf8 = false;
    for (const auto* list : {&message.To, &message.Cc, &message.Bcc})
        for (const std::string& text : *list) {
            std::vector<TMailbox> mailboxes;
            CheckAddressList(text, mailboxes);
            for (const TMailbox& mailbox : mailboxes)
                if (NeedsSmtpUtf8(mailbox) && !needsUtf8) {
                    needsUtf8 = true;
                    firstAddress = mailbox.Address;
                }
        }
    TMailbox from;
    CheckMailbox(message.From, from);
    if (NeedsSmtpUtf8(from)) {
        needsUtf8 = true;
        firstAddress = from.Address;
    }
    return needsUtf8;
}

}  // namespace

bool SendMessage(TSMTPSend& smtp, TMailMessage message, std::string* error,
                 TSessionAfter after) {
    auto fail = [&](const char* step, const std::string& why) {
        smtp.FailedStep = step;
        smtp.FailedReason = why;
        // No reply of the server's decided this.
        smtp.ReplyCode = 0;
        smtp.ReplyText.clear();
        smtp.ReplyLines.clear();
        if (error != nullptr) *error = why;
        return false;
    };
    if (error != nullptr) error->clear();
    smtp.FailedStep.clear();
    smtp.FailedRecipient.clear();
    smtp.FailedReason.clear();
    // An address outside ASCII can travel only in a session that says SMTPUTF8. The message's
    // own checks come with composing it, once; a fault they find is named before this one.
    std::string utf8Address;
    const bool needsUtf8 = NeedsUtf8(message, utf8Address);
    if (needsUtf8 && smtp.FindCapability("SMTPUTF8").empty()) {
        if (const std::string why = CheckMessage(message); !why.empty())
            return fail("compose", why);
        return fail("sender", "the address " + utf8Address +
                                  " holds characters outside ASCII, and the server does not "
                                  "offer SMTPUTF8 to carry them");
    }

    TComposeSettings settings;
    settings.EightBitMime = !smtp.FindCapability("8BITMIME").empty();
    settings.HelloName = smtp.HeloName;
    TPreparedMessage prepared;
    std::string why;
    if (!PrepareMessage(std::move(message), settings, prepared, why)) return fail("compose", why);
    TMessageSource& source = prepared.Source();
    const bool sent = smtp.SendTransaction(prepared.Envelope, source, after);
    // A reply of the server speaks for itself; a file that changed while it was read does not.
    if (!sent && error != nullptr && !source.Error().empty()) *error = smtp.FailedReason;
    return sent;
}

bool PrepareMessage(TMailMessage message, TComposeSettings settings, TPreparedMessage& out,
                    std::string& why) {
    std::string ignored;
    const bool needsUtf8 = NeedsUtf8(message, ignored);
    TMailbox from;
    CheckMailbox(message.From, from);
    settings.SmtpUtf8 = needsUtf8;
    settings.Date = GetLocalTime();
    std::vector<TDkimSettings> signatures = std::move(message.Signatures);
    TDsnRequest dsn = std::move(message.Dsn);
    out.Composed = TComposedMessage::Compose(std::move(message), settings, why);
    if (!out.Composed) return false;

    // Signed after composing, so that what is signed is what the server's extensions let go
    // on the wire.
    if (!signatures.empty()) {
        const std::size_t at = from.Address.rfind('@');
        for (TDkimSettings& signature : signatures)
            if (signature.Domain.empty() && at != std::string::npos)
                signature.Domain = from.Address.substr(at + 1);
        out.Signed = std::make_unique<TDkimSignedSource>(*out.Composed, std::move(signatures));
        if (!out.Signed->Sign(why)) return false;
    }
    out.Envelope = TEnvelope{};
    out.Envelope.From = out.Composed->EnvelopeFrom();
    out.Envelope.Recipients = out.Composed->EnvelopeRecipients();
    out.Envelope.EightBitMime = out.Composed->EightBit();
    out.Envelope.SmtpUtf8 = needsUtf8;
    out.Envelope.Dsn = std::move(dsn);
    return true;
}

}  // namespace ravenpost
