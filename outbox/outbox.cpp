// The outbox's files: their header format, and the write-then-rename steps that keep them
// whole across a crash.
#include "outbox/outbox.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <utility>

#include "platform/file_system.h"
#include "platform/random.h"

namespace ravenpost {

namespace {

// Keeps each queued message as one file: a text header, a blank line, then the message's bytes.
// The file's name is the message's id, and its folder tells a waiting message from a failed one,
// so neither fact is in the header. TOutbox::Open makes the folders that the other methods work
// in. Add builds a file in tmp and renames it into place; List reads headers without locking; Lock
// hands out a TLockedEntry, which reads, rewrites or removes that one file. Reading goes through
// ReadEntryFile and ParseHeader, which refuse what HeaderText could not have written with the
// right size.
constexpr std::string_view kFirstLine = "ravenpost-outbox 1\n";
// Writes and copies go in blocks of this size; a message is never held whole.
constexpr std::size_t kBlock = 256 * 1024;
// A reader asking for less than this gets it from one read of this size.
constexpr std::size_t kReadAhead = 64 * 1024;
// A header is a few lines per recipient; anything longer is not an outbox file.
constexpr std::size_t kMaxHeader = 16 * 1024 * 1024;
// In seconds, counted from a file's last modification, so a copy that is still being written keeps
// renewing its time and CleanTemporary leaves it alone.
constexpr std::int64_t kTemporaryAge = 3600;

// 8 date digits, a dash, 6 time digits, a dash and 10 hex digits: 8 + 1 + 6 + 1 + 10 = 26. MakeId
// and IsOutboxId must both change if this does.
constexpr std::size_t kIdLength = 26;  // "20261218-050102-" and 10 hex digits

std::string Join(const std::string& folder, const std::string& name) { return folder + "/" + name; }

std::int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The queue time in UTC first, so that names sort as the messages were queued; the random
// part keeps two messages of the same second apart.
std::string MakeId(std::int64_t queuedAt) {
    using namespace std::chrono;
    // Splits the time into a calendar day and the rest of that day: flooring to days gives the
    // date, and what is left over gives hours, minutes and seconds.
    const sys_seconds time{seconds{queuedAt}};
    const sys_days day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss<seconds> clock{time - day};
    char text[64];
    // The mask keeps 40 random bits, which is exactly the 10 hex digits that %010llx pads to; a
    // wider value would make the name longer than IsOutboxId accepts. The zero padding also
    // matters for sorting by name.
    std::snprintf(text, sizeof text, "%04d%02u%02u-%02d%02d%02d-%010llx",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()),
                  static_cast<unsigned long long>(SystemRandom64() & 0xFFFFFFFFFFULL));
    return text;
}

// Tells whether a name has the shape MakeId gives. List uses it to pass over the tmp and failed
// folders and foreign files; Lock uses it before opening anything, since an id that passes holds
// only digits, a to f and dashes, and so no path separator.
bool IsOutboxId(std::string_view name) {
    if (name.size() != kIdLength) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        // Positions 8 and 15 are the dashes, the others below 15 are decimal digits, and 16 to 25
        // are hex. Capital letters are refused because MakeId writes lower case.
        const bool ok = i == 8 || i == 15 ? c == '-'
                        : i < 15          ? c >= '0' && c <= '9'
                                          : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (!ok) return false;
    }
    return true;
}

