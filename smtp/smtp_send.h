// The client side of one SMTP conversation, and the one-call transaction on top of it.
//
// Every command is one line written with one write (the commands of a pipelined group share
// one); every reply is read line by line with ReadLine under Timeout. Timeout bounds the
// writes too (Sock.SendTimeout, set from it at each connect): a write of which the server
// takes nothing for that long fails with 10060, and so does every later write on the
// connection, so the step fails with Sock.LastErrorCode 10060 (in SendTransaction with
// FailedReason "the server stopped reading (the send timed out)"). Nothing here raises on its
// own: results are Booleans and reply codes, and the reply fields keep the last reply for the
// caller to inspect. Socket exceptions pass through unchanged only when the owner has set
// Sock.RaiseOnError.
//
// What a server may send is bounded: a reply line longer than Sock.LineLimit (65536 bytes
// after creation), a reply of more than kMaxReplyLines lines or of more than kMaxReplyBytes
// fails the reply (see ReadReply). A reply is held once: the capabilities share the EHLO
// reply's lines.
//
// A value that goes into a command line (HeloName, a sender or recipient address) must hold no
// CR, LF or NUL byte, which would end the command early and let the value add commands of its
// own: the operation that would send it refuses it with false and sends nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "smtp/dsn.h"
#include "smtp/message_source.h"
#include "smtp/reply_lines.h"
#include "net/tcp_block_socket.h"
#include "net/tls_settings.h"
#include "platform/string_list.h"

namespace ravenpost {

// What the trace hook is told about: a command line as sent (secrets masked), a reply line as
// received, or a note of the session's own (a TLS handshake done, a check turned off).
enum class TTraceKind { Sent, Received, Note };
// Called with one line at a time, without its CR LF.
using TTraceHook = std::function<void(TTraceKind kind, const std::string& line)>;

// How a session uses TLS.
enum class TTlsMode {
    None,               // never; a login may go in the clear
    StartTlsIfOffered,  // STARTTLS when the server offers it, else go on in the clear
    StartTlsRequired,   // STARTTLS or fail before MAIL and before any login
    Implicit,           // TLS from the first byte (port 465, "smtps")
};

// Whether the session goes on after a transaction or ends with it.
enum class TSessionAfter {
    Open,  // more may follow; the caller ends the session with EndSession
    Quit,  // QUIT follows at once: with PIPELINING it leaves with the message's last bytes
};

// The envelope of one transaction.
struct TEnvelope {
    std::string From;
    std::vector<std::string> Recipients;
    bool EightBitMime = false;  // MAIL FROM gets BODY=8BITMIME
    bool SmtpUtf8 = false;      // MAIL FROM gets SMTPUTF8
    // Where the server offers DSN: MAIL FROM gets RET and ENVID, every RCPT TO gets NOTIFY and
    // ORCPT=rfc822;ADDRESS (xtext). Elsewhere the message goes without them, and the trace
    // says so.
    TDsnRequest Dsn;
    // Whether the message goes to the recipients the server accepted when it refuses others
    // (as a relay delivers: the refused ones are the caller's to report, from
    // TSMTPSend::RecipientReplies). Off, every recipient must be accepted.
    bool DeliverToAccepted = false;
};

// The server's answer to one RCPT TO of the last transaction.
struct TRecipientReply {
    std::string Recipient;
    std::int32_t Code = 0;  // 250 accepted
    std::string Text;       // the reply's last line
    std::int32_t StatusClass = 0;
    std::int32_t StatusSubject = 0;
    std::int32_t StatusDetail = 0;
    TReplyLines Lines;      // every line of the reply (JoinedReply makes one line of them)
};

class TSMTPSend {
public:
    // The most lines one reply may have.
    static constexpr std::int32_t kMaxReplyLines = 1000;
    // The longest reply line accepted, in bytes; set as Sock.LineLimit at creation.
    static constexpr std::int32_t kMaxReplyLineLength = 65536;
    // The most bytes one reply may have, its lines' CR LF counted.
    static constexpr std::int32_t kMaxReplyBytes = 1 << 20;

