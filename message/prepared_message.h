// A message composed, signed when it asks to be, and its envelope: what SendMessage sends,
// and what a caller keeps to send later (an outbox).
#pragma once

#include <memory>
#include <string>

#include "message/composed_message.h"
#include "message/dkim_signer.h"
#include "message/mail_message.h"
#include "smtp/smtp_send.h"

namespace ravenpost {

struct TPreparedMessage {
    TEnvelope Envelope;
    std::unique_ptr<TComposedMessage> Composed;
    std::unique_ptr<TDkimSignedSource> Signed;  // over Composed, when signatures were asked for

    // The bytes to send.
    TMessageSource& Source() { return Signed ? static_cast<TMessageSource&>(*Signed) : *Composed; }
};

// Composes message for settings (EightBitMime: whether text may go as 8bit; SmtpUtf8 is set
// here, from whether an address needs it; the date is now), then signs it with its Signatures.
// False with why (one line for a person) when it does not pass CheckMessage, a file cannot be
// opened, or signing fails. With EightBitMime off, the result suits any server.
bool PrepareMessage(TMailMessage message, TComposeSettings settings, TPreparedMessage& out,
                    std::string& why);

}  // namespace ravenpost