// No byte below 0x20, no DEL and no '%' appears raw in a value, so that nothing a server
// replies (line breaks included) can end a header line early.
std::string Escape(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        // Where char is signed, bytes from 0x80 up would be negative, be taken for control
        // characters and index kHex out of range. As unsigned they pass unchanged, so UTF-8 text
        // stays as it is. Example: "50%" followed by CR LF becomes "50%25%0D%0A".
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '%') {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The reverse of Escape. A raw control byte is refused, as Escape never leaves one, and so is a
// '%' without two hex digits after it. On false, out holds the part decoded so far, so callers
// must not use it.
bool Unescape(std::string_view value, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto byte = static_cast<unsigned char>(value[i]);
        if (byte < 0x20 || byte == 0x7F) return false;
        if (value[i] != '%') {
            out += value[i];
            continue;
        }
        // Both digits must lie inside the value: in "%41" the '%' is at 0 and 2 < 3 passes, while
        // in "%4" 2 >= 2 is refused.
        if (i + 2 >= value.size()) return false;
        const int high = HexValue(value[i + 1]);
        const int low = HexValue(value[i + 2]);
        if (high < 0 || low < 0) return false;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

// Takes plain decimal digits only: no sign, no spaces, not empty. The limit of 18 digits keeps the
// sum within 64 bits without a check at each step, since 999999999999999999 fits and some 19-digit
// numbers do not.
bool ParseNumber(std::string_view text, std::int64_t& value) {
    if (text.empty() || text.size() > 18) return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

// Writes the header that ParseHeader reads back, the closing blank line included. Because Escape
// removes line breaks from values, the first "\n\n" in the file is the header's end. The times and
// the attempts must not be negative, as ParseNumber refuses a minus sign. A new field needs a line
// here and an entry in the enum, kKeys and switch of ParseHeader; a reader without the key refuses
// the whole file.
std::string HeaderText(const TOutboxEntry& entry) {
    std::string text(kFirstLine);
    const auto line = [&text](std::string_view key, std::string_view value) {
        text += key;
        text += ": ";
        text += Escape(value);
        text += '\n';
    };
    line("account", entry.Account);
    line("config", entry.ConfigFile);
    // Written even when empty, unlike the optional fields below, because ParseHeader requires the
    // line to be there.
    line("from", entry.Envelope.From);
    for (const std::string& recipient : entry.Envelope.Recipients) line("to", recipient);
    if (!entry.Envelope.Dsn.Notify.empty()) line("dsn-notify", entry.Envelope.Dsn.Notify);
    if (!entry.Envelope.Dsn.Return.empty()) line("dsn-return", entry.Envelope.Dsn.Return);
    if (!entry.Envelope.Dsn.EnvelopeId.empty()) line("dsn-envid", entry.Envelope.Dsn.EnvelopeId);
    if (entry.Envelope.EightBitMime) line("8bitmime", "yes");
    if (entry.Envelope.SmtpUtf8) line("smtputf8", "yes");
    if (entry.Utf8Header) line("utf8-header", "yes");
    if (entry.IsNotice) line("notice", "yes");
    line("queued", std::to_string(entry.QueuedAt));
    line("attempts", std::to_string(entry.Attempts));
    line("next-try", std::to_string(entry.NextTry));
    if (!entry.LastReason.empty()) line("last-reason", entry.LastReason);
    line("size", std::to_string(entry.Size));
    text += '\n';
    return text;
}

// The fields of a header (without its first line and its blank line); false with why not.
bool ParseHeader(std::string_view header, TOutboxEntry& entry, std::string& why) {
    // One bit per key, so that a single number records which keys were seen and a mask can ask
    // about several at once.
    enum : unsigned {
        kAccount = 1,
        kConfig = 2,
        kFrom = 4,
        kQueued = 8,
        kAttempts = 16,
        kNextTry = 32,
        kSize = 64,
        kNotify = 128,
        kReturn = 256,
        kEnvid = 512,
        k8Bit = 1024,
        kUtf8 = 2048,
        kUtf8Header = 4096,
        kNotice = 8192,
        kReason = 16384,
    };
    struct Key {
        std::string_view name;
        unsigned bit;
    };
    // "to" has no bit because it may repeat: with 0 the test for duplicates never matches, and the
    // switch handles it as case 0.
    static constexpr Key kKeys[] = {
        {"account", kAccount},    {"config", kConfig},
        {"from", kFrom},          {"to", 0},
        {"dsn-notify", kNotify},  {"dsn-return", kReturn},
        {"dsn-envid", kEnvid},    {"8bitmime", k8Bit},
        {"smtputf8", kUtf8},      {"utf8-header", kUtf8Header},
        {"notice", kNotice},      {"queued", kQueued},
        {"attempts", kAttempts},  {"next-try", kNextTry},
        {"last-reason", kReason}, {"size", kSize},
    };
    unsigned seen = 0;
    std::string value;
    while (!header.empty()) {
        const std::size_t end = header.find('\n');
        const std::string_view line = header.substr(0, end);
        // The last line may lack its line break; then the whole rest is consumed, so the loop
        // ends.
        header.remove_prefix(end == std::string_view::npos ? header.size() : end + 1);
        const std::size_t colon = line.find(": ");
        const std::string_view name = line.substr(0, colon);
        const Key* key = nullptr;
        // A line without ": " leaves key null, whatever its text, so the substr(colon + 2) further
        // down is reached only with a real colon position. The first ": " divides the line, and a
        // value may contain more of them.
        for (const Key& k : kKeys)
            if (colon != std::string_view::npos && k.name == name) key = &k;
        if (key == nullptr) {
            why = "a header line is not understood: " + Escape(line.substr(0, 80));
            return false;
        }
        if ((seen & key->bit) != 0) {
            why = "the header has " + std::string(name) + " twice";
            return false;
        }
        seen |= key->bit;
        if (!Unescape(line.substr(colon + 2), value)) {
            why = "the header's " + std::string(name) + " is garbled";
            return false;
        }
        std::int64_t number = 0;
        // Attempts is a 32-bit field, so a number above INT32_MAX is refused here rather than cut
        // by the cast in the switch.
        if ((key->bit & (kQueued | kAttempts | kNextTry | kSize)) != 0 &&
            (!ParseNumber(value, number) || (key->bit == kAttempts && number > INT32_MAX))) {
            why = "the header's " + std::string(name) + " is not a number";
            return false;
        }
        if ((key->bit & (k8Bit | kUtf8 | kUtf8Header | kNotice)) != 0 && value != "yes") {
            why = "the header's " + std::string(name) + " is not yes";
            return false;
        }
        switch (key->bit) {
            case kAccount:
                entry.Account = value;
                break;
            case kConfig:
                entry.ConfigFile = value;
                break;
            case kFrom:
                entry.Envelope.From = value;
                break;
            case 0:
                entry.Envelope.Recipients.push_back(value);
                break;
            case kNotify:
                entry.Envelope.Dsn.Notify = value;
                break;
            case kReturn:
                entry.Envelope.Dsn.Return = value;
                break;
            case kEnvid:
                entry.Envelope.Dsn.EnvelopeId = value;
                break;
            case k8Bit:
                entry.Envelope.EightBitMime = true;
                break;
            case kUtf8:
                entry.Envelope.SmtpUtf8 = true;
                break;
            case kUtf8Header:
                entry.Utf8Header = true;
                break;
            case kNotice:
                entry.IsNotice = true;
                break;
            case kQueued:
                entry.QueuedAt = number;
                break;
            case kAttempts:
                entry.Attempts = static_cast<std::int32_t>(number);
                break;
            case kNextTry:
                entry.NextTry = number;
                break;
            case kReason:
                entry.LastReason = value;
                break;
            case kSize:
                entry.Size = number;
                break;
        }
    }
    constexpr unsigned kRequired =
        kAccount | kConfig | kFrom | kQueued | kAttempts | kNextTry | kSize;
    // Recipients have no bit in seen, so their presence is checked through the list itself. A
    // missing optional field leaves the entry's own default, which is why callers pass a fresh
    // entry; on false it may be partly filled.
    if ((seen & kRequired) != kRequired || entry.Envelope.Recipients.empty()) {
        why = "the header lacks a field";
        return false;
    }
    return true;
}

// Reads the header of an open outbox file, and checks that exactly the message's bytes follow
// it: the entry and where the message starts, or false with why not.
bool ReadEntryFile(FileHandle file, TOutboxEntry& entry, std::int64_t& bodyAt, std::string& why) {
    std::string header;
    std::size_t end = std::string::npos;
    TFileError error;
    // Reads on in steps of kReadAhead until the blank line turns up. For a usual header one read
    // is enough, and whatever message bytes came with it are dropped.
    while (end == std::string::npos) {
        const std::size_t have = header.size();
        header.resize(have + kReadAhead);
        const std::int64_t n = fileSystemApi.readAt(file, header.data() + have, kReadAhead,
                                                    static_cast<std::int64_t>(have), error);
        if (n < 0) {
            why = "cannot be read: " + error.Text;
            return false;
        }
        header.resize(have + static_cast<std::size_t>(n));
        // Compares only as much as has arrived, so a short first read is not mistaken for a
        // foreign file, while a wrong beginning is refused before more is read. A file that ends
        // inside the first line is refused by the n == 0 test.
        const std::size_t compared = std::min(header.size(), kFirstLine.size());
        if (header.compare(0, compared, kFirstLine, 0, compared) != 0 ||
            (n == 0 && header.size() < kFirstLine.size())) {
            why = "not an outbox file";
            return false;
        }
        // Starts one byte back, because the two line breaks may be split between reads: the first
        // as the last byte already held, the second as the first byte new.
        end = header.find("\n\n", have > 0 ? have - 1 : 0);
        if (end == std::string::npos && (n == 0 || header.size() > kMaxHeader)) {
            why = "the header does not end";
            return false;
        }
    }
    // Passes the lines after the first one, with the last line's break but not the blank line. If
    // end is 300, that is 300 + 1 - 19 = 282 bytes from position 19, and the message starts at
    // 302.
    if (!ParseHeader(
            std::string_view(header).substr(kFirstLine.size(), end + 1 - kFirstLine.size()), entry,
            why))
        return false;
    bodyAt = static_cast<std::int64_t>(end + 2);
    std::int64_t fileSize = 0;
    if (!fileSystemApi.fileSize(file, fileSize, error)) {
        why = "cannot be read: " + error.Text;
        return false;
    }
    // The sizes must agree exactly. A shorter file has lost a part of the message, and in a longer
    // one the header does not describe what follows.
    const std::int64_t held = fileSize - bodyAt;
    if (held < entry.Size) {
        why =
            "cut short: " + std::to_string(entry.Size - held) + " bytes of the message are missing";
        return false;
    }
    if (held > entry.Size) {
        why = std::to_string(held - entry.Size) + " bytes more than the header's size";
        return false;
    }
    return true;
}

// Reads count bytes at offset, as many reads as it takes; fewer only at the end of the file or
// on a failure (error then set).
std::size_t ReadFully(FileHandle file, char* buffer, std::size_t count, std::int64_t offset,
                      TFileError& error) {
    std::size_t got = 0;
    while (got < count) {
        const std::int64_t n = fileSystemApi.readAt(file, buffer + got, count - got,
                                                    offset + static_cast<std::int64_t>(got), error);
        // Zero is the end of the file and a negative number a failure; only the second sets error,
        // and callers tell the two apart by whether error.Text is empty.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// Creates every folder of the path that is missing.
bool MakeFolders(const std::string& path, TFileError& error) {
    // The search starts at 1 so that a leading separator does not ask for an empty path. For
    // "/var/mail/out" the calls are "/var", "/var/mail" and then the full path. Folders that exist
    // already are asked for too, so this relies on makeFolder accepting them.
    for (std::size_t at = path.find_first_of("/\\", 1); at != std::string::npos;
         at = path.find_first_of("/\\", at + 1)) {
        // No folder to create for a drive ("C:") or a doubled separator.
        if (path[at - 1] == ':' || path[at - 1] == '/' || path[at - 1] == '\\') continue;
        if (!fileSystemApi.makeFolder(path.substr(0, at), error)) return false;
    }
    return fileSystemApi.makeFolder(path, error);
}

// Declared ahead because the two classes refer to each other; the methods of TLockedMessage that
// look into the entry are defined below, once TLockedEntry is complete.
class TLockedEntry;

// The message bytes of a locked entry, read from its open file.
class TLockedMessage : public TMessageSource {
  public:
    explicit TLockedMessage(const TLockedEntry& owner) : owner_(owner) {}

    std::int64_t Size() override;
    std::size_t Read(std::string& out, std::size_t max) override;
    std::string Error() const override { return error_; }
    // Clears the error as well, since Read fetches nothing more from the file while one is set.
    bool Rewind() override {
        position_ = 0;
        ahead_.clear();
        aheadUsed_ = 0;
        error_.clear();
        return true;
    }

  private:
    std::size_t Fetch(char* buffer, std::size_t count);

    // The reader keeps no file handle or offset of its own. It looks them up in the owner at each
    // fetch, so it goes on at the same position after Update has changed the file. It must not
    // outlive the owner.
    const TLockedEntry& owner_;
    std::int64_t position_ = 0;  // in the message, of the next byte given
    std::string ahead_;          // bytes read from the file, from position_ - aheadUsed_ on
    std::size_t aheadUsed_ = 0;
    std::string error_;
};

// Owns the open, locked file of one entry until it is destroyed. The members path_, file_, entry_
// and bodyAt_ describe the same file and are changed together in Update.
class TLockedEntry : public TOutboxLock {
  public:
    TLockedEntry(std::string folder, std::string path, FileHandle file, TOutboxEntry entry,
                 std::int64_t bodyAt)
        : folder_(std::move(folder)),
          path_(std::move(path)),
          file_(file),
          entry_(std::move(entry)),
          bodyAt_(bodyAt),
          message_(*this) {}
    ~TLockedEntry() override { fileSystemApi.close(file_); }
    // A copy would close the same handle twice, and its message_ would still refer to the first
    // object.
    TLockedEntry(const TLockedEntry&) = delete;
    TLockedEntry& operator=(const TLockedEntry&) = delete;

    const TOutboxEntry& Entry() const override { return entry_; }
    TMessageSource& Message() override { return message_; }
    bool Remove(std::string& error) override { return RemoveFile(true, error); }
    // Leaves the flush out, so after a crash the file may be back. For many waiting messages, a
    // caller can remove each one this way and then call TOutbox::SyncFolder once; that flushes the
    // main folder, not the failed one.
    bool RemoveUnsynced(std::string& error) override { return RemoveFile(false, error); }
    bool Update(const TOutboxEntry& changed, std::string& error) override;

  private:
    friend class TLockedMessage;

    bool RemoveFile(bool durably, std::string& error);

    bool Fail(std::string& error, const std::string& text) const {
        error = "cannot write to the outbox " + folder_ + ": " + text;
        return false;
    }
    std::string FolderOf(bool failed) const { return failed ? Join(folder_, "failed") : folder_; }

    std::string folder_;
    std::string path_;
    FileHandle file_;
    TOutboxEntry entry_;
    std::int64_t bodyAt_;
    bool removed_ = false;
    bool removedDurably_ = false;  // the folder flushed since
    TLockedMessage message_;
};

std::int64_t TLockedMessage::Size() { return owner_.entry_.Size; }

std::size_t TLockedMessage::Fetch(char* buffer, std::size_t count) {
    TFileError error;
    const std::size_t got =
        ReadFully(owner_.file_, buffer, count, owner_.bodyAt_ + position_, error);
    // Count never reaches past the size in the header, so getting less means a failure or a file
    // that shrank after ReadEntryFile checked it. The number reported is what is missing up to the
    // message's end, not just for this read.
    if (got < count) {
        error_ = !error.Text.empty()
                     ? "cannot read the outbox file " + owner_.path_ + ": " + error.Text
                     : "the outbox file " + owner_.path_ + " is cut short: " +
                           std::to_string(owner_.entry_.Size - position_ -
                                          static_cast<std::int64_t>(got)) +
                           " bytes of the message are missing";
    }
    return got;
}

// Appends up to max bytes to out and returns how many. Bytes held in ahead_ go first, then large
// requests read directly and small ones refill ahead_. With 100000 bytes read 1000 at a time, the
// first call fetches 65536 and gives 1000; the 66th gives the last 536 of them, fetches the
// remaining 34464 and gives 464 more. Zero means the end, a failure (see Error) or a max of 0.
std::size_t TLockedMessage::Read(std::string& out, std::size_t max) {
    const std::int64_t left = owner_.entry_.Size - position_;
    std::size_t want =
        static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(max)));
    std::size_t given = 0;
    if (aheadUsed_ < ahead_.size() && want > 0) {
        const std::size_t n = std::min(want, ahead_.size() - aheadUsed_);
        out.append(ahead_, aheadUsed_, n);
        aheadUsed_ += n;
        position_ += static_cast<std::int64_t>(n);
        given += n;
        want -= n;
    }
    // After a failure the buffered bytes are still handed out, but the file is not read again
    // until Rewind.
    if (want == 0 || !error_.empty()) return given;
    if (want >= kReadAhead) {
        // Straight into the caller's string: no copy.
        const std::size_t before = out.size();
        out.resize(before + want);
        const std::size_t got = Fetch(out.data() + before, want);
        // Cuts off the part that a short read did not fill, so the caller never sees the zeros
        // that resize put there.
        out.resize(before + got);
        position_ += static_cast<std::int64_t>(got);
        return given + got;
    }
    // The buffer is used up at this point, so it is filled again from position_, with no more than
    // the message still has. Asking for more would make Fetch report a short file at every end.
    ahead_.resize(static_cast<std::size_t>(std::min<std::int64_t>(
        static_cast<std::int64_t>(kReadAhead), owner_.entry_.Size - position_)));
    ahead_.resize(Fetch(ahead_.data(), ahead_.size()));
    aheadUsed_ = std::min(want, ahead_.size());
    out.append(ahead_, 0, aheadUsed_);
    position_ += static_cast<std::int64_t>(aheadUsed_);
    return given + aheadUsed_;
}

// Works in two steps that can be repeated: a second call does not remove the file again, but does
// the flush if it is still due. So Remove can follow RemoveUnsynced, or be tried again after the
// flush failed.
bool TLockedEntry::RemoveFile(bool durably, std::string& error) {
    TFileError failure;
    if (!removed_ && !fileSystemApi.remove(path_, failure)) return Fail(error, failure.Text);
    removed_ = true;
    if (!durably || removedDurably_) return true;
    if (!fileSystemApi.syncFolder(FolderOf(entry_.Failed), failure))
        return Fail(error, failure.Text);
    removedDurably_ = true;
    return true;
}

// Rewrites the whole file with a new header, because the header comes before the message and its
// length can change. The copy is built in tmp, flushed, locked and renamed over the target; until
// the rename the entry's old file is untouched, and any failure drops the copy. A changed Failed
// flag moves the message between the two folders.
bool TLockedEntry::Update(const TOutboxEntry& changed, std::string& error) {
    // Writing it again would bring a removed message back.
    if (removed_) {
        error = "the message " + entry_.Id + " was removed from the outbox " + folder_;
        return false;
    }
    TOutboxEntry next = changed;
    // The id and size belong to the file, so the caller's values for them are ignored; a different
    // size would make ReadEntryFile refuse the new file.
    next.Id = entry_.Id;
    next.Size = entry_.Size;
    const std::string temporary = Join(Join(folder_, "tmp"), next.Id);
    const std::string target = Join(FolderOf(next.Failed), next.Id);
    TFileError failure;
    // A copy left by an update that died; the lock says nobody else writes this id.
    fileSystemApi.remove(temporary, failure);
    // This handle becomes file_ below and is then read by Message and by a later Update, so it has
    // to be open for reading as well as writing.
    const FileHandle file = fileSystemApi.createExclusive(temporary, failure);
    if (file == kNoFile) return Fail(error, failure.Text);
    const auto abandon = [&](const std::string& text) {
        fileSystemApi.close(file);
        TFileError ignored;
        fileSystemApi.remove(temporary, ignored);
        return Fail(error, text);
    };
    const std::string header = HeaderText(next);
    if (!fileSystemApi.write(file, header.data(), header.size(), failure))
        return abandon(failure.Text);
    std::string block(kBlock, '\0');
    for (std::int64_t copied = 0; copied < entry_.Size;) {
        const std::size_t count = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(kBlock), entry_.Size - copied));
        TFileError readFailure;
        const std::size_t got =
            ReadFully(file_, block.data(), count, bodyAt_ + copied, readFailure);
        if (got < count) {
            // Only cleans up here; the text it puts in error is replaced at once by one that names
            // the file being read.
            abandon("");
            error = readFailure.Text.empty()
                        ? "the outbox file " + path_ + " is cut short"
                        : "cannot read the outbox file " + path_ + ": " + readFailure.Text;
            return false;
        }
        if (!fileSystemApi.write(file, block.data(), count, failure)) return abandon(failure.Text);
        copied += static_cast<std::int64_t>(count);
    }
    // The new file is locked before it takes the name, so that the entry is never unlocked.
    bool busy = false;
    // The order matters: the content is on disk before the name points to it, otherwise a crash
    // could leave the entry's name on an incomplete file.
    if (!fileSystemApi.syncFile(file, failure) ||
        !fileSystemApi.lockExclusive(file, busy, failure) ||
        !fileSystemApi.rename(temporary, target, failure))
        return abandon(busy ? "the new copy is locked" : failure.Text);
    // From here on the new file is the entry, so the members switch to it before the folder flush
    // that can still fail. If that fails, Update returns false but the object already describes
    // the new file.
    fileSystemApi.close(file_);
    file_ = file;
    const std::string old = std::exchange(path_, target);
    const bool moved = old != target;
    // The header may have grown: going from 9 to 10 attempts adds one byte, and the message then
    // starts one byte later.
    bodyAt_ = static_cast<std::int64_t>(header.size());
    const bool wasFailed = entry_.Failed;
    entry_ = std::move(next);
    // Moved: the old name goes only once the new one is on disk, so that a crash leaves the
    // message twice at worst, never nowhere.
    if (!fileSystemApi.syncFolder(FolderOf(entry_.Failed), failure) ||
        (moved && (!fileSystemApi.remove(old, failure) ||
                   !fileSystemApi.syncFolder(FolderOf(wasFailed), failure))))
        return Fail(error, failure.Text);
    return true;
}

}  // namespace

