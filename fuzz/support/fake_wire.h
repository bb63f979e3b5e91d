// A connection whose far end is the fuzzer's input: the socket entries the library calls are
// swapped for ones that hand out those bytes, in arrivals of a size the input chooses, and then
// report that the peer has closed. Nothing ever waits, so a run takes only CPU time. What the
// client writes is kept for the target to check.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/socket_api.h"

namespace ravenpost::fuzz {

// The handle the fake socket() gives; no system descriptor has it.
inline constexpr SOCKET kFakeHandle = 4242;

struct FakeWire {
    std::string_view incoming;
    std::size_t arrivalSize = 0;  // bytes per arrival; 0: all at once
    std::size_t at = 0;           // bytes the client has received
    std::size_t arrived = 0;      // bytes that have reached the client's side
    bool open = false;
    std::string sent;
    // A send on a socket the client had already closed (or never had).
    bool sentOnClosed = false;
    int lastError = 0;

    // The next arrival, when everything that arrived has been taken.
    void Arrive() {
        if (at < arrived) return;
        const std::size_t left = incoming.size() - at;
        arrived = at + (arrivalSize == 0 ? left : std::min(left, arrivalSize));
    }
    std::string_view Unread() const { return incoming.substr(at); }
};

// The wire the swapped entries serve; set by WireGuard.
inline FakeWire* wire = nullptr;

// Stops the run where a checked property does not hold; libFuzzer keeps the input.
inline void Check(bool property, const char* what) {
    if (property) return;
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
}

namespace detail {

inline int Fail(int error) {
    wire->lastError = error;
    return SOCKET_ERROR;
}
inline bool Ours(SOCKET s) { return s == kFakeHandle && wire->open; }

inline SOCKET Socket(int, int, int) {
    wire->open = true;
    return kFakeHandle;
}
inline int CloseSocket(SOCKET s) {
    if (!Ours(s)) return Fail(WSAENOTSOCK);
    wire->open = false;
    return 0;
}
inline int Shutdown(SOCKET s, int) { return Ours(s) ? 0 : Fail(WSAENOTSOCK); }
inline int Connect(SOCKET s, const sockaddr*, int) { return Ours(s) ? 0 : Fail(WSAENOTSOCK); }
inline int Name(SOCKET s, sockaddr* name, int* length) {
    if (!Ours(s)) return Fail(WSAENOTSOCK);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(25);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::memcpy(name, &address, std::min<std::size_t>(sizeof address, *length));
    return 0;
}
inline int GetSockOpt(SOCKET s, int, int optname, char* value, int* length) {
    if (!Ours(s)) return Fail(WSAENOTSOCK);
    const std::int32_t answer = optname == SO_RCVBUF ? 65536 : 0;
    std::memcpy(value, &answer, std::min<std::size_t>(sizeof answer, *length));
    return 0;
}
inline int SetSockOpt(SOCKET s, int, int, const char*, int) {
    return Ours(s) ? 0 : Fail(WSAENOTSOCK);
}
inline int IoctlSocket(SOCKET s, long command, std::uint32_t* argument) {
    if (!Ours(s)) return Fail(WSAENOTSOCK);
    if (command == static_cast<long>(FIONREAD))
        *argument = static_cast<std::uint32_t>(wire->arrived - wire->at);
    return 0;
}
inline int Recv(SOCKET s, char* buffer, int length, int flags) {
    if (!Ours(s)) return Fail(WSAENOTSOCK);
    if (length < 0) return Fail(WSAEINVAL);
    wire->Arrive();
    const std::size_t n = std::min<std::size_t>(length, wire->arrived - wire->at);
    if (n > 0) std::memcpy(buffer, wire->incoming.data() + wire->at, n);
    if ((flags & MSG_PEEK) == 0) wire->at += n;
    return static_cast<int>(n);  // 0 once everything is taken: the peer has closed
}
inline int Send(SOCKET s, const char* buffer, int length, int) {
    if (!Ours(s)) {
        wire->sentOnClosed = true;
        return Fail(WSAENOTSOCK);
    }
    wire->sent.append(buffer, static_cast<std::size_t>(length));
    return length;
}
// Readable at once: bytes arrive, or the peer has closed. Writable at once. Never failed.
inline int Select(int, SocketSet* readable, SocketSet* writable, SocketSet* failed,
                  const timeval*) {
    int ready = 0;
    if (readable != nullptr && SocketSetHas(*readable, kFakeHandle) && wire->open) {
        wire->Arrive();
        ready = 1;
    }
    if (writable != nullptr && SocketSetHas(*writable, kFakeHandle) && wire->open) ready = 1;
    if (failed != nullptr) SocketSetClear(*failed);
    if (readable != nullptr && ready == 0) SocketSetClear(*readable);
    return ready;
}
inline int GetHostName(char*, int) { return Fail(WSAENETDOWN); }
// No name is looked up: a run must not wait for (or send anything to) a resolver.
inline hostent* GetHostByName(const char*) {
    wire->lastError = WSAHOST_NOT_FOUND;
    return nullptr;
}
inline int LastError() { return wire->lastError; }

}  // namespace detail

// Puts the fake entries in place for its life, serving the bytes as the far end's. The first
// byte of input chooses the size of each arrival (0: all at once); the rest are the far end's.
class WireGuard {
public:
    WireGuard(const std::uint8_t* data, std::size_t size) {
        if (size > 0) {
            wire_.arrivalSize = data[0];
            wire_.incoming = std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1);
        }
        Install();
    }
    // The bytes as they are, all at once.
    explicit WireGuard(std::string_view incoming) {
        wire_.incoming = incoming;
        Install();
    }
    ~WireGuard() {
        socketApi = saved_;
        wire = nullptr;
    }
    WireGuard(const WireGuard&) = delete;
    WireGuard& operator=(const WireGuard&) = delete;

    FakeWire& operator*() { return wire_; }
    FakeWire* operator->() { return &wire_; }

private:
    void Install() {
        BindSocketApi();
        saved_ = socketApi;
        wire = &wire_;
        socketApi.socket = detail::Socket;
        socketApi.closesocket = detail::CloseSocket;
        socketApi.shutdown = detail::Shutdown;
        socketApi.connect = detail::Connect;
        socketApi.getsockname = detail::Name;
        socketApi.getpeername = detail::Name;
        socketApi.getsockopt = detail::GetSockOpt;
        socketApi.setsockopt = detail::SetSockOpt;
        socketApi.ioctlsocket = detail::IoctlSocket;
        socketApi.recv = detail::Recv;
        socketApi.send = detail::Send;
        socketApi.select = detail::Select;
        socketApi.gethostname = detail::GetHostName;
        socketApi.gethostbyname = detail::GetHostByName;
        socketApi.WSAGetLastError = detail::LastError;
    }

    FakeWire wire_;
    SocketApi saved_{};
};

}  // namespace ravenpost::fuzz