    // Opens the socket at once and takes HeloName from its LocalHostName. Raises
    // EQuorvelError when the socket library cannot be bound.
    TSMTPSend();
    // The same, but HeloName starts as heloName, and neither a socket is opened nor a name
    // looked up now: StartSession opens the socket it connects. When HeloName is empty,
    // StartSession looks this machine's name up (LocalHostName) once connected, while the
    // server's greeting is on its way, and keeps it: the lookup then costs no time of its
    // own. A HeloName set before StartSession is used as it is.
    explicit TSMTPSend(std::string heloName);
    virtual ~TSMTPSend() = default;
    TSMTPSend(const TSMTPSend&) = delete;
    TSMTPSend& operator=(const TSMTPSend&) = delete;

    // Reads one whole reply into the reply fields; returns its code, 0 when none was read.
    // ReplyLines gets every line read, ReplyText the last of them; the code and the status
    // fields come from the first line. A line "ddd-..." announces another line. A time-out or
    // socket error ends the reply at that line, which is stored as empty text (after a first
    // line the code still stands). A line over Sock.LineLimit, a kMaxReplyLines-th line that
    // still announces more, or a line that takes the reply past kMaxReplyBytes fails the whole
    // reply: reading stops there (the rest stays unread), ReplyCode and the status fields are
    // 0, Sock.LastErrorCode is 10055, ReplyLines keeps the lines read (the over-long one as
    // empty text) and ReplyText the last of them.
    // A reply that did not end (time-out, socket error or a broken cap) leaves the connection
    // out of step, since its rest or a late reply would answer the next command: the socket is
    // closed then (Sock.LastErrorCode keeps the cause), and every operation below fails the step
    // it is in, so that no further command goes.
    // A reply whose lines carry different codes (RFC 5321 gives all the same one) is broken:
    // it is read to its end, ReplyCode and the status fields are 0, so no step takes it for an
    // answer, and since what the server did is unknown the socket is closed with
    // Sock.LastErrorCode 10053; the step fails with FailedReason naming the whole reply.
    std::int32_t ReadReply();
    // Sets StatusClass, StatusSubject and StatusDetail from a reply line (all 0 unless valid).
    void ParseStatusCode(const std::string& line);
    // Drops, reopens and connects the socket to TargetHost:TargetPort, the connect bounded by
    // ConnectTimeout; sets Sock.SendTimeout to Timeout. When the socket races the addresses
    // (Sock.RaceAddresses), the trace is told the address connected to.
    bool OpenConnection();
    // "EHLO "/"HELO " and HeloName; true for a reply code from 250 to 259. False without
    // sending anything when HeloName holds CR, LF or NUL.
    bool SayEhlo();
    bool SayHelo();
    // Connects, reads the 220 greeting, says EHLO (else HELO), learns the capabilities and
    // SIZE, and logs in when User, Password or OAuth2Token is set. Sets FailedStep, and
    // FailedReason where it knows more than the reply and the socket error say.
    //
    // TLS, by TlsMode: Implicit runs the handshake right after connecting, before the greeting
    // (TargetPort "smtp" then means "smtps", 465). StartTlsIfOffered and StartTlsRequired say
    // STARTTLS after EHLO when it is offered, then forget the capabilities and say EHLO again
    // over TLS (RFC 3207); StartTlsRequired fails at "tls" when it is not offered or refused,
    // sending nothing more. IfOffered goes on in the clear when it is not offered or refused.
    // A failed handshake or check of the certificate fails at "tls" (Sock.LastErrorCode and
    // FailedReason say why); nothing more is sent. After the handshake the trace is told
    // the TLS version, the cipher and the certificate's subject, and that the certificate
    // is not checked when Tls.Verify is off. The handshake's waits are bounded by
    // ConnectTimeout, else by Timeout.
    //
    // Login: mode None keeps the plain behaviour: a refused login is no failure of the start
    // (Authenticated stays false). In the other modes a password or token never goes over a
    // connection without TLS unless AllowPlainAuth, and a login that does not succeed fails
    // the start at "login" with FailedReason saying why (the server refused it, offers none,
    // or the connection is not encrypted).
    //
    // A failed connect or TLS handshake closes the socket; every other failure leaves the
    // connection as the server's last reply left it, so that EndSession after a failed start
    // says QUIT exactly where the connection can still carry it.
    bool StartSession();
    // Says QUIT (unless the last SendTransaction already did), reads the reply without judging
    // it (unless that SendTransaction read it already), drops the socket. Does nothing when the
    // socket is already closed.
    void EndSession();
    // MAIL FROM, with the size when the server advertised SIZE and size > 0. Accepts 250 only.
    // False without sending anything when the address holds CR, LF or NUL. Sets FailedStep.
    bool SetSender(const std::string& address, std::int32_t size);
    // RCPT TO. Accepts 250 only. False without sending anything when the address holds CR, LF
    // or NUL. Sets FailedStep.
    bool AddRecipient(const std::string& address);
    // DATA, the lines and the terminating ".". True when the server answered 250. Every CR, LF
    // or CR LF inside a line is sent as a line break of its own; each resulting line is
    // dot-stuffed and ends in CR LF. The data goes out in writes of at most 64 KiB, the "."
    // in the same write as the last lines. Write failures show only in the final reply.
    // Sets FailedStep ("data" when DATA was refused, "message" when the message was).
    bool TransmitData(const TStrings& lines);
    // The first capability line that begins with the keyword (ASCII case ignored), or empty.
    std::string FindCapability(const std::string& keyword);
    // The login exchanges (RFC 4954), each true when the server answered 235; a reply that did
    // not end (see ReadReply) ends the exchange with false and nothing more is sent. PLAIN (RFC
    // 4616) sends User and Password as its initial response on the AUTH line. XOAUTH2 and
    // OAUTHBEARER (RFC 7628) send User and OAuth2Token as a bearer token on the AUTH line; a
    // server that refuses the token answers 334 with an error, which is answered (an empty
    // line, or the %x01 of RFC 7628) before its final reply is read. A value that the
    // mechanism's format cannot carry (NUL for PLAIN, %x01 for the bearer forms) fails the
    // exchange before anything is sent, with FailedReason saying so.
    bool AuthenticateLogin();
    bool AuthenticateCramMd5();
    bool AuthenticatePlain();
    bool AuthenticateXOAuth2();
    bool AuthenticateOAuthBearer();
    // One whole transaction after StartSession: MAIL FROM (with SIZE=message.Size() when SIZE
    // is advertised and the size is not 0; BODY=8BITMIME and SMTPUTF8 as the envelope asks,
    // refused before sending when the server does not offer them; RET and ENVID as the
    // envelope's Dsn asks, where DSN is offered), RCPT TO for every recipient (with NOTIFY and
    // ORCPT where DSN is offered), then the message: DATA with the lines dot-stuffed, in
    // writes of at most 64 KiB with the final "." in the last of them. Accepts 250 for MAIL and RCPT, 354 for
    // DATA, 250 for the message. Nothing is sent when the sender or a recipient holds CR, LF
    // or NUL, when a value of the envelope's Dsn is not valid (see smtp/dsn.h; FailedStep
    // "sender"), when there is no recipient, or when the message is larger than the limit the
    // server stated with SIZE (FailedStep "size", FailedReason naming both sizes).
    // Every recipient must be accepted (unless the envelope's DeliverToAccepted: then the
    // message goes when at least one is, and fails at "recipient" with the first refusal when
    // none is): when one is refused the message is not sent and the transaction is reset (RSET; when QUIT follows without PIPELINING and no other recipient
    // was accepted, QUIT alone ends it).
    // With PIPELINING offered and UsePipelining, MAIL, every RCPT and DATA leave in one write
    // and their replies are read in order, each judged by its own command (a long list goes
    // in writes of 100 commands, and at most 1000 replies stay unread); the message, its end
    // and (with TSessionAfter::Quit) QUIT leave in one write. A recipient refused while DATA
    // was accepted closes the connection instead of ending the data, so that the accepted
    // recipients get nothing.
    // With CHUNKING offered and UseChunking, the message goes as BDAT chunks of at most 1 MiB
    // without dot-stuffing, the last one "BDAT n LAST"; with PIPELINING too the chunks do not
    // wait for replies, and with one recipient a message of at most 64 KiB leaves with the
    // envelope (a larger one waits for the envelope's replies). No chunk
    // follows a refused one (unless pipelined already), and the transaction is reset.
    // A message source that fails or gives another number of bytes than its Size() never lets
    // the server accept the cut message: the connection is closed before the end of data or
    // the last chunk. So is a connection that is out of step (a reply missing, cut off, over
    // the caps, broken, or more replies than commands).
    // More replies than commands are looked for before the message and after its last reply:
    // a reply waiting then, or (with QUIT sent along with the message) a reply other than 221
    // read where QUIT's is due, fails the step with Sock.LastErrorCode 10053, since the reply
    // taken for the server's answer may not have been its answer.
    // A connection closed or reset at any step fails with the socket's error (10054 when the
    // server closed it), never as a refusal.
    // True only when the server accepted the message. Sets FailedStep ("sender", "recipient",
    // "data" or "message"; "size" when MAIL was refused with status X.3.4, the message too
    // big for the server, or was not sent for its size), FailedRecipient for a recipient's refusal, FailedReason when the
    // server's reply does not tell why; the reply fields keep the reply that decided, and are
    // cleared (code 0) when no reply did (a refusal before MAIL, a failed message source).
    bool SendTransaction(const TEnvelope& envelope, TMessageSource& message);
    // The same; with TSessionAfter::Quit, QUIT follows the transaction on the same
    // connection whatever its outcome (unless the connection was closed), and EndSession
    // only reads its reply (or nothing, when the check for surplus replies read it already).
    bool SendTransaction(const TEnvelope& envelope, TMessageSource& message, TSessionAfter after);

