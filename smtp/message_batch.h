// Several messages over one session: one connection, one TLS handshake and one login for all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "smtp/message_source.h"
#include "smtp/smtp_send.h"

namespace ravenpost {

// How one transaction of a batch ended, copied from the session before the next one starts.
struct TTransactionOutcome {
    bool Sent = false;
    // The connection is gone (lost, timed out, or closed on purpose): no more can follow.
    bool ConnectionLost = false;
    // As the session's fields after the transaction (see TSMTPSend): the step, the refused
    // recipient, the socket error, the deciding reply and the session's own words.
    std::string Step;
    std::string Recipient;
    std::int32_t SocketError = 0;
    std::int32_t ReplyCode = 0;
    std::string ReplyText;
    TReplyLines ReplyLines;
    std::int32_t StatusClass = 0;
    std::int32_t StatusSubject = 0;
    std::int32_t StatusDetail = 0;
    std::string Reason;
    std::vector<TRecipientReply> Recipients;
};

// The messages of a batch, handed out one at a time so that a caller can prepare (or lock)
// each just before it is sent and settle it at once after.
class TMessageBatch {
public:
    virtual ~TMessageBatch() = default;
    // The next message, or false when none is left. Both stay valid until Done is called.
    virtual bool Next(const TEnvelope*& envelope, TMessageSource*& message) = 0;
    // The outcome of the message Next gave last, before the next one is asked for.
    virtual void Done(const TTransactionOutcome& outcome) = 0;
};

// Sends every message of the batch over the session StartSession has started, each as a
// transaction of its own (TSessionAfter::Open): a refused message is reset and the next one
// follows. Stops after a transaction that lost the connection; the messages not asked for
// stay with the caller. Does not end the session. Returns how many were sent.
std::size_t SendBatch(TSMTPSend& smtp, TMessageBatch& batch);

// The same over a list; the outcomes in the list's order, one for each message tried (fewer
// than the list when the connection was lost).
struct TBatchMessage {
    TEnvelope Envelope;
    TMessageSource* Message = nullptr;
};
std::vector<TTransactionOutcome> SendMessages(TSMTPSend& smtp, std::vector<TBatchMessage>& messages);

}  // namespace ravenpost
