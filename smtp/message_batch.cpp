/*
 * Sends messages one after another over a session that is already started and reports how each
 * ended. In each turn the loop takes a message, runs its transaction, copies the result fields out
 * of the session and gives the copy to the batch, all before it asks for another. The list form
 * wraps a vector as such a batch and collects the copies.
 */
#include "smtp/message_batch.h"

#include "platform/socket_api.h"

namespace ravenpost {

namespace {

TTransactionOutcome OutcomeOf(const TSMTPSend& smtp, bool sent) {
    TTransactionOutcome o;
    o.Sent = sent;
    o.ConnectionLost = smtp.Sock.Handle == INVALID_SOCKET;
    o.Step = smtp.FailedStep;
    o.Recipient = smtp.FailedRecipient;
    // After a success on a connection still open the error is given as 0, whatever LastErrorCode
    // holds.
    o.SocketError = o.ConnectionLost || !sent ? smtp.Sock.LastErrorCode : 0;
    o.ReplyCode = smtp.ReplyCode;
    o.ReplyText = smtp.ReplyText;
    o.ReplyLines = smtp.ReplyLines;
    o.StatusClass = smtp.StatusClass;
    o.StatusSubject = smtp.StatusSubject;
    o.StatusDetail = smtp.StatusDetail;
    o.Reason = smtp.FailedReason;
    o.Recipients = smtp.RecipientReplies;
    return o;
}

class TListBatch : public TMessageBatch {
public:
    explicit TListBatch(std::vector<TBatchMessage>& messages) : messages_(messages) {}
    bool Next(const TEnvelope*& envelope, TMessageSource*& message) override {
        if (next_ >= messages_.size()) return false;
        envelope = &messages_[next_].Envelope;
        message = messages_[next_].Message;
        ++next_;
        return true;
    }
    void Done(const TTransactionOutcome& outcome) override { outcomes.push_back(outcome); }
    std::vector<TTransactionOutcome> outcomes;

private:
    std::vector<TBatchMessage>& messages_;
    std::size_t next_ = 0;
};

}  // namespace

std::size_t SendBatch(TSMTPSend& smtp, TMessageBatch& batch) {
    std::size_t sent = 0;
    const TEnvelope* envelope = nullptr;
    TMessageSource* message = nullptr;
    // The socket is tested first, so no message is taken from the batch once the handle is gone.
    while (smtp.Sock.Handle != INVALID_SOCKET && batch.Next(envelope, message)) {
        // A failed transaction resets itself (RSET) where the server kept one open, so the
        // next MAIL starts clean.
        const bool ok = smtp.SendTransaction(*envelope, *message, TSessionAfter::Open);
        if (ok) ++sent;
        batch.Done(OutcomeOf(smtp, ok));
    }
    return sent;
}

std::vector<TTransactionOutcome> SendMessages(TSMTPSend& smtp, std::vector<TBatchMessage>& messages) {
    TListBatch batch(messages);
    SendBatch(smtp, batch);
    // A plain return would copy this member of a local object; std::move hands its storage over.
    return std::move(batch.outcomes);
}

}  // namespace ravenpost