    TTCPBlockSocket Sock;
    std::int32_t Timeout = 300000;  // ms, for each wait for a reply line or of a write
    std::string TargetHost = "localhost";
    std::string TargetPort = "smtp";
    std::int32_t ReplyCode = 0;
    std::string ReplyText;
    TReplyLines ReplyLines;
    // The extensions of the last EHLO reply, sharing its lines with ReplyLines.
    TCapabilities Capabilities;
    bool Extended = false;
    std::string User;
    std::string Password;
    bool Authenticated = false;
    bool SizeAdvertised = false;
    std::int32_t MaxMessageSize = 0;
    std::int32_t StatusClass = 0;
    std::int32_t StatusSubject = 0;
    std::int32_t StatusDetail = 0;
    std::string HeloName;
    // Where the last StartSession, SetSender, AddRecipient or TransmitData failed: "connect",
    // "greeting", "hello", "tls", "login", "sender", "recipient", "data", "message" or "size";
    // empty after a success.
    std::string FailedStep;
    // The recipient whose refusal ended the last SendTransaction; empty otherwise.
    std::string FailedRecipient;
    // The answer to each RCPT TO of the last SendTransaction that one came for, in order.
    std::vector<TRecipientReply> RecipientReplies;
    // Why the last step failed when no reply of the server says it, in words for a person;
    // holds no secret; empty otherwise. After StartSession failed at "tls" or "login": the TLS
    // failure ("certificate has expired", "certificate is for a.example, not b.example"), "the
    // server does not offer STARTTLS", "the server refused STARTTLS", "the connection is not
    // encrypted, so no password or token is sent over it", "the server refused the login", ...;
    // also a reply over the caps. After SendTransaction: a value not sent, a message source that
    // failed, a reply missing, cut off or over the caps, a server that stopped reading.
    std::string FailedReason;

