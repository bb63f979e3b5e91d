#include "message/composed_message.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>

#include "message/mail_address.h"
#include "message/media_type.h"
#include "message/send_mail.h"
#include "platform/files.h"
#include "platform/random.h"
#include "util/base64.h"
#include "util/header_line.h"
#include "util/mail_date.h"
#include "util/quoted_printable.h"
#include "util/text.h"
#include "util/utf8.h"

namespace ravenpost {

namespace {

// RFC 5322's limit on a line, without its CR LF.
constexpr std::size_t kMaxLineOctets = 998;
// Bytes read from an attachment at a time: whole Base64 lines, about a quarter MiB.
constexpr std::size_t kFileChunk = kBase64LineBytes * 4096;
// Bytes of text made ready at a time.
constexpr std::size_t kTextChunk = 256 * 1024;

std::string Hex(std::uint64_t value, int digits) {
    std::string out(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, value >>= 4)
        out[static_cast<std::size_t>(i)] = "0123456789abcdef"[value & 0xF];
    return out;
}

// A domain that can stand in a Message-ID as it is: letters, digits, hyphens and periods.
bool IsPlainDomain(std::string_view domain) {
    if (domain.empty() || domain.front() == '.' || domain.back() == '.') return false;
    for (const char c : domain)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.'))
            return false;
    return true;
}

// What the composer needs to know of a text to choose how it travels, gathered in one pass
// piece by piece: a line may go on from one piece to the next, but no piece ends inside a CR LF
// or a UTF-8 character (see WholePart). Line ends are CR LF, LF or CR as the caller gave them.
struct TTextShape {
    std::size_t Longest = 0;  // the longest line, without its line end
    std::size_t Open = 0;     // the length so far of a line not yet ended
    std::int64_t Added = 0;   // a byte for each lone CR or LF, which becomes CR LF
    bool Ascii = true;
    bool Utf8 = true;
    bool Nul = false;
    bool Empty = true;
    char Last = 0;

