#include "smtp/smtp_send.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>

#include "smtp/message_sources.h"
#include "platform/socket_api.h"
#include "util/text.h"

namespace ravenpost {

namespace {

constexpr std::string_view kCrLf = "\r\n";
// RFC 5321: the data ends with a line that holds a single full stop.
constexpr std::string_view kEndOfData = ".\r\n";
// Larger writes gain little on any link; per-line writes stall on delayed acknowledgements.
constexpr std::size_t kDataWriteSize = 64 * 1024;
// Why a step failed after a write that the server took nothing of for Timeout.
constexpr std::string_view kStoppedReading = "the server stopped reading (the send timed out)";

// A CR, LF or NUL inside a command argument would end the command line early (or truncate it
// on the server), so the rest of the value would be read as commands of its own.
bool FitsInCommandLine(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// A source that fails, or gives more or fewer bytes than it declared, leaves a message that
// must not be accepted; its reason, or empty when all is well.
std::string SourceFault(TMessageSource& message, std::int64_t declared, std::int64_t given) {
    std::string error = message.Error();
    if (!error.empty()) return "the message could not be read to its end: " + error;
    if (given != declared)
        return "the message gave " + std::to_string(given) + " bytes instead of the " +
               std::to_string(declared) + " it declared";
    return {};
}

enum class TPumpEnd { Done, WriteFailed, SourceFailed };

// Doubles every full stop that begins a line in out from position from on (RFC 5321
// transparency; the server strips it again). atLineStart says whether out[from] begins a line.
void StuffDots(std::string& out, std::size_t from, bool atLineStart) {
    const std::string_view region = std::string_view(out).substr(from);
    // The position of the next full stop that begins a line, after at. Full stops are rarer
    // than line ends: they are looked for, then what stands before them.
    auto next = [&region](std::size_t at) {
        for (std::size_t dot = region.find('.', at + 1); dot != std::string_view::npos;
             dot = region.find('.', dot + 1))
            if (region[dot - 1] == '\n') return dot;
        return std::string_view::npos;
    };
    std::size_t dot = atLineStart && !region.empty() && region[0] == '.' ? 0 : next(0);
    // Most text has no line that begins with a full stop: nothing to copy then.
    if (dot == std::string_view::npos) return;
    std::string stuffed;
    stuffed.reserve(region.size() + 64);
    std::size_t copied = 0;
    while (dot != std::string_view::npos) {
        stuffed.append(region.substr(copied, dot - copied));
        stuffed.push_back('.');
        copied = dot;
        dot = next(dot);
    }
    stuffed.append(region.substr(copied));
    out.replace(from, std::string::npos, stuffed);
}

// Sends the message dot-stuffed in writes of at most kDataWriteSize and leaves the last bytes
// with the end-of-data line in out, with room for a QUIT, for the caller to write. Stops at a
// failed write (the reply will not come) and at a source fault (then out holds no end of data).
TPumpEnd PumpDotStuffed(TTCPBlockSocket& sock, TMessageSource& message, std::int64_t declared,
                        std::string& out, std::string& fault) {
    // Room for the end of data and a QUIT behind the last data bytes.
    constexpr std::size_t kRoom = kDataWriteSize - kEndOfData.size() - 6;
    // A small message needs only its own size, not a whole write, so it takes no fresh memory
    // from the system.
    const std::int64_t expected = std::clamp<std::int64_t>(declared, 0, kDataWriteSize);
    out.reserve(out.size() + static_cast<std::size_t>(expected) + 64);
    std::int64_t given = 0;
    bool atLineStart = true;
    for (;;) {
        const std::size_t before = out.size();
        // One byte over the room, so that a full write always leaves a byte for the last one.
        const std::size_t got = message.Read(out, kRoom + 1 - before);
        if (got == 0) break;
        given += static_cast<std::int64_t>(got);
        StuffDots(out, before, atLineStart);
        atLineStart = out.back() == '\n';
        std::size_t sent = 0;
        while (out.size() - sent > kRoom) {
            if (sock.WriteBuffer(out.data() + sent, static_cast<std::int32_t>(kRoom)) < 0)
                return TPumpEnd::WriteFailed;
            sent += kRoom;
        }
        out.erase(0, sent);
    }
    fault = SourceFault(message, declared, given);
    if (!fault.empty()) return TPumpEnd::SourceFailed;
    // A source that breaks its promise of CR LF line ends must not hide the end of data.
    if (!out.empty() && !out.ends_with(kCrLf)) out.append(kCrLf);
    out.append(kEndOfData);
    return TPumpEnd::Done;
}

// "ddd-" goes on to another line: the first '-' stands right after the code.
bool AnnouncesMore(const std::string& line) { return line.find('-') == 3; }

std::int32_t CodeOf(const std::string& line) {
    if (line.size() < 3) return 0;
    std::int32_t code = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        code = code * 10 + (line[i] - '0');
    }
    return code;
}

bool IsHelloAccepted(std::int32_t code) { return code >= 250 && code <= 259; }

// A subject or detail of a status code: digits only, else 0 like any other text that is no
// number; a sign is no digit ("4.-4.1" must not give a subject of -4).
std::int32_t StatusNumber(const std::string& text) {
    return text.find_first_not_of("0123456789") == std::string::npos ? StrToIntDef(text, 0) : 0;
}

}  // namespace

TSMTPSend::TSMTPSend() : TSMTPSend(std::string()) {
    Sock.OpenSocket();
    HeloName = Sock.LocalHostName();
    lookUpHeloName_ = false;
}

TSMTPSend::TSMTPSend(std::string heloName) : HeloName(std::move(heloName)) {
    // A hostile server must not make a single reply line grow without end.
    Sock.LineLimit = kMaxReplyLineLength;
    lookUpHeloName_ = HeloName.empty();
}

void TSMTPSend::SendCommand(std::string_view command, std::string_view traceAs) {
    std::string line;
    line.reserve(command.size() + kCrLf.size());
    line.append(command).append(kCrLf);
    if (Trace) Trace(TTraceKind::Sent, std::string(traceAs.empty() ? command : traceAs));
    if (batch_ != nullptr) {
        batch_->append(line);
        return;
    }
    Sock.WriteText(line);
}

void TSMTPSend::TraceNote(const std::string& line) {
    if (Trace) Trace(TTraceKind::Note, line);
}

std::int32_t TSMTPSend::ReadReply() {
    ReplyLines.clear();
    bool overCap = false, mixed = false;
    std::size_t bytes = 0;
    std::int32_t firstCode = 0;
    for (;;) {
        ReplyLines.push_back(Sock.ReadLine(Timeout));
        ReplyText = ReplyLines.back();
        if (Trace && Sock.LastErrorCode == 0) Trace(TTraceKind::Received, ReplyText);
        if (Sock.LastErrorCode == WSAENOBUFS) {
            overCap = true;
            break;
        }
        if (Sock.LastErrorCode != 0) break;
        // Bounded like an over-long line, and reported the same way: a thousand lines of the
        // longest length would hold 64 MB, far beyond any real reply.
        bytes += ReplyText.size() + kCrLf.size();
        if (bytes > static_cast<std::size_t>(kMaxReplyBytes)) {
            Sock.LastErrorCode = WSAENOBUFS;
            overCap = true;
            break;
        }
        if (ReplyLines.size() == 1)
            firstCode = CodeOf(ReplyText);
        else if (firstCode != 0 && CodeOf(ReplyText) != firstCode)
            mixed = true;  // read on to its end, so that the whole of it can be shown
        if (!AnnouncesMore(ReplyText)) break;
        if (ReplyLines.size() >= static_cast<std::size_t>(kMaxReplyLines)) {
            Sock.LastErrorCode = WSAENOBUFS;
            overCap = true;
            break;
        }
    }
    // RFC 5321 gives every line of a reply the same code: with two, neither can be taken as
    // the server's answer, and what the server did is unknown, so nothing more is said.
    brokenReply_ = mixed && Sock.LastErrorCode == 0;
    if (brokenReply_) Sock.LastErrorCode = WSAECONNABORTED;
    // A reply that did not end leaves its rest (or a late reply) on the way, which would be
    // read as the answer to the next command: the connection is of no more use.
    if (Sock.LastErrorCode != 0) Sock.DropSocket();
    if (overCap || brokenReply_) {
        ReplyCode = 0;
        StatusClass = StatusSubject = StatusDetail = 0;
        return ReplyCode;
    }
    ReplyCode = CodeOf(ReplyLines.front());
    ParseStatusCode(ReplyLines.front());
    return ReplyCode;
}

void TSMTPSend::ParseStatusCode(const std::string& line) {
    StatusClass = StatusSubject = StatusDetail = 0;
    // RFC 3463 "class.subject.detail" follows the three-digit code and its separator.
    std::string rest = line.size() > 4 ? line.substr(4) : std::string();
    const std::string classText = TextBefore(rest, ".");
    rest = TextAfter(rest, ".");
    const std::int32_t statusClass = StrToIntDef(classText, 0);
    if (classText.size() != 1 || statusClass == 0) return;
    const std::string subjectText = TextBefore(rest, ".");
    rest = TextAfter(rest, ".");
    if (subjectText.empty() || subjectText.size() > 3) return;
    const std::string detailText = TextBefore(rest, " ");
    if (detailText.empty() || detailText.size() > 3) return;
    StatusClass = statusClass;
    StatusSubject = StatusNumber(subjectText);
    StatusDetail = StatusNumber(detailText);
}

bool TSMTPSend::OpenConnection() {
    Sock.DropSocket();
    Sock.OpenSocket();
    Sock.ConnectTimeout = ConnectTimeout;
    Sock.SendTimeout = Timeout;
    // RFC 8314: TLS from the first byte has a port of its own.
    const bool implicitDefault = TlsMode == TTlsMode::Implicit && TargetPort == "smtp";
    Sock.ConnectTo(TargetHost, implicitDefault ? "smtps" : TargetPort);
    if (Sock.LastErrorCode == 0 && !Sock.ConnectedAddress.empty())
        TraceNote(Sock.ViaProxy ? "connected through the proxy at " + Sock.ConnectedAddress
                                : "connected to " + Sock.ConnectedAddress);
    return Sock.LastErrorCode == 0;
}

std::int32_t TSMTPSend::ReadWholeReply() {
    const std::int32_t code = ReadReply();
    return Sock.LastErrorCode == 0 ? code : 0;
}

std::string TSMTPSend::OutOfStepReason(std::string_view command) const {
    const std::string what(command);
    if (brokenReply_)
        return "the reply to " + what + " is broken (its lines carry different codes): " +
               JoinedReply(ReplyLines);
    switch (Sock.LastErrorCode) {
        case WSAENOBUFS: return "the reply to " + what + " broke the size limits for replies";
        case WSAETIMEDOUT:
            return Sock.SendTimedOut() ? std::string(kStoppedReading)
                                       : "no reply to " + what + " came in time";
        case 0: return "the reply to " + what + " has no reply code";
        default: return "the connection broke before the reply to " + what;
    }
}

// The socket's own text says what a time-out or a broken connection is; "No buffer space"
// would not explain a reply over the caps, nor a connection abort a broken reply.
void TSMTPSend::NoteBrokenCap(std::string_view command) {
    if (Sock.LastErrorCode == WSAENOBUFS || brokenReply_) FailedReason = OutOfStepReason(command);
}

bool TSMTPSend::SayEhlo() {
    if (!FitsInCommandLine(HeloName)) return false;
    SendCommand("EHLO " + HeloName);
    return IsHelloAccepted(ReadWholeReply());
}

bool TSMTPSend::SayHelo() {
    if (!FitsInCommandLine(HeloName)) return false;
    SendCommand("HELO " + HeloName);
    return IsHelloAccepted(ReadWholeReply());
}

bool TSMTPSend::StartSession() {
    Extended = true;
    Authenticated = false;
    Capabilities.clear();
    SizeAdvertised = false;
    MaxMessageSize = 0;
    FailedStep.clear();
    FailedReason.clear();
    quitSent_ = quitAnswered_ = false;

    if (!OpenConnection()) {
        // A socket that never connected takes no QUIT: EndSession then does nothing.
        Sock.DropSocket();
        FailedStep = "connect";
        if (Sock.ResolveError != 0)
            FailedReason = "the host name could not be resolved: " +
                           TBlockSocket::GetErrorDesc(Sock.ResolveError);
        return false;
    }
    if (lookUpHeloName_) {
        // A lookup can take a while (a resolver may be asked); the greeting is coming meanwhile.
        if (HeloName.empty()) HeloName = Sock.LocalHostName();
        lookUpHeloName_ = false;
    }
    if (TlsMode == TTlsMode::Implicit && !BeginTls()) return false;
    if (ReadWholeReply() != 220) {
        FailedStep = "greeting";
        NoteBrokenCap("the greeting");
        return false;
    }
    if (!SayHello()) {
        FailedStep = "hello";
        return false;
    }
    if (!NegotiateStartTls()) return false;

    const bool credentials = !User.empty() || !Password.empty() || !OAuth2Token.empty();
    if (credentials && TlsMode != TTlsMode::None) {
        if (!LogInProtected()) return false;
    } else if (credentials && Extended) {
        // Without TLS settings a refused login is left for MAIL to show, as it always was.
        Authenticated = LogIn();
        FailedReason.clear();
    }
    // A login that went through may still have broken the connection in the EHLO after it.
    if (credentials && Sock.Handle == INVALID_SOCKET) {
        FailedStep = "login";
        NoteBrokenCap("the login");
        return false;
    }

    // After HELO the server has said nothing about its extensions.
    if (!Extended) return true;
    const std::string size = FindCapability("SIZE");
    if (!size.empty()) {
        SizeAdvertised = true;
        // "SIZE" and the blank after it, then the limit (RFC 1870, digits only); none stated,
        // and a negative one that no limit can be, read as 0.
        MaxMessageSize = std::max<std::int32_t>(
            0, StrToIntDef(size.size() > 5 ? std::string_view(size).substr(5) : "", 0));
    }
    return true;
}

bool TSMTPSend::SayHello() {
    Extended = true;
    Capabilities.clear();
    if (!SayEhlo()) {
        // HELO only after a whole refusal: a reply cut off or over the caps has closed the
        // connection, and what is left of it would be read as the answer to HELO.
        if (Sock.Handle == INVALID_SOCKET) {
            NoteBrokenCap("EHLO");
            return false;
        }
        Extended = false;
        if (SayHelo()) return true;
        NoteBrokenCap("HELO");
        return false;
    }
    // The first line carries the server's name, the others one extension each after "250-".
    Capabilities = TCapabilities::OfEhloReply(ReplyLines);
    return true;
}

bool TSMTPSend::NegotiateStartTls() {
    if (TlsMode != TTlsMode::StartTlsIfOffered && TlsMode != TTlsMode::StartTlsRequired)
        return true;
    const bool required = TlsMode == TTlsMode::StartTlsRequired;
    if (!Extended || FindCapability("STARTTLS").empty()) {
        if (!required) return true;
        FailedStep = "tls";
        FailedReason = "the server does not offer STARTTLS";
        return false;
    }
    SendCommand("STARTTLS");
    if (ReadWholeReply() != 220) {
        // A refusal leaves the connection as it was; a broken one is of no further use.
        const bool refused = ReplyCode != 0 && Sock.LastErrorCode == 0;
        if (!required && refused) return true;
        FailedStep = "tls";
        if (refused)
            FailedReason = "the server refused STARTTLS";
        else
            NoteBrokenCap("STARTTLS");
        return false;
    }
    if (!BeginTls()) return false;
    // RFC 3207: what the server said before TLS may have been forged; ask again.
    if (!SayHello()) {
        FailedStep = "hello";
        return false;
    }
    return true;
}

bool TSMTPSend::BeginTls() {
    const std::int32_t limit = ConnectTimeout >= 0 ? ConnectTimeout : Timeout;
    if (!Sock.StartTls(TargetHost, Tls, limit)) {
        FailedStep = "tls";
        FailedReason = Sock.LastErrorText();
        // The server is in the middle of a handshake (or has been spoken to by a stranger):
        // no plain command can follow, not even QUIT.
        Sock.DropSocket();
        return false;
    }
    const TTlsSession& tls = *Sock.Tls();
    TraceNote("TLS started: " + tls.Version() + ", cipher " + tls.Cipher() + ", certificate " +
              (tls.PeerSubject().empty() ? "(none)" : tls.PeerSubject()));
    if (!Tls.Verify) TraceNote("the server's certificate is not checked (verification is off)");
    return true;
}

void TSMTPSend::EndSession() {
    if (Sock.Handle == INVALID_SOCKET) return;
    if (!quitSent_) SendCommand("QUIT");
    if (!quitAnswered_) ReadReply();
    quitSent_ = quitAnswered_ = false;
    Sock.DropSocket();
}

bool TSMTPSend::SetSender(const std::string& address, std::int32_t size) {
    FailedStep = "sender";
    if (!FitsInCommandLine(address)) return false;
    std::string command = "MAIL FROM:<" + address + ">";
    if (SizeAdvertised && size > 0) command += " SIZE=" + std::to_string(size);
    SendCommand(command);
    if (ReadWholeReply() != 250) return false;
    FailedStep.clear();
    return true;
}

bool TSMTPSend::AddRecipient(const std::string& address) {
    FailedStep = "recipient";
    if (!FitsInCommandLine(address)) return false;
    SendCommand("RCPT TO:<" + address + ">");
    // 251 (forwarded) is not taken as a plain acceptance.
    if (ReadWholeReply() != 250) return false;
    FailedStep.clear();
    return true;
}

bool TSMTPSend::TransmitData(const TStrings& lines) {
    FailedStep = "data";
    SendCommand("DATA");
    if (ReadWholeReply() != 354) return false;

    FailedStep = "message";
    TLinesSource message(lines);
    std::string out;
    std::string fault;
    // A list in memory cannot fail; a failed write shows in the reply to the end of data.
    if (PumpDotStuffed(Sock, message, message.Size(), out, fault) == TPumpEnd::Done)
        Sock.WriteBuffer(out.data(), static_cast<std::int32_t>(out.size()));
    if (ReadWholeReply() != 250) return false;
    FailedStep.clear();
    return true;
}

std::string TSMTPSend::FindCapability(const std::string& keyword) {
    const std::string wanted = UpperAscii(keyword);
    for (const std::string_view line : Capabilities) {
        if (line.size() >= wanted.size() && UpperAscii(line.substr(0, wanted.size())) == wanted)
            return std::string(line);
    }
    return {};
}

namespace {

// Larger chunks gain nothing on any link and cost memory; each BDAT carries at most this.
constexpr std::size_t kChunkSize = 1 << 20;
// Replies a pipelining client leaves unread before it waits for them: a server that writes its
// replies before reading on must never wait on a full receive buffer of ours while we wait on
// it. A thousand short replies fill a few tens of KiB.
constexpr std::size_t kMaxUnreadReplies = 1000;
// Commands gathered into one write of a long pipelined group.
constexpr std::size_t kCommandsPerWrite = 100;
// The largest message that leaves in one burst with its envelope, before the server has
// accepted sender and recipient: what a refusal may cost on the wire.
constexpr std::int64_t kEnvelopeBurstSize = 64 * 1024;

// What a reply answers, so that each reply is judged by its own command.
enum class TAnswerTo { Sender, Recipient, Data, EndOfData, Chunk, LastChunk, Reset };

struct TPending {
    TAnswerTo what;
    std::string command;    // as sent, for a report
    std::string recipient;  // for TAnswerTo::Recipient
};

const char* StepOf(TAnswerTo what) {
    switch (what) {
        case TAnswerTo::Sender: return "sender";
        case TAnswerTo::Recipient: return "recipient";
        case TAnswerTo::Data: return "data";
        default: return "message";
    }
}

std::int32_t ExpectedCode(TAnswerTo what) { return what == TAnswerTo::Data ? 354 : 250; }

struct TReplyCopy {
    std::int32_t code = 0;
    std::string text;
    TReplyLines lines;
    std::int32_t status[3] = {0, 0, 0};
};

// An extension keyword of the EHLO reply, matched as a whole word (ASCII case ignored).
bool Offers(const TCapabilities& capabilities, std::string_view keyword) {
    for (const std::string_view line : capabilities) {
        const std::string_view word = line.substr(0, line.find(' '));
        if (UpperAscii(word) == keyword) return true;
    }
    return false;
}

}  // namespace

// One SendTransaction: the commands, the replies still to read and what each answers, and the
// first refusal, which is what the caller is told even when later replies are read after it.
class TTransactionRun {
public:
    TTransactionRun(TSMTPSend& smtp, const TEnvelope& envelope, TMessageSource& message,
                    TSessionAfter after)
        : s_(smtp), envelope_(envelope), message_(message), quit_(after == TSessionAfter::Quit) {
        s_.batch_ = &out_;
    }
    ~TTransactionRun() { s_.batch_ = nullptr; }
    TTransactionRun(const TTransactionRun&) = delete;
    TTransactionRun& operator=(const TTransactionRun&) = delete;