    // --- settings beyond the plain exchange; the defaults keep it as it is ---

    TTlsMode TlsMode = TTlsMode::None;
    TTlsSettings Tls;
    // A bearer token (OAUTHBEARER, else XOAUTH2); never mixed with a password login.
    std::string OAuth2Token;
    // One mechanism to use ("PLAIN", "LOGIN", "CRAM-MD5", "XOAUTH2", "OAUTHBEARER"); empty
    // lets the session choose.
    std::string AuthMechanism;
    // Whether a password or token may go over a connection without TLS in a mode other than
    // TTlsMode::None.
    bool AllowPlainAuth = false;
    // ms for the connect and any TLS handshake; -1 means no limit of its own.
    std::int32_t ConnectTimeout = -1;
    // Whether a login ends at a reply that says the credentials are wrong (535, or status
    // 5.7.8) instead of going on to the next mechanism offered; another one is then tried only
    // where the reply says the mechanism cannot be used (504, 534, 538) or the exchange broke
    // (500 to 502). Off, every mechanism offered is tried in turn until one succeeds.
    bool StopAtWrongCredentials = false;
    // Whether EHLO is said again after a successful login. RFC 4954 asks for it only after a
    // login that negotiated a security layer, which none of the mechanisms here does: off, a
    // login costs one round trip less.
    bool HelloAfterLogin = true;
    bool UsePipelining = true;
    bool UseChunking = true;
    // Told every command sent and every reply line received (see TTraceKind).
    TTraceHook Trace;

protected:
    // Writes the command and its CR LF in one write and tells the trace hook; traceAs, when
    // given, is what the trace shows instead (a command that carries a secret).
    void SendCommand(std::string_view command, std::string_view traceAs = {});
    void TraceNote(const std::string& line);
    // ReadReply, but 0 for a reply that did not end: a step judges only a whole reply.
    std::int32_t ReadWholeReply();
    // Why the reply to the command is missing, cut off, over the caps or broken (from
    // Sock.LastErrorCode), in words for a person; a broken reply is named whole.
    std::string OutOfStepReason(std::string_view command) const;
    // Sets FailedReason from OutOfStepReason when the reply broke a cap or was broken.
    void NoteBrokenCap(std::string_view command);

private:
    friend class TTransactionRun;