    void Extend(std::string_view piece) {
        if (piece.empty()) return;
        Empty = false;
        Last = piece.back();
        Nul = Nul || piece.find('\0') != std::string_view::npos;
        if (Ascii && !IsAscii(piece)) Ascii = false;
        if (!Ascii && Utf8) Utf8 = IsValidUtf8(piece);
        TLineBreaks breaks(piece);
        std::size_t start = 0;
        while (start < piece.size()) {
            const std::size_t end = breaks.Next(start);
            if (end == std::string_view::npos) {
                Open += piece.size() - start;
                break;
            }
            Longest = std::max(Longest, Open + end - start);
            Open = 0;
            if (piece[end] == '\r' && end + 1 < piece.size() && piece[end + 1] == '\n') {
                start = end + 2;
            } else {
                ++Added;
                start = end + 1;
            }
        }
        Longest = std::max(Longest, Open);
    }
};

// How much of data read from a file can be looked at before the next read: all but a last CR
// (an LF may follow it) or the start of a UTF-8 character that the next read completes.
std::size_t WholePart(std::string_view data) {
    std::size_t whole = data.size();
    if (whole > 0 && data[whole - 1] == '\r') return whole - 1;
    for (std::size_t back = 1; back <= 3 && back <= whole; ++back) {
        const auto b = static_cast<unsigned char>(data[whole - back]);
        if (b < 0x80) break;
        if (b >= 0xC0) {
            const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
            if (length > back) whole -= back;
            break;
        }
    }
    return whole;
}

// Appends text from at on with every line end made CR LF, at most room bytes (a line may be
// cut there and go on at the next call, but never its CR LF); returns where it stopped. A
// last line without a line end gets none here. breaks walks the same text.
std::size_t AppendCanonical(std::string_view text, std::size_t at, std::size_t room,
                            TLineBreaks& breaks, std::string& out) {
    const std::size_t stop = out.size() + room;
    while (at < text.size() && out.size() < stop) {
        const std::size_t left = stop - out.size();
        const std::size_t end = breaks.Next(at);
        if (end == std::string_view::npos || end - at >= left) {
            const std::size_t take = std::min(left, text.size() - at);
            out.append(text.data() + at, take);
            at += take;
            continue;
        }
        out.append(text.data() + at, end - at);
        if (left - (end - at) < 2) return end;  // the CR LF goes at the next call
        out += "\r\n";
        at = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? end + 2
                                                                                 : end + 1;
    }
    return at;
}

// Reads the text file through once for its shape; false with why when it cannot be read whole
// or changes size meanwhile.
bool ShapeOfFile(const std::string& path, TTextShape& shape, std::int64_t& size,
                 std::string& why) {
    TInputFile file;
    if (!file.Open(path)) {
        why = "text file " + path + ": " + file.Error();
        return false;
    }
    size = file.Size();
    std::string buffer(kTextChunk, '\0');
    std::size_t carried = 0;  // bytes kept from the last read, at the front
    std::int64_t total = 0;
    for (;;) {
        const std::int64_t n = file.Read(buffer.data() + carried, buffer.size() - carried);
        if (n < 0) {
            why = "text file " + path + ": " + file.Error();
            return false;
        }
        total += n;
        const std::string_view data(buffer.data(), carried + static_cast<std::size_t>(n));
        const std::size_t whole = n == 0 ? data.size() : WholePart(data);
        shape.Extend(data.substr(0, whole));
        carried = data.size() - whole;
        std::memmove(buffer.data(), buffer.data() + whole, carried);
        if (n == 0) break;
    }
    if (total != size) {
        why = "text file " + path + " changed size while it was read";
        return false;
    }
    return true;
}

// The whole text file, for a text that must be encoded; it must still be size bytes long.
bool ReadTextFile(const std::string& path, std::int64_t size, std::string& text,
                  std::string& why) {
    TInputFile file;
    if (!file.Open(path)) {
        why = "text file " + path + ": " + file.Error();
        return false;
    }
    text.resize(static_cast<std::size_t>(size) + 1);
    std::size_t got = 0;
    for (std::int64_t n; (n = file.Read(text.data() + got, text.size() - got)) != 0;) {
        if (n < 0) {
            why = "text file " + path + ": " + file.Error();
            return false;
        }
        got += static_cast<std::size_t>(n);
        if (got == text.size()) break;
    }
    if (got != static_cast<std::size_t>(size)) {
        why = "text file " + path + " changed size while it was read";
        return false;
    }
    text.resize(got);
    return true;
}

// An entry of To or Cc (a mailbox or a list) with the mailboxes it names.
struct TWritten {
    std::vector<TMailbox> Mailboxes;
    std::string Text;
};

// An address header (to:, cc:): the entries separated by commas.
std::string AddressLine(const char* name, const std::vector<TWritten>& entries, bool utf8) {
    THeaderLine line(name);
    bool first = true;
    for (const TWritten& entry : entries) {
        if (TrimBlanks(entry.Text).empty()) continue;
        if (!first) line.Attach(",");
        first = false;
        AppendAddressList(line, entry.Mailboxes, entry.Text, utf8);
    }
    return line.Text() + "\r\n";
}

}  // namespace

std::string NewBoundary() { return "=_rp_" + Hex(SystemRandom64(), 16) + Hex(SystemRandom64(), 8); }

std::string MakeMessageId(const std::string& domain) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    return Hex(static_cast<std::uint64_t>(micros), 14) + "." + Hex(SystemRandom64(), 16) + "@" +
           domain;
}