// Doubles from one minute up to an hour: 60, 120, 240, 480, 960 and 1920 seconds for 1 to 6
// attempts. The seventh would be 60 << 6 = 3840 and is cut to 3600. Larger counts return early,
// which also keeps the shift within range; zero or less means no wait.
std::int64_t RetryDelaySeconds(std::int32_t attempts) {
    if (attempts <= 0) return 0;
    if (attempts > 7) return 3600;
    return std::min<std::int64_t>(3600, std::int64_t{60} << (attempts - 1));
}

TOutbox::TOutbox(std::string folder) : folder_(std::move(folder)) {}

bool TOutbox::Open(std::string& error) {
    TFileError failure;
    // The tmp folder lies inside the outbox so that a finished file can be renamed into place
    // rather than copied.
    for (const std::string& path : {folder_, Join(folder_, "tmp"), Join(folder_, "failed")}) {
        if (!MakeFolders(path, failure)) {
            error = "cannot create the outbox folder " + path + ": " + failure.Text;
            return false;
        }
    }
    return true;
}

// Stores a new message and fills in the entry's id, time, size and state only on success; on
// failure the caller's entry is unchanged. The message is read from wherever its source stands, so
// a source that was used before has to be rewound first.
bool TOutbox::Add(TOutboxEntry& entry, TMessageSource& message, std::string& error) {
    if (entry.Envelope.Recipients.empty()) {
        error = "a message without recipients cannot go in the outbox";
        return false;
    }
    const std::int64_t size = message.Size();
    if (size < 0) {
        error = "the message cannot be read: " + message.Error();
        return false;
    }
    TOutboxEntry next = entry;
    // Zero stands for not set; a caller's own time is kept, and it also becomes the first part of
    // the id.
    if (next.QueuedAt == 0) next.QueuedAt = NowSeconds();
    next.Id = MakeId(next.QueuedAt);
    next.Size = size;
    next.Failed = false;
    const std::string temporary = Join(Join(folder_, "tmp"), next.Id);
    const std::string target = Join(folder_, next.Id);
    const auto fail = [&](const std::string& text) {
        error = "cannot write to the outbox " + folder_ + ": " + text;
        return false;
    };
    TFileError failure;
    const FileHandle file = fileSystemApi.createExclusive(temporary, failure);
    if (file == kNoFile) return fail(failure.Text);
    bool open = true;
    // Closes the file only while it is still open, since the later failures come after the close.
    // An empty text means that error has been set already.
    const auto abandon = [&](const std::string& text) {
        if (open) fileSystemApi.close(file);
        TFileError ignored;
        fileSystemApi.remove(temporary, ignored);
        if (!text.empty()) fail(text);
        return false;
    };
    // The block starts with the header, and Read appends to it, so header and first part of the
    // message go out in one write.
    std::string block = HeaderText(next);
    block.reserve(block.size() + kBlock);
    std::int64_t copied = 0;
    for (;;) {
        const std::size_t n = message.Read(block, kBlock);
        copied += static_cast<std::int64_t>(n);
        // Short reads are gathered until a full block is there; the read that gives nothing writes
        // what is left.
        if (n == 0 || block.size() >= kBlock) {
            if (!fileSystemApi.write(file, block.data(), block.size(), failure))
                return abandon(failure.Text);
            block.clear();
        }
        if (n == 0) break;
    }
    // The header with the announced size is already written, so a source that gave more or fewer
    // bytes would leave a file that ReadEntryFile refuses.
    if (!message.Error().empty() || copied != size) {
        error = message.Error().empty()
                    ? "the message gave " + std::to_string(copied) + " bytes, not the " +
                          std::to_string(size) + " it announced"
                    : "the message cannot be read: " + message.Error();
        return abandon("");
    }
    if (!fileSystemApi.syncFile(file, failure)) return abandon(failure.Text);
    fileSystemApi.close(file);
    open = false;
    TFileStatus existing;
    // Checked first because rename replaces an existing file, as Update relies on, and here that
    // would lose another message.
    if (fileSystemApi.status(target, existing, failure))
        return abandon("a message of the same name is there already");
    if (!fileSystemApi.rename(temporary, target, failure)) return abandon(failure.Text);
    if (!fileSystemApi.syncFolder(folder_, failure)) {
        // In place but perhaps not on disk: take it back rather than promise it.
        TFileError ignored;
        fileSystemApi.remove(target, ignored);
        return fail(failure.Text);
    }
    entry.Id = next.Id;
    entry.QueuedAt = next.QueuedAt;
    entry.Size = size;
    entry.Failed = false;
    return true;
}

