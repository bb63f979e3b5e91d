// Helpers for socket tests: swapping one entry of the socket entry-point table for the life
// of a guard, fakes that count the calls they pass on, a TCP socket connected to a loopback
// peer (and a fixture holding one), and waiting (with a deadline) until bytes the peer sent
// have reached our side.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp_block_socket.h"
#include "platform/socket_api.h"
#include "tests/support/peer.h"

namespace ravenpost::test {

// Puts a fake into one entry of socketApi and the previous entry back when it goes.
template <typename Fn>
class ApiSwap {
public:
    ApiSwap(Fn& entry, Fn fake) : entry_(entry) {
        BindSocketApi();  // so that what is put back is the real entry, not an empty one
        saved_ = entry_;
        entry_ = fake;
    }
    ~ApiSwap() { entry_ = saved_; }
    ApiSwap(const ApiSwap&) = delete;
    ApiSwap& operator=(const ApiSwap&) = delete;

private:
    Fn& entry_;
    Fn saved_{};
};

// The calls the counting fakes saw; each test sets the counts it reads to 0 first.
struct CallCounts {
    std::atomic<int> recv{0}, select{0}, ioctl{0}, getsockopt{0}, send{0}, cleanup{0},
        lookups{0};
};
inline CallCounts calls;

// Fakes that count, then do what the real entry does.
inline int CountingRecv(SOCKET s, char* buf, int len, int flags) {
    ++calls.recv;
    return DefaultSocketApi().recv(s, buf, len, flags);
}
inline int CountingSelect(int n, SocketSet* r, SocketSet* w, SocketSet* e, const timeval* t) {
    ++calls.select;
    return DefaultSocketApi().select(n, r, w, e, t);
}
inline int CountingIoctl(SOCKET s, long cmd, std::uint32_t* arg) {
    ++calls.ioctl;
    return DefaultSocketApi().ioctlsocket(s, cmd, arg);
}

// Waits until at least n bytes are queued for reading on the socket; false at the deadline.
inline bool WaitPending(peer_system::Handle fd, int n, int timeoutMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (peer_system::Queued(fd) >= n) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Readable already, or a wait interval until more comes.
        if (peer_system::WaitReadable(fd, 1) > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The EQuorvelError that the call raised, if it raised one.
template <typename F>
std::optional<EQuorvelError> Raised(F&& call) {
    try {
        call();
    } catch (const EQuorvelError& e) {
        return e;
    }
    return std::nullopt;
}

// One status report as a hook heard it.
struct StatusEvent {
    StatusReason reason;
    std::string value;
    bool operator==(const StatusEvent&) const = default;
};

inline void PrintTo(const StatusEvent& e, std::ostream* os) {
    *os << "{" << static_cast<int>(e.reason) << ", \"" << e.value << "\"}";
}

// A TTCPBlockSocket connected to a loopback listener, with the accepted end as `peer`.
struct ConnectedPair {
    LoopbackListener listener;
    TTCPBlockSocket socket;
    PeerConnection peer;

    ConnectedPair() {
        socket.OpenSocket();
        socket.ConnectTo("127.0.0.1", listener.portText());
        peer = listener.Accept();
    }
    // The destructor's drop reports too, after `events` would be gone.
    ~ConnectedPair() { socket.StatusHook = nullptr; }
    bool ok() const { return socket.LastErrorCode == 0 && peer.valid(); }

    // The peer sends the bytes and the call returns once all of them can be read here.
    bool Deliver(const std::string& bytes) {
        return peer.Send(bytes) && WaitPending(socket.Handle, static_cast<int>(bytes.size()));
    }

    // Records every status report from now on.
    std::vector<StatusEvent>& Record() {
        socket.StatusHook = [this](TBlockSocket&, StatusReason r, const std::string& v) {
            events.push_back({r, v});
        };
        return events;
    }
    std::vector<StatusEvent> events;
};

// A TCP socket connected to a loopback peer.
class Connected : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pair.ok()); }
    ConnectedPair pair;
    TTCPBlockSocket& sock = pair.socket;
};

}  // namespace ravenpost::test