std::unique_ptr<TComposedMessage> TComposedMessage::Compose(TMailMessage message,
                                                            const TComposeSettings& settings,
                                                            std::string& why) {
    why = CheckMessage(message);
    // What the settings fix goes into header lines as it is.
    if (why.empty() && !FitsOneHeaderLine(settings.MessageId))
        why = "the Message-ID holds a line break";
    if (why.empty() && !FitsOneHeaderLine(settings.Boundary))
        why = "the MIME boundary holds a line break";
    if (!why.empty()) return nullptr;
    std::unique_ptr<TComposedMessage> composed(new TComposedMessage());
    const bool utf8 = settings.SmtpUtf8;

    TMailbox from;
    CheckMailbox(message.From, from);
    std::vector<TWritten> to, cc;
    auto parseAll = [&](const std::vector<std::string>& list, std::vector<TWritten>* into) {
        for (const std::string& text : list) {
            TWritten entry{{}, text};
            CheckAddressList(text, entry.Mailboxes);
            for (const TMailbox& mailbox : entry.Mailboxes) {
                if (!utf8 && NeedsSmtpUtf8(mailbox) && why.empty())
                    why = "the address " + mailbox.Address + " holds UTF-8, which needs SMTPUTF8";
                if (std::find(composed->recipients_.begin(), composed->recipients_.end(),
                              mailbox.Address) == composed->recipients_.end())
                    composed->recipients_.push_back(mailbox.Address);
            }
            if (into != nullptr) into->push_back(std::move(entry));
        }
    };
    parseAll(message.To, &to);
    parseAll(message.Cc, &cc);
    parseAll(message.Bcc, nullptr);
    // Address lines given as extra headers (Reply-To and the like) are written as To is.
    std::vector<TWritten> extraAddresses(message.ExtraHeaders.size());
    for (std::size_t i = 0; i < message.ExtraHeaders.size(); ++i) {
        if (!IsAddressHeader(TextBefore(message.ExtraHeaders[i], ":"))) continue;
        TWritten& entry = extraAddresses[i];
        entry.Text = TextAfter(message.ExtraHeaders[i], ":");
        CheckAddressList(entry.Text, entry.Mailboxes);
        for (const TMailbox& mailbox : entry.Mailboxes)
            if (!utf8 && NeedsSmtpUtf8(mailbox) && why.empty())
                why = "the address " + mailbox.Address + " holds UTF-8, which needs SMTPUTF8";
    }
    if (!utf8 && NeedsSmtpUtf8(from))
        why = "the address " + from.Address + " holds UTF-8, which needs SMTPUTF8";
    if (!why.empty()) return nullptr;
    composed->envelopeFrom_ = from.Address;

    // The attachments first: a file that cannot be opened stops the message before any
    // header is written.
    struct TFile {
        std::string path, type, name;
        std::int64_t size;
    };
    std::vector<TFile> files;
    for (const TMailAttachment& a : message.Attachments) {
        TInputFile file;
        if (!file.Open(a.Path)) {
            why = "attachment " + a.Path + ": " + file.Error();
            return nullptr;
        }
        const std::string name =
            a.FileName.empty() ? FileNameOfPath(a.Path) : a.FileName;
        files.push_back({a.Path, a.MediaType.empty() ? MediaTypeForName(name) : a.MediaType,
                         name, file.Size()});
    }

    // Extra headers: a Message-ID given there takes the place of ours.
    std::string givenId;
    for (const std::string& extra : message.ExtraHeaders)
        if (LowerAscii(TextBefore(extra, ":")) == "message-id") givenId = TextAfter(extra, ":");
    if (givenId.empty()) {
        std::string domain = settings.MessageId.empty() ? AddressDomain(from.Address) : "";
        if (!IsPlainDomain(domain)) domain = settings.HelloName;
        if (!IsPlainDomain(domain)) domain = "localhost";
        composed->messageId_ = settings.MessageId.empty() ? MakeMessageId(domain)
                                                          : settings.MessageId;
    } else {
        composed->messageId_ = givenId;
        if (givenId.size() > 2 && givenId.front() == '<' && givenId.back() == '>')
            composed->messageId_ = givenId.substr(1, givenId.size() - 2);
    }

    // The text and how it travels. Text that goes as it is (7bit, 8bit) is taken over, or
    // read from its file as it is sent, and its line ends are made CR LF on the way: a large
    // text is held at most once, a text file not at all.
    std::string text = std::move(message.Text);
    const std::string& textFile = message.TextFile;
    TTextShape shape;
    std::int64_t textFileSize = 0;
    if (textFile.empty())
        shape.Extend(text);
    else if (!ShapeOfFile(textFile, shape, textFileSize, why))
        return nullptr;
    const bool plain = shape.Ascii && shape.Longest <= kMaxLineOctets && !shape.Nul;
    const std::string charset = shape.Utf8 ? "utf-8" : "unknown-8bit";
    const bool eightBit =
        !plain && settings.EightBitMime && shape.Longest <= kMaxLineOctets && !shape.Nul;
    const char* encoding = plain ? "7bit" : eightBit ? "8bit" : "quoted-printable";
    const bool hasText = !shape.Empty;
    // A last line without a line end gets one.
    const std::string lastBreak =
        hasText && shape.Last != '\n' && shape.Last != '\r' ? "\r\n" : "";
    const std::string afterText = plain || eightBit ? lastBreak : "";
    TSegment body;
    if (plain || eightBit) {
        if (textFile.empty()) {
            body.Bytes = std::move(text);
        } else {
            body.Path = textFile;
            body.FileSize = textFileSize;
        }
        body.Canonical = true;
        body.Added = shape.Added;
    } else {
        if (!textFile.empty() && !ReadTextFile(textFile, textFileSize, text, why))
            return nullptr;
        std::string canonical;
        const std::size_t size = text.size() + static_cast<std::size_t>(shape.Added) + 2;
        canonical.reserve(size);
        TLineBreaks breaks(text);
        AppendCanonical(text, 0, size, breaks, canonical);
        canonical += lastBreak;
        std::string().swap(text);
        body.Bytes = QuotedPrintableEncode(canonical);
    }
    composed->eightBit_ = eightBit || (utf8 && settings.EightBitMime);

    const bool multipart = !files.empty();
    std::string boundary = settings.Boundary;
    while (multipart && (boundary.empty() || body.Bytes.find("--" + boundary) != std::string::npos))
        boundary = NewBoundary();

    // The header block: the five first lines as a caller of SendMail knows them.
    std::string head;
    {
        THeaderLine line("from");
        AppendMailbox(line, from, message.From, utf8);
        head += line.Text() + "\r\n";
    }
    if (std::all_of(to.begin(), to.end(), [](const TWritten& e) { return TrimBlanks(e.Text).empty(); }))
        head += "to: undisclosed-recipients:;\r\n";
    else
        head += AddressLine("to", to, utf8);
    head += "date: " + FormatMailDate(settings.Date) + "\r\n";
    {
        THeaderLine line("subject");
        line.AppendText(message.Subject, utf8);
        head += line.Text() + "\r\n";
    }
    head += std::string("x-mailer: ") + kMailerBanner + "\r\n";
    if (givenId.empty()) head += "message-id: <" + composed->messageId_ + ">\r\n";
    if (std::any_of(cc.begin(), cc.end(), [](const TWritten& e) { return !TrimBlanks(e.Text).empty(); }))
        head += AddressLine("cc", cc, utf8);

    const std::string textType = "text/plain; charset=" + charset;
    if (multipart) {
        head += "mime-version: 1.0\r\n";
        head += "content-type: multipart/mixed; boundary=\"" + boundary + "\"\r\n";
        // A multipart entity may only say 7bit or 8bit, after what its parts hold.
        if (eightBit) head += "content-transfer-encoding: 8bit\r\n";
    } else if (!plain) {
        head += "mime-version: 1.0\r\n";
        head += "content-type: " + textType + "\r\n";
        head += std::string("content-transfer-encoding: ") + encoding + "\r\n";
    }

    for (std::size_t i = 0; i < message.ExtraHeaders.size(); ++i) {
        const std::string& extra = message.ExtraHeaders[i];
        THeaderLine line(TextBefore(extra, ":"));
        const std::string value = TextAfter(extra, ":");
        if (!extraAddresses[i].Mailboxes.empty())
            AppendAddressList(line, extraAddresses[i].Mailboxes, value, utf8);
        else if (IsAscii(value))
            line.AppendAsWritten(value);  // its bytes stay: it may be structured or encoded
        else
            line.AppendText(value, utf8);
        head += line.Text() + "\r\n";
    }
    head += "\r\n";

    if (!multipart) {
        composed->segments_.push_back({.Bytes = std::move(head)});
        composed->segments_.push_back(std::move(body));
        composed->segments_.push_back({.Bytes = afterText});
    } else {
        const std::string delimiter = "--" + boundary + "\r\n";
        std::string bytes = head;
        if (hasText) {
            bytes += delimiter;
            bytes += "content-type: " + textType + "\r\n";
            bytes += std::string("content-transfer-encoding: ") + encoding + "\r\n\r\n";
            composed->segments_.push_back({.Bytes = std::move(bytes)});
            composed->segments_.push_back(std::move(body));
            // The line break before a delimiter belongs to the delimiter, so the text keeps
            // its own last one.
            bytes = afterText + "\r\n";
        }
        for (const TFile& file : files) {
            bytes += delimiter;
            THeaderLine type("content-type");
            type.Append(file.type);
            if (IsAscii(file.name)) type.AppendParameter("name", file.name);
            bytes += type.Text() + "\r\n";
            THeaderLine disposition("content-disposition");
            disposition.Append("attachment");
            disposition.AppendParameter("filename", file.name);
            bytes += disposition.Text() + "\r\n";
            bytes += "content-transfer-encoding: base64\r\n\r\n";
            composed->segments_.push_back({.Bytes = std::move(bytes)});
            composed->segments_.push_back({.Path = file.path, .FileSize = file.size});
            // The last Base64 line's CR LF serves as the delimiter's; an empty file has none.
            bytes = file.size == 0 ? "\r\n" : "";
        }
        bytes += "--" + boundary + "--\r\n";
        composed->segments_.push_back({.Bytes = std::move(bytes)});
    }

    for (const TSegment& segment : composed->segments_) {
        if (!segment.Path.empty() && !segment.Canonical)
            composed->size_ += Base64LinesSize(segment.FileSize);
        else
            composed->size_ += (segment.Path.empty()
                                    ? static_cast<std::int64_t>(segment.Bytes.size())
                                    : segment.FileSize) +
                               segment.Added;
    }
    return composed;
}

