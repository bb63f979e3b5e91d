#include "outbox/outbox_flush.h"

#include <algorithm>
#include <chrono>

#include "message/delivery_notice.h"
#include "message/dkim_signer.h"
#include "net/block_socket.h"
#include "platform/local_time.h"
#include "message/submitted_message.h"
#include "smtp/message_sources.h"
#include "util/mail_date.h"

namespace ravenpost {

namespace {

// A notice quotes the header only; a header larger than this is cut.
constexpr std::size_t kMaxQuotedHeader = 256 * 1024;
// The removals of sent messages reach the disk together at least this often: a flush of the
// folder per message would cost more than sending it, and a crash before the flush only
// brings back messages to be sent again.
constexpr std::chrono::seconds kRemovalSyncInterval{1};

std::string ServerOf(const TSMTPSend& smtp) { return smtp.TargetHost + ":" + smtp.TargetPort; }

// Why a transaction failed, in one line: the server's reply, else the session's own words.
std::string ReasonOf(const TTransactionOutcome& o) {
    if (o.ReplyCode != 0) return JoinedReply(o.ReplyLines);
    if (!o.Reason.empty()) return o.Reason;
    if (o.SocketError != 0) return TBlockSocket::GetErrorDesc(o.SocketError);
    return "the server gave no reply";
}

std::string StatusOf(std::int32_t code, std::int32_t cls, std::int32_t subject,
                     std::int32_t detail, const char* fallback) {
    if (cls == 4 || cls == 5)
        return std::to_string(cls) + "." + std::to_string(subject) + "." + std::to_string(detail);
    if (code >= 500) return "5.0.0";
    if (code >= 400) return "4.0.0";
    return fallback;
}

std::string ReadHeader(TMessageSource& message) {
    std::string text;
    if (!message.Rewind()) return text;
    while (text.size() < kMaxQuotedHeader && text.find("\r\n\r\n") == std::string::npos)
        if (message.Read(text, 65536) == 0) break;
    return std::string(HeaderBlockOf(text.substr(0, std::min(text.size(), kMaxQuotedHeader))));
}

class TSettler {
public:
    TSettler(TOutbox& outbox, const TFlushSettings& settings, std::string server,
             std::string tlsVersion = {}, std::string login = {})
        : outbox_(outbox), settings_(settings), server_(std::move(server)),
          tlsVersion_(std::move(tlsVersion)), login_(std::move(login)) {}

    // The notices put in the outbox while settling, to be sent over the same session.
    std::vector<std::string> NewNotices;

