// Loopback peers for tests: a listener on a port the system picks, and a scripted peer that
// runs a script against one accepted connection on its own thread and records what it read.
// Every wait has a deadline; nothing here sleeps for a fixed time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/peer_system.h"

namespace ravenpost::test {

// One end of a loopback TCP connection, on the system's own socket calls (the code under
// test is not used to test itself).
class PeerConnection {
public:
    using Handle = peer_system::Handle;
    explicit PeerConnection(Handle fd = peer_system::kNone) : fd_(fd) {}
    PeerConnection(PeerConnection&& o) noexcept : fd_(o.fd_), pending_(std::move(o.pending_)) {
        o.fd_ = peer_system::kNone;
    }
    PeerConnection& operator=(PeerConnection&& o) noexcept {
        if (this != &o) {
            Close();
            fd_ = o.fd_;
            pending_ = std::move(o.pending_);
            o.fd_ = peer_system::kNone;
        }
        return *this;
    }
    ~PeerConnection() { Close(); }

    Handle fd() const { return fd_; }
    bool valid() const { return fd_ != peer_system::kNone; }

    // Sends all bytes; false when the connection broke.
    bool Send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const long r = peer_system::Send(fd_, bytes.data() + sent, bytes.size() - sent);
            if (r <= 0) return false;
            sent += static_cast<std::size_t>(r);
        }
        return true;
    }

    // Reads up to and including the next LF (CR LF stays in the line's bytes but is cut from
    // the result). Empty optional-like: returns false when the deadline passes or the peer
    // closes before a whole line came.
    bool ReadLine(std::string& line, int timeoutMs = 5000) {
        for (;;) {
            std::size_t nl = pending_.find('\n');
            if (nl != std::string::npos) {
                line = pending_.substr(0, nl + 1);
                pending_.erase(0, nl + 1);
                if (line.size() >= 2 && line[line.size() - 2] == '\r')
                    line.resize(line.size() - 2);
                else
                    line.pop_back();
                return true;
            }
            if (!Fill(timeoutMs)) return false;
        }
    }

    // Reads exactly n bytes; false on deadline or close.
    bool ReadExactly(std::size_t n, std::string& out, int timeoutMs = 5000) {
        while (pending_.size() < n)
            if (!Fill(timeoutMs)) return false;
        out = pending_.substr(0, n);
        pending_.erase(0, n);
        return true;
    }

    // Reads until the text has been received (included in the result); false on deadline/close.
    bool ReadThrough(const std::string& marker, std::string& out, int timeoutMs = 5000) {
        for (;;) {
            std::size_t at = pending_.find(marker);
            if (at != std::string::npos) {
                out = pending_.substr(0, at + marker.size());
                pending_.erase(0, at + marker.size());
                return true;
            }
            if (!Fill(timeoutMs)) return false;
        }
    }

    // Everything until the other side closes, or until the deadline.
    std::string ReadToClose(int timeoutMs = 5000) {
        while (Fill(timeoutMs)) {
        }
        std::string out = std::move(pending_);
        pending_.clear();
        return out;
    }

    void ShutdownWrite() {
        if (valid()) peer_system::ShutdownWrite(fd_);
    }
    void Close() {
        if (valid()) peer_system::Close(fd_);
        fd_ = peer_system::kNone;
    }

    // Appends what one receive brings, after waiting at most timeoutMs, without looking at
    // the bytes read before; false on deadline, close or error.
    bool ReadSome(std::string& into, int timeoutMs = 5000) {
        if (peer_system::WaitReadable(fd_, timeoutMs) <= 0) return false;
        char buf[65536];
        const long n = peer_system::Receive(fd_, buf, sizeof buf);
        if (n <= 0) return false;
        into.append(buf, static_cast<std::size_t>(n));
        return true;
    }

private:
    // One receive after waiting at most timeoutMs; false on deadline, close or error.
    bool Fill(int timeoutMs) { return ReadSome(pending_, timeoutMs); }

    Handle fd_;
    std::string pending_;
};