// Reads headers only and takes no locks, so the result may be out of date when it returns; Lock
// reads the entry afresh. A file that cannot be used adds a line to problems, which is not
// cleared, and the rest are still listed. A message that moves to the failed folder between the
// two passes can appear twice.
std::vector<TOutboxEntry> TOutbox::List(bool includeFailed,
                                        std::vector<std::string>& problems) const {
    std::vector<TOutboxEntry> entries;
    std::vector<std::string> names;
    for (const bool failed : {false, true}) {
        if (failed && !includeFailed) break;
        const std::string folder = failed ? Join(folder_, "failed") : folder_;
        TFileError failure;
        if (!fileSystemApi.listFolder(folder, names, failure)) {
            problems.push_back("cannot list the outbox folder " + folder + ": " + failure.Text);
            continue;
        }
        for (const std::string& name : names) {
            if (!IsOutboxId(name)) continue;
            const std::string path = Join(folder, name);
            const FileHandle file = fileSystemApi.openRead(path, failure);
            if (file == kNoFile) {
                // Gone since the folder was listed: sent meanwhile.
                if (!failure.NotFound)
                    problems.push_back(path + ": cannot be read: " + failure.Text);
                continue;
            }
            TOutboxEntry entry;
            std::int64_t bodyAt = 0;
            std::string why;
            if (ReadEntryFile(file, entry, bodyAt, why)) {
                entry.Id = name;
                entry.Failed = failed;
                entries.push_back(std::move(entry));
            } else {
                problems.push_back(path + ": " + why);
            }
            fileSystemApi.close(file);
        }
    }
    // Oldest first; the id settles equal times, so the order is the same on each call.
    std::sort(entries.begin(), entries.end(), [](const TOutboxEntry& a, const TOutboxEntry& b) {
        return a.QueuedAt != b.QueuedAt ? a.QueuedAt < b.QueuedAt : a.Id < b.Id;
    });
    return entries;
}

