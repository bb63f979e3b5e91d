// The client side of one SMTP conversation, and the one-call transaction on top of it.
//
// Every command is one line written with one WriteText; every reply is read line by line with
// ReadLine under Timeout. Nothing here raises on its own: results are Booleans and reply codes,
// and the reply fields keep the last reply for the caller to inspect. Socket exceptions pass
// through unchanged only when the owner has set Sock.RaiseOnError.
#pragma once

#include <cstdint>
#include <string>

#include "net/tcp_block_socket.h"
#include "platform/string_list.h"

namespace ravenpost {

class TSMTPSend {
public:
    // Opens the socket at once and takes HeloName from its LocalHostName. Raises
    // EQuorvelError when the socket library cannot be bound.
    TSMTPSend();
    virtual ~TSMTPSend() = default;
    TSMTPSend(const TSMTPSend&) = delete;
    TSMTPSend& operator=(const TSMTPSend&) = delete;

    // Reads one whole reply into the reply fields; returns its code, 0 when none was read.
    std::int32_t ReadReply();
    // Sets StatusClass, StatusSubject and StatusDetail from a reply line (all 0 unless valid).
    void ParseStatusCode(const std::string& line);
    // Drops, reopens and connects the socket to TargetHost:TargetPort.
    bool OpenConnection();
    bool SayEhlo();
    bool SayHelo();
    // Connects, reads the 220 greeting, says EHLO (else HELO), learns the capabilities and
    // SIZE, and logs in when User or Password is set.
    bool StartSession();
    // Says QUIT, reads the reply without judging it, drops the socket.
    void EndSession();
    // MAIL FROM, with the size when the server advertised SIZE and size > 0. Accepts 250 only.
    bool SetSender(const std::string& address, std::int32_t size);
    // RCPT TO. Accepts 250 only.
    bool AddRecipient(const std::string& address);
    // DATA, the dot-stuffed lines and the terminating ".". True when the server answered 250.
    bool TransmitData(const TStrings& lines);
    // The first capability line that begins with the keyword (ASCII case ignored), or empty.
    std::string FindCapability(const std::string& keyword);
    bool AuthenticateLogin();
    bool AuthenticateCramMd5();

    TTCPBlockSocket Sock;
    std::int32_t Timeout = 300000;  // ms, for each wait for a reply line
    std::string TargetHost = "localhost";
    std::string TargetPort = "smtp";
    std::int32_t ReplyCode = 0;
    std::string ReplyText;
    TStringList ReplyLines;
    TStringList Capabilities;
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
};

// Where a transaction stopped, for a caller that tells a person why.
struct TSendReport {
    // "connect", "greeting", "hello", "sender", "recipient", "data" or "message";
    // empty when the message was accepted.
    std::string Step;
    // The socket's error number at that step (0 when the server answered).
    std::int32_t SocketError = 0;
    // The server's last reply code and line at that step (0 and empty when none came).
    std::int32_t ReplyCode = 0;
    std::string ReplyText;
};

// One whole transaction: connect to host (which may be written "host:port"), say hello, log in
// when user or password is set, MAIL FROM, RCPT TO, DATA with the message lines as they are,
// QUIT. True only when the server accepted the message. When report is given, it says where
// a failure happened.
bool SendMailRaw(const std::string& from, const std::string& to, const std::string& host,
                 const TStrings& message, const std::string& user, const std::string& password,
                 TSendReport* report = nullptr);

}  // namespace ravenpost