    // Logs in: the mechanism AuthMechanism names; else with a token OAUTHBEARER when offered,
    // else XOAUTH2; else CRAM-MD5 first, then LOGIN, then PLAIN, as the AUTH capability offers
    // them (each after a failed one only as StopAtWrongCredentials allows). Says EHLO again
    // after a success when HelloAfterLogin. Returns whether logged in.
    bool LogIn();
    // EHLO, else HELO, and the capabilities from the answer; false when neither was accepted.
    bool SayHello();
    // STARTTLS when the mode asks for it; false (with FailedStep) when the session must end.
    bool NegotiateStartTls();
    // The handshake on the connection; false with FailedStep "tls" and FailedReason.
    bool BeginTls();
    // The login of a session in a TLS mode; false with FailedStep "login" and FailedReason.
    bool LogInProtected();

    // While set, SendCommand adds each command to this buffer instead of writing it, so that
    // a pipelined group leaves in one write.
    std::string* batch_ = nullptr;
    // Whether the last transaction sent QUIT, so that EndSession only reads its reply.
    bool quitSent_ = false;
    // Whether the last transaction read QUIT's reply too, so that EndSession reads nothing.
    bool quitAnswered_ = false;
    // Whether the last reply's lines carried different codes.
    bool brokenReply_ = false;
    // Whether StartSession is to look HeloName up (see the constructor that takes it).
    bool lookUpHeloName_ = false;
};

// Where a transaction stopped, for a caller that tells a person why.
struct TSendReport {
    // "connect", "greeting", "hello", "sender", "recipient", "data" or "message";
    // "subject" when SendMailAuth refused a header value; empty when the message was accepted.
    std::string Step;
    // The socket's error number at that step (0 when the server answered).
    std::int32_t SocketError = 0;
    // The server's last reply code and line at that step (0 and empty when none came, and
    // when the step was refused before sending because a value held CR, LF or NUL). After a
    // success, the server's answer to the message.
    std::int32_t ReplyCode = 0;
    std::string ReplyText;
    // Why the step failed when no reply says it (see TSMTPSend::FailedReason); else empty.
    std::string Reason;
};

// A host text that may end in ":port", split into host and port.
struct THostPort {
    std::string Host;
    std::string Port;
};
// Splits at the last ':' when the port after it is not empty and the host before it is not
// empty and holds no other ':'; otherwise the whole text is the host and the port is "smtp".
THostPort SplitHostPort(const std::string& text);

// One whole transaction: connect to host (which may be written "host:port", the port a number
// or a service name), say hello, log in when user or password is set, MAIL FROM (with the SIZE
// of the message as it is sent), RCPT TO, DATA with the message lines, QUIT. No QUIT follows a
// failed start. True only when the server accepted the message. When report is given, it says
// where a failure happened.
bool SendMailRaw(const std::string& from, const std::string& to, const std::string& host,
                 const TStrings& message, const std::string& user, const std::string& password,
                 TSendReport* report = nullptr);

}  // namespace ravenpost
