// An SMTP server on a loopback port that takes the envelope and then stops reading: after its
// 354 to DATA, or at the first BDAT, it reads nothing more, and with its small receive buffer
// the client's writes soon find no room. It keeps the connection open, unread, until it goes
// (or a minute has passed), so the client meets a server that stopped reading, not one that
// closed. With TLS it speaks TLS from the first byte, with a key and a certificate made for
// the run (which the client must not check).
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/peer.h"

namespace ravenpost::test {

// A server context with an EC key and a self-signed certificate for localhost, made once.
inline SSL_CTX* SelfSignedServerContext() {
    static SSL_CTX* const context = [] {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        if (key == nullptr || cert == nullptr) throw std::runtime_error("key or certificate");
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 60 * 60);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (X509_sign(cert, key, EVP_sha256()) == 0 || ctx == nullptr ||
            SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
            throw std::runtime_error("TLS server context");
        X509_free(cert);
        EVP_PKEY_free(key);
        return ctx;
    }();
    return context;
}

class StallingPeer {
public:
    // The bytes a connection takes in before the client must wait (the system doubles it).
    static constexpr int kReceiveBuffer = 4096;

    explicit StallingPeer(std::string ehloReply = "250 mx.test\r\n", bool tls = false)
        : ehloReply_(std::move(ehloReply)), tls_(tls), thread_([this] { Run(); }) {}
    ~StallingPeer() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    StallingPeer(const StallingPeer&) = delete;
    StallingPeer& operator=(const StallingPeer&) = delete;

    std::string Port() const { return listener_.portText(); }
    std::string HostAndPort() const { return "127.0.0.1:" + Port(); }

    // Whether the peer has stopped reading, waiting at most timeoutMs for it; then the lines
    // it read before.
    bool Stalled(std::vector<std::string>& lines, int timeoutMs = 10000) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return stalled_; });
        lines = transcript_;
        return stalled_;
    }

private:
    // One line without its CR LF, or false when none came in time or the client went.
    bool ReadLine(PeerConnection& c, SSL* ssl, std::string& line) {
        if (ssl == nullptr) {
            if (!c.ReadThrough("\r\n", line)) return false;
        } else {
            std::size_t end;
            while ((end = pending_.find("\r\n")) == std::string::npos) {
                if (SSL_pending(ssl) == 0 && peer_system::WaitReadable(c.fd(), 10000) <= 0)
                    return false;
                char buffer[4096];
                const int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n <= 0) return false;
                pending_.append(buffer, static_cast<std::size_t>(n));
            }
            line = pending_.substr(0, end + 2);
            pending_.erase(0, end + 2);
        }
        line.resize(line.size() - 2);
        return true;
    }

    static bool Send(PeerConnection& c, SSL* ssl, const std::string& bytes) {
        if (ssl == nullptr) return c.Send(bytes);
        return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) ==
               static_cast<int>(bytes.size());
    }

    void Run() {
        PeerConnection c = listener_.Accept(10000);
        if (!c.valid()) return;
        std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
        if (tls_) {
            ssl.reset(SSL_new(SelfSignedServerContext()));
            SSL_set_fd(ssl.get(), static_cast<int>(c.fd()));
            if (SSL_accept(ssl.get()) != 1) return;
        }
        if (!Send(c, ssl.get(), "220 mx.test ESMTP\r\n")) return;
        std::string line;
        while (ReadLine(c, ssl.get(), line)) {
            std::string verb = line.substr(0, line.find(' '));
            for (char& ch : verb)
                if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
            {
                std::lock_guard<std::mutex> lock(mutex_);
                transcript_.push_back(line);
            }
            if (verb == "BDAT") break;
            const std::string reply = verb == "EHLO" ? ehloReply_
                                      : verb == "DATA" ? "354 go ahead\r\n"
                                      : verb == "QUIT" ? "221 bye\r\n"
                                                       : "250 ok\r\n";
            if (!Send(c, ssl.get(), reply) || verb == "QUIT") return;
            if (verb == "DATA") break;
        }
        // From here on nothing is read: the client's bytes pile up until it gives up.
        std::unique_lock<std::mutex> lock(mutex_);
        stalled_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::minutes(1), [this] { return released_; });
    }

    const std::string ehloReply_;
    const bool tls_;
    LoopbackListener listener_{kReceiveBuffer};
    std::string pending_;  // bytes TLS gave that no line has taken yet
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> transcript_;
    bool stalled_ = false;
    bool released_ = false;
    std::thread thread_;  // last: it uses the members above
};

}  // namespace ravenpost::test