// Returns the entry locked, or null. Null with an empty error means that somebody else holds it; a
// text in error means it is not there or cannot be used. The handle passes to the TLockedEntry on
// success and is closed here on every other way out.
std::unique_ptr<TOutboxLock> TOutbox::Lock(const std::string& id, bool failed, std::string& error) {
    error.clear();
    const std::string path = Join(failed ? Join(folder_, "failed") : folder_, id);
    const std::string gone =
        "no message " + id + " in the outbox " + folder_ + (failed ? " (failed)" : "");
    if (!IsOutboxId(id)) {
        error = gone;
        return nullptr;
    }
    // Opened, then locked: the lock holder may have replaced the file (an update) or removed
    // it in between, and then what was locked is not the entry; look again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        TFileError failure;
        const FileHandle file = fileSystemApi.openRead(path, failure);
        if (file == kNoFile) {
            error = failure.NotFound ? gone : "cannot read " + path + ": " + failure.Text;
            return nullptr;
        }
        bool busy = false;
        if (!fileSystemApi.lockExclusive(file, busy, failure)) {
            fileSystemApi.close(file);
            if (!busy) error = "cannot lock " + path + ": " + failure.Text;
            return nullptr;
        }
        // The lock belongs to the opened file, not to its name. If the name now leads to another
        // file or to none, the next round opens it again, and finds either the new copy or that it
        // is gone.
        if (!fileSystemApi.isAtPath(file, path)) {
            fileSystemApi.close(file);
            continue;
        }
        TOutboxEntry entry;
        std::int64_t bodyAt = 0;
        std::string why;
        // Read only after the lock is held, so the attempts and times in the entry are the latest
        // ones written.
        if (!ReadEntryFile(file, entry, bodyAt, why)) {
            fileSystemApi.close(file);
            error = path + ": " + why;
            return nullptr;
        }
        entry.Id = id;
        entry.Failed = failed;
        return std::make_unique<TLockedEntry>(folder_, path, file, std::move(entry), bodyAt);
    }
    // Replaced every time: another process holds it and is updating it.
    return nullptr;
}

bool TOutbox::SyncFolder(std::string& error) {
    TFileError failure;
    if (fileSystemApi.syncFolder(folder_, failure)) return true;
    error = "cannot write to the outbox " + folder_ + ": " + failure.Text;
    return false;
}

// Removes what an Add or Update that died left in tmp. It does what it can: a file that cannot be
// examined or removed is passed over without a report, and a later call tries again.
void TOutbox::CleanTemporary() {
    const std::string folder = Join(folder_, "tmp");
    std::vector<std::string> names;
    TFileError failure;
    if (!fileSystemApi.listFolder(folder, names, failure)) return;
    const std::int64_t now = NowSeconds();
    for (const std::string& name : names) {
        const std::string path = Join(folder, name);
        TFileStatus status;
        if (fileSystemApi.status(path, status, failure) && now - status.ModifiedAt > kTemporaryAge)
            fileSystemApi.remove(path, failure);
    }
}

}  // namespace ravenpost
