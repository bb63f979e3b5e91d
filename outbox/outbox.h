// The outbox: messages kept on disk until a server accepts them.
//
// One file per message in the outbox folder, named by its id: a few header lines (the account,
// the envelope, the attempts, the next try, the last reason), a blank line, then the message
// bytes exactly as they go on the wire (every line ended by CR LF, not dot-stuffed). A new
// file is written under tmp/, flushed to disk, renamed into place and the folder flushed, so
// after a crash a message is either wholly in the outbox or was never accepted. A message that
// failed for good moves to failed/. Files and folders are readable by their owner only.
//
// A message is locked (flock) while it is sent, so that two senders never send it twice; a
// lock ends with its TOutboxLock, or with the process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "smtp/message_source.h"
#include "smtp/smtp_send.h"

namespace ravenpost {

struct TOutboxEntry {
    std::string Id;  // the file's name; set by TOutbox::Add
    // Where the message is sent from: the configuration file ("" for the usual places) and
    // the account in it.
    std::string ConfigFile;
    std::string Account;
    // Envelope.From empty is the null sender "<>". EightBitMime and SmtpUtf8 say what the
    // message needs of the server (refused without them); Utf8Header that SMTPUTF8 is
    // declared where the server offers it.
    TEnvelope Envelope;
    bool Utf8Header = false;
    bool IsNotice = false;      // a delivery notice: never gets a notice of its own
    std::int64_t QueuedAt = 0;  // seconds since 1970, UTC
    std::int32_t Attempts = 0;  // tries so far
    std::int64_t NextTry = 0;   // seconds since 1970, UTC; due when at or before now
    std::string LastReason;     // why the last try failed, one line; empty before any
    std::int64_t Size = 0;      // of the message bytes; set by Add and by reading
    bool Failed = false;        // in failed/
};

// Seconds to wait after the given number of failed tries: 60, doubling, at most 3600.
std::int64_t RetryDelaySeconds(std::int32_t attempts);

class TOutboxLock;

class TOutbox {
public:
    explicit TOutbox(std::string folder);
    const std::string& Folder() const { return folder_; }

    // Creates the folder with tmp/ and failed/ (owner only) where missing. False with error,
    // a line for a person naming the folder.
    bool Open(std::string& error);

    // Writes a new message: entry's fields (Id and Size are set here, and QueuedAt when it
    // is 0) and the bytes of message, read to its end; they must be as many as its Size()
    // said. Durable when it returns true; on false (a full disk, an unwritable folder, a
    // failed source, no recipients) nothing is left behind and error says why ("cannot write
    // to the outbox /x/y: No space left on device"). Ids sort as the messages were queued:
    // the UTC time ("20261218-050102-") and 10 random hex digits.
    bool Add(TOutboxEntry& entry, TMessageSource& message, std::string& error);

    // The waiting messages (and with includeFailed those in failed/), header fields only,
    // oldest first. A file that cannot be read as an entry is left alone and named in
    // problems (one line each); files under tmp/ are not listed.
    std::vector<TOutboxEntry> List(bool includeFailed, std::vector<std::string>& problems) const;

    // Locks a waiting (or, with failed, a failed) message for this process: null when another
    // process holds its lock, or when it is gone (error then says so; empty when only locked).
    std::unique_ptr<TOutboxLock> Lock(const std::string& id, bool failed, std::string& error);

    // Flushes the folder of the waiting messages to disk, making the deletions of
    // RemoveUnsynced durable. False with error, a line for a person naming the folder.
    bool SyncFolder(std::string& error);

    // Deletes what tmp/ holds from writers that died, older than an hour.
    void CleanTemporary();

private:
    std::string folder_;
};

// A message locked for this process; the lock ends with the object.
class TOutboxLock {
public:
    virtual ~TOutboxLock() = default;
    virtual const TOutboxEntry& Entry() const = 0;
    // The message bytes, from their start; Rewind works. A file that ends early gives fewer
    // bytes than Size() and sets Error().
    virtual TMessageSource& Message() = 0;
    // Deletes the message, durably.
    virtual bool Remove(std::string& error) = 0;
    // Deletes the message; the deletion is durable once the folder is flushed (TOutbox::
    // SyncFolder, or any durable change in it). Until then a crash may bring the message back
    // and it is sent again, never lost: a sender settling many messages flushes once for all.
    virtual bool RemoveUnsynced(std::string& error) = 0;
    // Writes the entry's header fields anew (the message bytes stay; changed's Id and Size
    // are ignored), durably, in place or in failed/ as changed.Failed says. The lock stays
    // held, and Entry() and Message() give the new state. On false error says why; the entry
    // is as it was, unless the failure came after the new copy took its place (a folder that
    // could not be flushed).
    virtual bool Update(const TOutboxEntry& changed, std::string& error) = 0;
};

}  // namespace ravenpost