    bool Run();

private:
    void Queue(std::string command, TAnswerTo what, std::string recipient = {}) {
        s_.SendCommand(command);
        unread_.push_back({what, std::move(command), std::move(recipient)});
    }
    void QueueQuit() {
        s_.SendCommand("QUIT");
        s_.quitSent_ = true;
    }
    // A failed write shows in the next reply, which then does not come.
    void Flush() {
        if (out_.empty()) return;
        s_.Sock.WriteBuffer(out_.data(), static_cast<std::int32_t>(out_.size()));
        out_.clear();
    }
    bool ReadAll();
    bool ReadOne();
    bool ReplyWaiting();
    // Writes what is queued, reads the replies already here, and waits for more only while
    // too many are unread. False when the connection was lost.
    bool TakeWaitingReplies();
    bool SendData();
    bool SendChunks();
    bool EndRefused();
    bool Refuse(const char* step, const std::string& recipient, std::string reason);
    bool Lose(const char* step, const std::string& recipient, std::string reason);
    bool SourceFailed(std::string reason);
    // Fails the step for a reply beyond the commands: one waiting, or (surplusRead) the one
    // just read into the reply fields.
    bool TooManyReplies(const char* step, bool surplusRead = false);
    // Whether the server has closed the connection with nothing left to read; call only when
    // something is waiting.
    bool Closed();
    // After the answer that accepted the message: true unless a reply beyond the commands
    // shows that answer may have been another command's.
    bool FinishAccepted();
    bool Finish(bool sent);
    // The session's reply fields as they are, and put back.
    TReplyCopy ReplyNow() const {
        return {s_.ReplyCode, s_.ReplyText, s_.ReplyLines,
                {s_.StatusClass, s_.StatusSubject, s_.StatusDetail}};
    }
    void PutReply(const TReplyCopy& reply);
    void RecordFailure(const TPending& pending);
    void ApplyFailure();
    // With DeliverToAccepted: the first refusal becomes the failure when nobody was accepted.
    void FailWhenNoneAccepted();