// A TCP listener on 127.0.0.1 and a port the system chose. With a receiveBuffer of more than
// 0 bytes, each connection it accepts takes in about that much before the sender must wait.
class LoopbackListener {
public:
    explicit LoopbackListener(int receiveBuffer = 0) {
        fd_ = peer_system::Listen(16, port_);
        if (fd_ == peer_system::kNone) throw std::runtime_error("socket/bind/listen");
        if (receiveBuffer > 0) peer_system::SetReceiveBuffer(fd_, receiveBuffer);
    }
    // On ::1 instead; valid() tells whether the machine has an IPv6 loopback.
    struct IPv6 {};
    explicit LoopbackListener(IPv6) { fd_ = peer_system::Listen6(16, port_); }
    bool valid() const { return fd_ != peer_system::kNone; }
    ~LoopbackListener() { Close(); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    std::uint16_t port() const { return port_; }
    std::string portText() const { return std::to_string(port_); }

    // The next connection, or an invalid one when none came before the deadline.
    PeerConnection Accept(int timeoutMs = 5000) {
        if (peer_system::WaitReadable(fd_, timeoutMs) <= 0) return PeerConnection();
        return PeerConnection(peer_system::Accept(fd_));
    }

    void Close() {
        if (fd_ != peer_system::kNone) peer_system::Close(fd_);
        fd_ = peer_system::kNone;
    }

private:
    peer_system::Handle fd_ = peer_system::kNone;
    std::uint16_t port_ = 0;
};

// A loopback listener that never accepts and whose queue of waiting connections is full, so
// that the system drops a new connection's first packet and a connect to it waits: a server
// that does not answer, without leaving loopback.
class FullListener {
public:
    FullListener() {
        fd_ = peer_system::Listen(0, port_);
        if (fd_ == peer_system::kNone) throw std::runtime_error("socket/bind/listen");
        // Fill the queue: connect until one connect does not complete within a short wait.
        // That one stays pending too, so the queue stays full.
        for (int i = 0; i < 16 && !full_; ++i) {
            peer_system::Handle c = peer_system::kNone;
            const int started = peer_system::StartConnect(port_, c);
            if (c != peer_system::kNone) fillers_.push_back(c);
            if (started > 0) continue;
            if (started < 0) break;
            full_ = peer_system::WaitWritable(c, 200) == 0;
        }
    }
    ~FullListener() {
        for (peer_system::Handle c : fillers_) peer_system::Close(c);
        if (fd_ != peer_system::kNone) peer_system::Close(fd_);
    }
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;

    // Whether a connect to it now waits (false when the system would not let it fill up).
    bool full() const { return full_; }
    std::string portText() const { return std::to_string(port_); }

private:
    peer_system::Handle fd_ = peer_system::kNone;
    std::uint16_t port_ = 0;
    bool full_ = false;
    std::vector<peer_system::Handle> fillers_;
};

// Accepts one connection on its own thread and runs the script on it. Join() waits for the
// script to end (with a deadline, after which the connection is shut down to unblock it).
class ScriptedPeer {
public:
    using Script = std::function<void(PeerConnection&)>;

    explicit ScriptedPeer(Script script, int acceptTimeoutMs = 10000) {
        thread_ = std::thread([this, script = std::move(script), acceptTimeoutMs] {
            PeerConnection c = listener_.Accept(acceptTimeoutMs);
            if (!c.valid()) return;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                fd_ = c.fd();
            }
            script(c);
            std::lock_guard<std::mutex> lock(mutex_);
            fd_ = peer_system::kNone;
        });
    }
    ~ScriptedPeer() { Join(); }

    std::uint16_t port() const { return listener_.port(); }
    std::string portText() const { return listener_.portText(); }

    void Join() {
        if (!thread_.joinable()) return;
        thread_.join();
    }
    // Unblocks a script that waits on its connection, then joins.
    void Abort() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (fd_ != peer_system::kNone) peer_system::ShutdownBoth(fd_);
        }
        listener_.Close();
        Join();
    }

private:
    LoopbackListener listener_;
    std::mutex mutex_;
    peer_system::Handle fd_ = peer_system::kNone;
    std::thread thread_;
};

}  // namespace ravenpost::test