    void Settle(TOutboxLock& lock, const TTransactionOutcome& o) {
        TOutboxEntry entry = lock.Entry();
        TFlushReport report;
        report.Server = server_;
        report.ReplyCode = o.ReplyCode;
        report.Reply = ReasonOf(o);
        // Every recipient answered: each is settled by its own answer, also when none was
        // accepted (a refusal for good is not retried with one that may pass).
        const bool eachAnswered = o.Step == "recipient" &&
                                  o.Recipients.size() == entry.Envelope.Recipients.size();
        if (o.Sent || eachAnswered) {
            std::vector<TRecipientFailure> refused;
            std::vector<std::string> later;
            for (const TRecipientReply& r : o.Recipients) {
                if (r.Code == 250) {
                    report.Delivered.push_back(r.Recipient);
                } else if (r.Code >= 500) {
                    refused.push_back(FailureOf(r.Recipient, r.Code, JoinedReply(r.Lines),
                                                r.StatusClass, r.StatusSubject, r.StatusDetail));
                } else {
                    later.push_back(r.Recipient);
                }
            }
            if (o.Sent && o.Recipients.empty()) report.Delivered = entry.Envelope.Recipients;
            // What is left to tell is why the others did not get it.
            std::string refusals;
            for (const TRecipientReply& r : o.Recipients)
                if (r.Code != 250)
                    refusals += (refusals.empty() ? "" : "; ") + r.Recipient + ": " +
                                JoinedReply(r.Lines);
            if (!refusals.empty()) {
                report.ReplyCode = 0;
                report.Reply = refusals;
                entry.LastReason = refusals;
            }
            if (refused.empty() && later.empty()) {
                std::string error;
                report.Event = TFlushEvent::Sent;
                report.Entry = entry;
                const bool removed = lock.RemoveUnsynced(error);
                if (removed) {
                    ++unsynced_;
                    if (std::chrono::steady_clock::now() - lastSync_ >= kRemovalSyncInterval)
                        SyncRemovals();
                } else {
                    report.Reply += "; " + error;
                }
                Tell(report);
                if (!removed) Trouble(entry.Id, "was sent but stays in the outbox", error);
                return;
            }
            if (!later.empty() && !Expired(entry)) {
                // The refused ones get their notice now; the others wait.
                if (!refused.empty()) Notify(lock, entry, refused, report);
                entry.Envelope.Recipients = later;
                Defer(lock, entry, report);
                return;
            }
            for (const std::string& r : later)
                refused.push_back(FailureOf(r, 0, "", 4, 4, 7));
            std::vector<std::string> left;
            for (const TRecipientFailure& f : refused) left.push_back(f.Recipient);
            entry.Envelope.Recipients = left;
            Fail(lock, entry, refused, report);
            return;
        }
        if (IsTemporary(o) && !Expired(entry)) {
            entry.LastReason = report.Reply;
            Defer(lock, entry, report);
            return;
        }
        // Refused for good, or out of time: every recipient not accepted is named.
        std::vector<TRecipientFailure> refused;
        const bool expired = IsTemporary(o);
        for (const std::string& to : entry.Envelope.Recipients) {
            const auto answer =
                std::find_if(o.Recipients.begin(), o.Recipients.end(),
                             [&](const TRecipientReply& r) { return r.Recipient == to; });
            // A recipient's own refusal names it; after a refused MAIL the RCPT replies only
            // echo that refusal.
            if (o.Step == "recipient" && answer != o.Recipients.end() && answer->Code >= 500)
                refused.push_back(FailureOf(to, answer->Code, JoinedReply(answer->Lines),
                                            answer->StatusClass, answer->StatusSubject,
                                            answer->StatusDetail));
            else if (expired)
                refused.push_back(FailureOf(to, o.ReplyCode, o.ReplyCode != 0 ? report.Reply : "",
                                            4, 4, 7));
            else
                refused.push_back(FailureOf(to, o.ReplyCode, report.Reply, o.StatusClass,
                                            o.StatusSubject, o.StatusDetail));
        }
        entry.LastReason = report.Reply;
        Fail(lock, entry, refused, report);
    }

    // A try that got no session: kept for later, or given up when out of time.
    void SettleWithoutSession(TOutboxLock& lock, const std::string& reason) {
        TOutboxEntry entry = lock.Entry();
        TFlushReport report;
        report.Server = server_;
        report.Reply = reason;
        entry.LastReason = reason;
        if (!Expired(entry)) {
            Defer(lock, entry, report);
            return;
        }
        std::vector<TRecipientFailure> refused;
        for (const std::string& to : entry.Envelope.Recipients)
            refused.push_back(FailureOf(to, 0, "", 4, 4, 7));
        Fail(lock, entry, refused, report);
    }

    // Makes the removals since the last call durable; a failure is told as a problem of the
    // outbox.
    void SyncRemovals() {
        lastSync_ = std::chrono::steady_clock::now();
        if (unsynced_ == 0) return;
        unsynced_ = 0;
        std::string error;
        if (outbox_.SyncFolder(error)) return;
        TFlushReport report;
        report.Event = TFlushEvent::Deferred;
        report.Server = server_;
        report.Reply = error + "; messages sent just now may be sent again after a crash";
        Tell(report);
    }

private:
    bool Expired(const TOutboxEntry& entry) const {
        return settings_.Now - entry.QueuedAt >= settings_.LifetimeSeconds;
    }