bool TComposedMessage::Fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    file_.Close();
    pending_.clear();
    pendingAt_ = 0;
    return false;
}

bool TComposedMessage::Refill() {
    pending_.clear();
    pendingAt_ = 0;
    while (segment_ < segments_.size()) {
        TSegment& segment = segments_[segment_];
        if (segment.Canonical && segment.Path.empty()) {
            ReadText(pending_, kTextChunk);
            if (!pending_.empty()) return true;
            continue;
        }
        if (segment.Path.empty()) {
            pending_.assign(segment.Bytes);  // kept: the message may be read again
            ++segment_;
            if (!pending_.empty()) return true;
            continue;
        }
        // An attachment, or a text file whose line ends are made CR LF as it is read.
        const std::string what = (segment.Canonical ? "text file " : "attachment ") + segment.Path;
        if (!segmentStarted_) {
            segmentStarted_ = true;
            if (!file_.Open(segment.Path)) return Fail(what + ": " + file_.Error());
            if (file_.Size() != segment.FileSize)
                return Fail(what + " changed size before it was sent (" +
                            std::to_string(segment.FileSize) + " bytes announced, " +
                            std::to_string(file_.Size()) + " now)");
            fileLeft_ = segment.FileSize;
            buffer_.resize(kFileChunk + 4);  // and what a text read carries to the next
            carried_ = 0;
        }
        if (fileLeft_ == 0) {
            // The size announced has been sent; more bytes mean the file grew meanwhile.
            char extra = 0;
            if (file_.Read(&extra, 1) > 0) return Fail(what + " grew while it was being sent");
            file_.Close();
            buffer_.clear();
            buffer_.shrink_to_fit();
            segmentStarted_ = false;
            ++segment_;
            continue;
        }
        // A whole chunk, so that its Base64 lines are those of the whole file.
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::int64_t>(fileLeft_, kFileChunk));
        char* const into = buffer_.data() + carried_;
        std::size_t got = 0;
        while (got < want) {
            const std::int64_t n = file_.Read(into + got, want - got);
            if (n < 0) return Fail(what + ": " + file_.Error());
            if (n == 0) return Fail(what + " shrank while it was being sent");
            got += static_cast<std::size_t>(n);
        }
        fileLeft_ -= static_cast<std::int64_t>(got);
        if (!segment.Canonical) {
            AppendBase64Lines(std::string_view(buffer_.data(), got), pending_);
            return true;
        }
        const std::string_view data(buffer_.data(), carried_ + got);
        const std::string_view whole = data.substr(0, fileLeft_ == 0 ? data.size() : WholePart(data));
        TLineBreaks breaks(whole);
        AppendCanonical(whole, 0, 2 * whole.size(), breaks, pending_);
        carried_ = data.size() - whole.size();
        std::memmove(buffer_.data(), buffer_.data() + whole.size(), carried_);
        if (!pending_.empty()) return true;
    }
    return false;
}

