// SendMessage, apart from the checks so that a program that only composes does not pull in
// the transaction.
#include <memory>

#include "message/composed_message.h"
#include "message/mail_address.h"
#include "message/mail_message.h"
#include "platform/local_time.h"

namespace ravenpost {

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
    bool needsUtf8 = false;
    std::string utf8Address;
    for (const auto* list : {&message.To, &message.Cc, &message.Bcc})
        for (const std::string& text : *list) {
            std::vector<TMailbox> mailboxes;
            CheckAddressList(text, mailboxes);
            for (const TMailbox& mailbox : mailboxes)
                if (NeedsSmtpUtf8(mailbox) && !needsUtf8) {
                    needsUtf8 = true;
                    utf8Address = mailbox.Address;
                }
        }
    TMailbox from;
    CheckMailbox(message.From, from);
    if (NeedsSmtpUtf8(from)) {
        needsUtf8 = true;
        utf8Address = from.Address;
    }
    if (needsUtf8 && smtp.FindCapability("SMTPUTF8").empty()) {
        if (const std::string why = CheckMessage(message); !why.empty())
            return fail("compose", why);
        return fail("sender", "the address " + utf8Address +
                                  " holds characters outside ASCII, and the server does not "
                                  "offer SMTPUTF8 to carry them");
    }

    TComposeSettings settings;
    settings.EightBitMime = !smtp.FindCapability("8BITMIME").empty();
    settings.SmtpUtf8 = needsUtf8;
    settings.HelloName = smtp.HeloName;
    settings.Date = GetLocalTime();
    std::vector<TDkimSettings> signatures = std::move(message.Signatures);
    TDsnRequest dsn = std::move(message.Dsn);
    std::string why;
    const std::unique_ptr<TComposedMessage> composed =
        TComposedMessage::Compose(std::move(message), settings, why);
    if (!composed) return fail("compose", why);

    // Signed after composing, so that what is signed is what the server's extensions let go
    // on the wire.
    TMessageSource* source = composed.get();
    std::unique_ptr<TDkimSignedSource> signedSource;
    if (!signatures.empty()) {
        const std::size_t at = from.Address.rfind('@');
        for (TDkimSettings& signature : signatures)
            if (signature.Domain.empty() && at != std::string::npos)
                signature.Domain = from.Address.substr(at + 1);
        signedSource = std::make_unique<TDkimSignedSource>(*composed, std::move(signatures));
        if (!signedSource->Sign(why)) return fail("compose", why);
        source = signedSource.get();
    }

    TEnvelope envelope;
    envelope.From = composed->EnvelopeFrom();
    envelope.Recipients = composed->EnvelopeRecipients();
    envelope.EightBitMime = composed->EightBit();
    envelope.SmtpUtf8 = needsUtf8;
    envelope.Dsn = std::move(dsn);
    const bool sent = smtp.SendTransaction(envelope, *source, after);
    // A reply of the server speaks for itself; a file that changed while it was read does not.
    if (!sent && error != nullptr && !source->Error().empty()) *error = smtp.FailedReason;
    return sent;
}

}  // namespace ravenpost