    TRecipientFailure FailureOf(const std::string& to, std::int32_t code, const std::string& text,
                                std::int32_t cls, std::int32_t subject, std::int32_t detail) const {
        TRecipientFailure f;
        f.Recipient = to;
        f.ReplyCode = code;
        f.ReplyText = text;
        f.Status = StatusOf(code, cls, subject, detail, "5.0.0");
        const std::size_t colon = server_.rfind(':');
        f.RemoteMta = code != 0 ? server_.substr(0, colon) : "";
        return f;
    }

    void Tell(TFlushReport& report) {
        report.TlsVersion = tlsVersion_;
        report.Login = login_;
        if (settings_.Report) settings_.Report(report);
    }

    void Defer(TOutboxLock& lock, TOutboxEntry& entry, TFlushReport& report) {
        ++entry.Attempts;
        entry.NextTry = settings_.Now + RetryDelaySeconds(entry.Attempts);
        std::string error;
        const bool updated = lock.Update(entry, error);
        if (!updated) report.Reply += "; " + error;
        report.Event = TFlushEvent::Deferred;
        report.Entry = entry;
        Tell(report);
        if (!updated) Trouble(entry.Id, "waits, but its failed try could not be recorded", error);
    }

    void Fail(TOutboxLock& lock, TOutboxEntry& entry, const std::vector<TRecipientFailure>& refused,
              TFlushReport& report) {
        // The notice first: a crash in between may send it twice, but never loses it.
        Notify(lock, entry, refused, report);
        ++entry.Attempts;
        entry.Failed = true;
        std::string error;
        const bool updated = lock.Update(entry, error);
        if (!updated) report.Reply += "; " + error;
        report.Event = TFlushEvent::Failed;
        report.Entry = entry;
        Tell(report);
        if (!updated) Trouble(entry.Id, "could not be moved to failed/", error);
    }

    // The outbox could not be changed to say what became of a message: told as a problem of
    // the outbox, which a run reports whether verbose or not.
    void Trouble(const std::string& id, const std::string& what, const std::string& error) {
        TFlushReport report;
        report.Event = TFlushEvent::Deferred;
        report.Server = server_;
        report.Reply = id + " " + what + ": " + error;
        Tell(report);
    }

    void Notify(TOutboxLock& lock, const TOutboxEntry& entry,
                const std::vector<TRecipientFailure>& refused, const TFlushReport& cause) {
        // No notice about a notice, and none for a message that asked for none.
        if (entry.IsNotice || entry.Envelope.From.empty()) return;
        const std::string header = ReadHeader(lock.Message());
        if (IsDeliveryNotice(header)) return;
        const std::string& notify = entry.Envelope.Dsn.Notify;
        if (!notify.empty() && notify.find("FAILURE") == std::string::npos &&
            notify.find("failure") == std::string::npos)
            return;
        TDeliveryNotice notice;
        notice.ReportingMta = settings_.ReportingMta;
        notice.From = "MAILER-DAEMON@" + settings_.NoticeDomain;
        notice.To = entry.Envelope.From;
        notice.EnvelopeId = entry.Envelope.Dsn.EnvelopeId;
        notice.ArrivalDate = FormatMailDate(LocalTimeAt(static_cast<std::time_t>(entry.QueuedAt)));
        notice.Reason = Expired(entry) && cause.ReplyCode < 500
                            ? "The message could not be delivered within " +
                                  std::to_string(settings_.LifetimeSeconds / 86400) +
                                  " days; Ravenpost gave up."
                            : "The server refused the message for the recipients below.";
        notice.Recipients = refused;
        const std::string text = ComposeDeliveryNotice(
            notice, header, FormatMailDate(GetLocalTime()), NewMessageId(settings_.NoticeDomain));
        TOutboxEntry n;
        n.ConfigFile = entry.ConfigFile;
        n.Account = entry.Account;
        n.Envelope.Recipients = {entry.Envelope.From};
        n.IsNotice = true;
        n.QueuedAt = settings_.Now;
        n.NextTry = settings_.Now;
        TTextSource source(text);
        std::string error;
        TFlushReport report;
        report.Server = server_;
        if (!outbox_.Add(n, source, error)) {
            report.Event = TFlushEvent::Deferred;
            report.Reply = "the delivery notice for " + entry.Id + " could not be kept: " + error;
            Tell(report);
            return;
        }
        NewNotices.push_back(n.Id);
        report.Event = TFlushEvent::Notice;
        report.Entry = n;
        report.Reply = "about " + entry.Id;
        Tell(report);
    }

