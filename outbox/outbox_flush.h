// Sending what waits in the outbox: the messages of one account over one session, each
// settled as soon as the server has answered it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "outbox/outbox.h"
#include "smtp/message_batch.h"
#include "smtp/smtp_send.h"

namespace ravenpost {

// What became of one message.
enum class TFlushEvent {
    Sent,      // accepted for every recipient: removed
    Deferred,  // a reason that may pass: kept, with its next try (some recipients may be done)
    Failed,    // refused for good, or out of time: moved to failed/
    Notice,    // a delivery notice to the sender was put in the outbox
};

struct TFlushReport {
    TFlushEvent Event = TFlushEvent::Sent;
    TOutboxEntry Entry;           // as it is now (after a Deferred: the new next try)
    std::string Server;           // "host:port" of the session
    std::string TlsVersion;       // of the session ("TLSv1.3"); empty without TLS
    std::string Login;            // the user name the session logged in as
    std::int32_t ReplyCode = 0;   // the server's deciding reply, 0 when none
    std::string Reply;            // all of it (JoinedReply), or the session's own words
    std::vector<std::string> Delivered;  // the recipients the server accepted this time
};

struct TFlushSettings {
    std::int64_t Now = 0;                       // seconds since 1970, UTC
    std::int64_t LifetimeSeconds = 5 * 86400;   // after this a message gives up
    // This machine's name, for the notices' Reporting-MTA, and the domain of their From:.
    std::string ReportingMta;
    std::string NoticeDomain;
    // Told of every settled message; also a problem with the outbox itself (Event Deferred,
    // empty Entry.Id, Reply saying what): a notice that could not be kept, or a message whose
    // outcome could not be written (after the report of that message).
    std::function<void(const TFlushReport&)> Report;
};

// Sends ids (messages of one account, in order) over smtp, which StartSession has started.
// Each is locked first (one locked elsewhere is left to its sender), checked to be still
// waiting and due, sent with DeliverToAccepted, then removed, kept with a later try, or moved
// to failed/ with a notice to its sender (never for a notice or an empty sender). The removals
// of sent messages reach the disk together, at least once a second and before it returns.
// Stops when the connection is lost; the messages not tried stay as they were. Returns how many
// were sent.
std::size_t FlushOverSession(TOutbox& outbox, const std::vector<std::string>& ids,
                             TSMTPSend& smtp, const TFlushSettings& settings);

// Records a failed try for each of ids without a session (the connect, TLS or login failed,
// or the account cannot be used): each is kept with its next try and reason, or gives up when
// out of time.
void DeferWithoutSession(TOutbox& outbox, const std::vector<std::string>& ids,
                         const std::string& reason, const TFlushSettings& settings);

// Whether a transaction's outcome is a reason that may pass by itself: no reply (a connection
// lost or timed out, or closed after a reply with two codes or more replies than commands) or
// a 4xx reply.
bool IsTemporary(const TTransactionOutcome& outcome);

}  // namespace ravenpost