    TSMTPSend& s_;
    const TEnvelope& envelope_;
    TMessageSource& message_;
    const bool quit_;
    bool pipelining_ = false;
    bool chunking_ = false;
    std::int64_t size_ = 0;
    std::string out_;  // commands (and data) for the next write
    std::deque<TPending> unread_;
    bool lost_ = false;            // the connection is closed: nothing more goes or comes
    bool dataAccepted_ = false;    // DATA was answered 354
    bool recipientAccepted_ = false;
    bool failed_ = false;
    TAnswerTo failedWhat_ = TAnswerTo::Sender;
    std::string failedStep_;
    std::string failedRecipient_;
    TReplyCopy failedReply_;
    // With DeliverToAccepted, the first recipient refused while others may still be accepted.
    std::optional<TPending> firstRefusal_;
    TReplyCopy firstRefusalReply_;
};

bool TTransactionRun::Run() {
    s_.FailedStep.clear();
    s_.FailedRecipient.clear();
    s_.FailedReason.clear();
    s_.RecipientReplies.clear();
    s_.quitSent_ = s_.quitAnswered_ = false;

    if (!FitsInCommandLine(envelope_.From))
        return Refuse("sender", "", "the sender address holds a line break or NUL byte");
    if (envelope_.Recipients.empty()) return Refuse("recipient", "", "no recipient was given");
    for (const std::string& to : envelope_.Recipients)
        if (!FitsInCommandLine(to))
            return Refuse("recipient", to, "the recipient address holds a line break or NUL byte");
    // Without these extensions the server may take the message apart or refuse it later.
    if (envelope_.EightBitMime && !Offers(s_.Capabilities, "8BITMIME"))
        return Refuse("sender", "", "the server does not accept 8-bit messages (no 8BITMIME)");
    if (envelope_.SmtpUtf8 && !Offers(s_.Capabilities, "SMTPUTF8"))
        return Refuse("sender", "", "the server does not accept UTF-8 addresses (no SMTPUTF8)");
    // Checked here too: a caller's value must not reach the command line unchecked.
    const TDsnRequest& dsn = envelope_.Dsn;
    const std::string notify = DsnNotifyValue(dsn.Notify);
    const std::string ret = DsnReturnValue(dsn.Return);
    if (!dsn.Notify.empty() && notify.empty())
        return Refuse("sender", "", std::string("the delivery status request's NOTIFY must be ") +
                                        kDsnNotifyForms);
    if (!dsn.Return.empty() && ret.empty())
        return Refuse("sender", "", std::string("the delivery status request's RET must be ") +
                                        kDsnReturnForms);
    if (!dsn.EnvelopeId.empty() && !IsDsnEnvelopeId(dsn.EnvelopeId))
        return Refuse("sender", "", std::string("the delivery status request's ENVID must be ") +
                                        kDsnEnvelopeIdForms);
    size_ = message_.Size();
    if (size_ < 0) return Refuse("message", "", "the message could not tell its size");
    // RFC 1870: a message over the limit the server stated would be refused after crossing
    // the wire whole (with pipelined chunks, before any reply is read).
    if (s_.SizeAdvertised && s_.MaxMessageSize > 0 && size_ > s_.MaxMessageSize)
        return Refuse("size", "",
                      "message is " + GroupedDigits(size_) + " bytes; the server accepts at most " +
                          GroupedDigits(s_.MaxMessageSize));

    pipelining_ = s_.UsePipelining && s_.Extended && Offers(s_.Capabilities, "PIPELINING");
    chunking_ = s_.UseChunking && s_.Extended && Offers(s_.Capabilities, "CHUNKING");

    // RFC 3461: a server that does not offer DSN would refuse the parameters; the message
    // matters more than the report on it.
    const bool withDsn = dsn.Wanted() && s_.Extended && Offers(s_.Capabilities, "DSN");
    if (dsn.Wanted() && !withDsn)
        s_.TraceNote("the server does not offer DSN; the delivery status request was dropped");

    std::string mailFrom = "MAIL FROM:<" + envelope_.From + ">";
    if (s_.SizeAdvertised && size_ > 0) mailFrom += " SIZE=" + std::to_string(size_);
    if (envelope_.EightBitMime) mailFrom += " BODY=8BITMIME";
    if (envelope_.SmtpUtf8) mailFrom += " SMTPUTF8";
    if (withDsn && !ret.empty()) mailFrom += " RET=" + ret;
    if (withDsn && !dsn.EnvelopeId.empty()) mailFrom += " ENVID=" + XText(dsn.EnvelopeId);
    auto rcptTo = [&](const std::string& to) {
        std::string command = "RCPT TO:<" + to + ">";
        if (!withDsn) return command;
        if (!notify.empty()) command += " NOTIFY=" + notify;
        return command + " ORCPT=rfc822;" + XText(to);
    };

    if (pipelining_) {
        Queue(mailFrom, TAnswerTo::Sender);
        for (std::size_t i = 0; i < envelope_.Recipients.size(); ++i) {
            const std::string& to = envelope_.Recipients[i];
            Queue(rcptTo(to), TAnswerTo::Recipient, to);
            if ((i + 2) % kCommandsPerWrite == 0 && !TakeWaitingReplies()) return false;
        }
        // With one recipient its refusal leaves nobody to deliver to, so a small message may
        // leave with the envelope; with more, or a larger message, which a refused sender or
        // recipient would have cost on the wire whole, it waits for the envelope's answers.
        if (chunking_ && envelope_.Recipients.size() == 1 && size_ <= kEnvelopeBurstSize)
            return SendChunks();
        if (!chunking_) Queue("DATA", TAnswerTo::Data);
        if (!ReadAll()) return false;
        FailWhenNoneAccepted();
    } else {
        Queue(mailFrom, TAnswerTo::Sender);
        if (!ReadAll()) return false;
        for (std::size_t i = 0; i < envelope_.Recipients.size() && !failed_; ++i) {
            const std::string& to = envelope_.Recipients[i];
            Queue(rcptTo(to), TAnswerTo::Recipient, to);
            if (!ReadAll()) return false;
        }
        FailWhenNoneAccepted();
        if (!failed_ && !chunking_) {
            Queue("DATA", TAnswerTo::Data);
            if (!ReadAll()) return false;
        }
    }
    if (failed_) return EndRefused();
    return chunking_ ? SendChunks() : SendData();
}

bool TTransactionRun::ReadAll() {
    Flush();
    while (!unread_.empty())
        if (!ReadOne()) return false;
    return true;
}

bool TTransactionRun::ReadOne() {
    const TPending pending = std::move(unread_.front());
    unread_.pop_front();
    const std::int32_t code = s_.ReadWholeReply();
    if (code == 0) {
        // Without a whole reply the next one cannot be matched to its command any more.
        return Lose(StepOf(pending.what), pending.recipient,
                    s_.OutOfStepReason(pending.command));
    }
    if (pending.what == TAnswerTo::Reset) return true;  // the transaction is over either way
    if (pending.what == TAnswerTo::Data && code == 354) dataAccepted_ = true;
    if (pending.what == TAnswerTo::Recipient) {
        s_.RecipientReplies.push_back({pending.recipient, code, s_.ReplyText, s_.StatusClass,
                                       s_.StatusSubject, s_.StatusDetail, s_.ReplyLines});
        if (code == 250) recipientAccepted_ = true;
        if (code != 250 && envelope_.DeliverToAccepted && envelope_.Recipients.size() > 1) {
            // The others may still be accepted; the refusal counts only if none is.
            if (!firstRefusal_) {
                firstRefusal_ = pending;
                firstRefusalReply_ = ReplyNow();
            }
            return true;
        }
    }
    if (code != ExpectedCode(pending.what) && !failed_) RecordFailure(pending);
    return true;
}

void TTransactionRun::FailWhenNoneAccepted() {
    if (recipientAccepted_ || !firstRefusal_) return;
    // A DATA refused for want of recipients says less than the recipients' own refusals.
    if (failed_ && failedWhat_ != TAnswerTo::Data) return;
    RecordFailure(*firstRefusal_);
    failedReply_ = firstRefusalReply_;
}

void TTransactionRun::RecordFailure(const TPending& pending) {
    failed_ = true;
    failedWhat_ = pending.what;
    failedStep_ = StepOf(pending.what);
    // RFC 3463 X.3.4: the message is too big for the system; the sender is not at fault.
    if (pending.what == TAnswerTo::Sender && s_.StatusSubject == 3 && s_.StatusDetail == 4)
        failedStep_ = "size";
    failedRecipient_ = pending.recipient;
    failedReply_ = ReplyNow();
}

void TTransactionRun::PutReply(const TReplyCopy& reply) {
    s_.ReplyCode = reply.code;
    s_.ReplyText = reply.text;
    s_.ReplyLines = reply.lines;
    s_.StatusClass = reply.status[0];
    s_.StatusSubject = reply.status[1];
    s_.StatusDetail = reply.status[2];
}

// The refusal is what the caller hears about, whatever replies were read after it.
void TTransactionRun::ApplyFailure() {
    s_.FailedStep = failedStep_;
    s_.FailedRecipient = failedRecipient_;
    PutReply(failedReply_);
}

bool TTransactionRun::TakeWaitingReplies() {
    Flush();
    while (!unread_.empty() && (unread_.size() > kMaxUnreadReplies || ReplyWaiting()))
        if (!ReadOne()) return false;
    return true;
}

bool TTransactionRun::ReplyWaiting() {
    return !s_.Sock.ReadAhead.empty() || s_.Sock.WaitReadable(0);
}

bool TTransactionRun::SendData() {
    // Anything the server sends now would be read as the answer to the end of data.
    if (ReplyWaiting()) return TooManyReplies("data");
    std::string fault;
    switch (PumpDotStuffed(s_.Sock, message_, size_, out_, fault)) {
        case TPumpEnd::WriteFailed:
            out_.clear();
            return Lose("message", "", s_.Sock.SendTimedOut()
                                           ? std::string(kStoppedReading)
                                           : "the connection broke while the message was sent");
        case TPumpEnd::SourceFailed: return SourceFailed(std::move(fault));
        case TPumpEnd::Done: break;
    }
    unread_.push_back({TAnswerTo::EndOfData, "the end of the message", ""});
    if (quit_ && pipelining_) QueueQuit();
    if (!ReadAll()) return false;
    if (failed_) {
        ApplyFailure();
        return Finish(false);
    }
    return FinishAccepted();
}

bool TTransactionRun::SendChunks() {
    if (unread_.empty() && ReplyWaiting()) return TooManyReplies("message");
    std::string chunk;
    chunk.reserve(static_cast<std::size_t>(std::min<std::int64_t>(size_, kChunkSize)));
    std::int64_t given = 0;
    for (;;) {
        chunk.clear();
        while (chunk.size() < kChunkSize && message_.Read(chunk, kChunkSize - chunk.size()) > 0) {
        }
        given += static_cast<std::int64_t>(chunk.size());
        bool last = chunk.size() < kChunkSize || given >= size_;
        if (last && chunk.size() == kChunkSize) {
            // A full chunk at the declared size: the source must have nothing more.
            std::string probe;
            given += static_cast<std::int64_t>(message_.Read(probe, 1));
        }
        std::string fault = last ? SourceFault(message_, size_, given)
                                 : SourceFault(message_, given, given);
        if (!fault.empty()) return SourceFailed(std::move(fault));

        // RFC 3030: the chunk's bytes follow its command as they are, with no dot-stuffing.
        Queue("BDAT " + std::to_string(chunk.size()) + (last ? " LAST" : ""),
              last ? TAnswerTo::LastChunk : TAnswerTo::Chunk);
        out_.append(chunk);
        if (last && quit_ && pipelining_) QueueQuit();
        Flush();
        if (last) break;
        // Without PIPELINING every chunk waits for its reply.
        if (!(pipelining_ ? TakeWaitingReplies() : ReadAll())) return false;
        if (failed_) break;  // no chunk after a refusal
    }
    if (!ReadAll()) return false;
    if (failed_) return EndRefused();
    return FinishAccepted();
}

bool TTransactionRun::EndRefused() {
    ApplyFailure();
    if (dataAccepted_) {
        // The server waits for a message that must not go: only closing the connection
        // without the end of data keeps it from delivering to the accepted recipients.
        lost_ = true;
        s_.Sock.DropSocket();
        s_.FailedReason = "the server accepted DATA although the transaction failed; the "
                          "connection was closed so that no message goes";
        return false;
    }
    // A transaction left open (recipients given, message not ended, or a chunk refused) is
    // reset. QUIT ends it too, so RSET is left out when QUIT has left already, and in the
    // plain exchange with QUIT to follow at once, unless recipients were accepted that the
    // refusal of another one drops.
    const bool open = failedWhat_ == TAnswerTo::Recipient || failedWhat_ == TAnswerTo::Data ||
                      failedWhat_ == TAnswerTo::Chunk;
    const bool dropsAccepted = failedWhat_ == TAnswerTo::Recipient && recipientAccepted_;
    if (open && !s_.quitSent_ && (!quit_ || pipelining_ || dropsAccepted)) {
        Queue("RSET", TAnswerTo::Reset);
        if (quit_) QueueQuit();
        if (!ReadAll()) return false;
        ApplyFailure();
    }
    return Finish(false);
}

bool TTransactionRun::Refuse(const char* step, const std::string& recipient,
                             std::string reason) {
    s_.FailedStep = step;
    s_.FailedRecipient = recipient;
    s_.FailedReason = std::move(reason);
    // Nothing was sent: the reply fields would still hold EHLO's 250, which no caller should
    // take for the server's word on this transaction.
    s_.ReplyCode = 0;
    s_.ReplyText.clear();
    s_.ReplyLines.clear();
    s_.StatusClass = s_.StatusSubject = s_.StatusDetail = 0;
    return Finish(false);
}

bool TTransactionRun::Lose(const char* step, const std::string& recipient, std::string reason) {
    lost_ = true;
    unread_.clear();
    s_.Sock.DropSocket();
    if (failed_) {
        // The first refusal still says most about what went wrong.
        ApplyFailure();
    } else {
        s_.FailedStep = step;
        s_.FailedRecipient = recipient;
    }
    s_.FailedReason = std::move(reason);
    return false;
}

bool TTransactionRun::Closed() {
    char probe;
    return s_.Sock.ReadAhead.empty() && s_.Sock.PeekData(&probe, 1) <= 0;
}

bool TTransactionRun::TooManyReplies(const char* step, bool surplusRead) {
    // The last reply read was right for its command, or was taken for it; what follows it is
    // the fault, or the end of the connection.
    std::string reason = "the server sent more replies than there were commands";
    if (surplusRead) reason += ": " + JoinedReply(s_.ReplyLines);
    s_.ReplyCode = 0;
    s_.ReplyText.clear();
    s_.ReplyLines.clear();
    s_.StatusClass = s_.StatusSubject = s_.StatusDetail = 0;
    // A server that closed or reset the connection sent no reply more: that is a lost
    // connection, worth another try, not a server out of step.
    if (!surplusRead && Closed()) {
        if (s_.Sock.LastErrorCode == 0) s_.Sock.LastErrorCode = WSAECONNRESET;
        return Lose(step, "", "the server closed the connection");
    }
    // Which reply answered what is unknown: the session ends it, and another try may pass.
    s_.Sock.LastErrorCode = WSAECONNABORTED;
    return Lose(step, "", std::move(reason));
}

bool TTransactionRun::FinishAccepted() {
    const std::int32_t error = s_.Sock.LastErrorCode;
    if (s_.quitSent_) {
        // QUIT left with the message: its 221 is the one reply still due, and comes after any
        // reply the server sent too many, which would otherwise pass unseen. The reply fields
        // keep the answer to the message.
        const TReplyCopy answer = ReplyNow();
        const std::int32_t code = s_.ReadWholeReply();
        if (code != 0 && code != 221) return TooManyReplies("message", true);
        // No whole reply to QUIT takes nothing from a message the server accepted.
        s_.quitAnswered_ = true;
        PutReply(answer);
        s_.Sock.LastErrorCode = error;
        return true;
    }
    // A close right after the answer takes nothing from it either.
    if (ReplyWaiting() && !Closed()) return TooManyReplies("message");
    s_.Sock.LastErrorCode = error;
    return Finish(true);
}

bool TTransactionRun::SourceFailed(std::string reason) {
    // Nothing of the end of data has left: closing now makes the server drop what it has.
    out_.clear();
    lost_ = true;
    unread_.clear();
    s_.Sock.DropSocket();
    s_.FailedStep = "message";
    s_.FailedReason = std::move(reason);
    s_.ReplyCode = 0;
    s_.ReplyText.clear();
    s_.ReplyLines.clear();
    s_.StatusClass = s_.StatusSubject = s_.StatusDetail = 0;
    return false;
}

bool TTransactionRun::Finish(bool sent) {
    if (quit_ && !lost_ && !s_.quitSent_) {
        // The report is about the transaction, not about the write of QUIT.
        const std::int32_t error = s_.Sock.LastErrorCode;
        QueueQuit();
        Flush();
        s_.Sock.LastErrorCode = error;
    }
    return sent;
}

bool TSMTPSend::SendTransaction(const TEnvelope& envelope, TMessageSource& message) {
    return SendTransaction(envelope, message, TSessionAfter::Open);
}

bool TSMTPSend::SendTransaction(const TEnvelope& envelope, TMessageSource& message,
                                TSessionAfter after) {
    TTransactionRun run(*this, envelope, message, after);
    return run.Run();
}

THostPort SplitHostPort(const std::string& text) {
    const std::size_t colon = text.rfind(':');
    if (colon != std::string::npos && colon > 0 && colon + 1 < text.size() &&
        text.find(':') == colon)
        return {text.substr(0, colon), text.substr(colon + 1)};
    return {text, "smtp"};
}

bool SendMailRaw(const std::string& from, const std::string& to, const std::string& host,
                 const TStrings& message, const std::string& user, const std::string& password,
                 TSendReport* report) {
    TSMTPSend smtp;
    THostPort target = SplitHostPort(host);
    smtp.TargetHost = std::move(target.Host);
    smtp.TargetPort = std::move(target.Port);
    smtp.User = user;
    smtp.Password = password;

    bool sent = false;
    const bool started = smtp.StartSession();
    if (started) {
        TEnvelope envelope;
        envelope.From = from;
        envelope.Recipients = {to};
        TLinesSource source(message);
        sent = smtp.SendTransaction(envelope, source, TSessionAfter::Quit);
    }

    if (report != nullptr) {
        report->Step = smtp.FailedStep;
        // A value refused before sending leaves the reply fields of an earlier step behind.
        const bool refusedBeforeSending =
            (report->Step == "hello" && !FitsInCommandLine(smtp.HeloName)) ||
            (report->Step == "sender" && !FitsInCommandLine(from)) ||
            (report->Step == "recipient" && !FitsInCommandLine(to));
        if (refusedBeforeSending) {
            report->SocketError = 0;
            report->ReplyCode = 0;
            report->ReplyText.clear();
        } else {
            report->SocketError = smtp.Sock.LastErrorCode;
            report->ReplyCode = smtp.ReplyCode;
            report->ReplyText = smtp.ReplyText;
        }
        report->Reason = smtp.FailedReason;
    }

    // After a failed start the connection is closed without QUIT, when smtp goes.
    if (started) smtp.EndSession();
    return sent;
}

}  // namespace ravenpost