    TOutbox& outbox_;
    const TFlushSettings& settings_;
    std::string server_;
    std::string tlsVersion_;
    std::string login_;
    std::size_t unsynced_ = 0;  // sent messages removed since the folder was last flushed
    std::chrono::steady_clock::time_point lastSync_ = std::chrono::steady_clock::now();
};

// Hands the locked messages to the session one at a time, and settles each at once.
class TOutboxBatch : public TMessageBatch {
public:
    TOutboxBatch(TOutbox& outbox, std::vector<std::string> ids, TSMTPSend& smtp,
                 const TFlushSettings& settings, TSettler& settler)
        : outbox_(outbox), ids_(std::move(ids)), smtp_(smtp), settings_(settings),
          settler_(settler) {}

    bool Next(const TEnvelope*& envelope, TMessageSource*& message) override {
        for (;;) {
            // The notices of this session's failures go over it too.
            for (std::string& id : settler_.NewNotices) ids_.push_back(std::move(id));
            settler_.NewNotices.clear();
            if (next_ >= ids_.size()) return false;
            std::string error;
            lock_ = outbox_.Lock(ids_[next_++], false, error);
            if (!lock_) continue;  // sent by another run meanwhile, or being sent
            const TOutboxEntry& entry = lock_->Entry();
            // Another run may have tried it since it was listed.
            if (entry.Failed || entry.NextTry > settings_.Now) {
                lock_.reset();
                continue;
            }
            envelope_ = entry.Envelope;
            envelope_.DeliverToAccepted = true;
            if (entry.Utf8Header && !smtp_.FindCapability("SMTPUTF8").empty())
                envelope_.SmtpUtf8 = true;
            if (!lock_->Message().Rewind()) {
                lock_.reset();
                continue;
            }
            envelope = &envelope_;
            message = &lock_->Message();
            return true;
        }
    }

    void Done(const TTransactionOutcome& outcome) override {
        settler_.Settle(*lock_, outcome);
        lock_.reset();
    }

private:
    TOutbox& outbox_;
    std::vector<std::string> ids_;
    std::size_t next_ = 0;
    TSMTPSend& smtp_;
    const TFlushSettings& settings_;
    TSettler& settler_;
    std::unique_ptr<TOutboxLock> lock_;
    TEnvelope envelope_;
};

}  // namespace

bool IsTemporary(const TTransactionOutcome& o) {
    if (o.ReplyCode >= 400 && o.ReplyCode < 500) return true;
    if (o.ReplyCode >= 500) return false;
    // No reply: a lost connection may pass; a refusal made before sending (no 8BITMIME, a
    // value that cannot go) will not.
    return o.ConnectionLost;
}

std::size_t FlushOverSession(TOutbox& outbox, const std::vector<std::string>& ids,
                             TSMTPSend& smtp, const TFlushSettings& settings) {
    TSettler settler(outbox, settings, ServerOf(smtp),
                     smtp.Sock.Tls() != nullptr ? smtp.Sock.Tls()->Version() : "",
                     smtp.Authenticated ? smtp.User : "");
    TOutboxBatch batch(outbox, ids, smtp, settings, settler);
    const std::size_t sent = SendBatch(smtp, batch);
    settler.SyncRemovals();
    return sent;
}

void DeferWithoutSession(TOutbox& outbox, const std::vector<std::string>& ids,
                         const std::string& reason, const TFlushSettings& settings) {
    TSettler settler(outbox, settings, "");
    for (const std::string& id : ids) {
        std::string error;
        std::unique_ptr<TOutboxLock> lock = outbox.Lock(id, false, error);
        if (!lock || lock->Entry().Failed || lock->Entry().NextTry > settings.Now) continue;
        settler.SettleWithoutSession(*lock, reason);
    }
}

}  // namespace ravenpost