void TComposedMessage::ReadText(std::string& out, std::size_t room) {
    TSegment& segment = segments_[segment_];
    if (!textBreaks_) textBreaks_.emplace(segment.Bytes);
    textAt_ = AppendCanonical(segment.Bytes, textAt_, room, *textBreaks_, out);
    if (textAt_ == segment.Bytes.size()) {
        textBreaks_.reset();
        textAt_ = 0;
        ++segment_;
    }
}

bool TComposedMessage::Rewind() {
    if (!error_.empty()) return false;
    file_.Close();
    segment_ = 0;
    segmentStarted_ = false;
    pending_.clear();
    pendingAt_ = 0;
    textAt_ = 0;
    carried_ = 0;
    textBreaks_.reset();
    fileLeft_ = 0;
    return true;
}

std::size_t TComposedMessage::Read(std::string& out, std::size_t max) {
    if (!error_.empty()) return 0;
    std::size_t given = 0;
    while (given < max) {
        if (pendingAt_ == pending_.size()) {
            // Text goes straight into out, its line ends made CR LF on the way. A last byte
            // of room may be too little for a CR LF: the pending bytes take that case.
            if (segment_ < segments_.size() && segments_[segment_].Canonical &&
                segments_[segment_].Path.empty() && max - given >= 2) {
                const std::size_t before = out.size();
                ReadText(out, max - given);
                given += out.size() - before;
                continue;
            }
            if (!Refill()) break;
        }
        const std::size_t take = std::min(max - given, pending_.size() - pendingAt_);
        out.append(pending_, pendingAt_, take);
        pendingAt_ += take;
        given += take;
    }
    return given;
}

}  // namespace ravenpost
