#include "net/connect_race.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace ravenpost {

namespace {

using Clock = std::chrono::steady_clock;

struct TPending {
    SOCKET Socket;
    std::size_t Attempt;  // index into the result's attempts
    TEndpoint Endpoint;
};

void Close(SOCKET s) {
    if (s != INVALID_SOCKET) socketApi.closesocket(s);
}

// Starts the connect on the socket given, or on a new one when it is -1. Returns the socket
// while the connect is under way or done (connected set), else -1 with the error (the socket
// closed).
SOCKET StartAttempt(const TEndpoint& endpoint, const std::optional<TEndpoint>& source,
                    SOCKET opened, bool& connected, std::int32_t& error) {
    connected = false;
    error = 0;
    const SOCKET s = opened != INVALID_SOCKET
                         ? opened
                         : socketApi.socket(SocketFamily(endpoint), SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        error = socketApi.WSAGetLastError();
        return INVALID_SOCKET;
    }
    std::uint32_t nonBlocking = 1;
    bool ok = socketApi.ioctlsocket(s, FIONBIO, &nonBlocking) == 0;
    if (ok && source) {
        const TSocketAddress local = ToSocketAddress(*source);
        ok = socketApi.bind(s, local.Data(), local.Length) == 0;
    }
    if (ok) {
        const TSocketAddress remote = ToSocketAddress(endpoint);
        if (socketApi.connect(s, remote.Data(), remote.Length) == 0) {
            connected = true;
            return s;
        }
    }
    error = socketApi.WSAGetLastError();
    if (ok && (error == WSAEWOULDBLOCK || error == WSAEINPROGRESS)) {
        error = 0;
        return s;
    }
    if (error == 0) error = WSAEINVAL;  // a failure must never read as success
    Close(s);
    return INVALID_SOCKET;
}

// The outcome of a connect that select reported as ended.
std::int32_t ConnectOutcome(SOCKET s) {
    std::int32_t pending = 0;
    int length = sizeof pending;
    if (socketApi.getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &length) !=
        0)
        return socketApi.WSAGetLastError();
    return pending;
}

}  // namespace

TConnectRaceResult RaceConnect(const std::vector<TEndpoint>& endpoints,
                               const TRaceSettings& settings) {
    TConnectRaceResult result;
    // The caller's socket saves making one (a system call, and a descriptor for a moment).
    SOCKET opened = settings.Opened;
    std::vector<TEndpoint> order;
    for (const TEndpoint& e : endpoints)
        if (!settings.Source || e.Family == settings.Source->Family) order.push_back(e);
    if (order.empty()) {
        Close(opened);
        result.Error = endpoints.empty() ? WSANO_DATA : WSAEAFNOSUPPORT;
        return result;
    }
    std::optional<TEndpoint> source = settings.Source;
    if (source) source->Port = 0;

    const auto begin = Clock::now();
    const bool limited = settings.TimeoutMs >= 0;
    const auto deadline = begin + std::chrono::milliseconds(std::max(settings.TimeoutMs, 0));
    const auto delay = std::chrono::milliseconds(std::max(settings.AttemptDelayMs, 0));
    std::vector<TPending> pending;
    std::size_t next = 0;
    auto nextStart = begin;
    SOCKET winner = INVALID_SOCKET;

    while (winner == INVALID_SOCKET) {
        const auto now = Clock::now();
        // The first attempt starts even under a limit of 0, as a plain connect would.
        const bool inTime = !limited || now < deadline || result.Attempts.empty();
        if (next < order.size() && pending.size() < FD_SETSIZE_WS && inTime &&
            (pending.empty() || now >= nextStart)) {
            const TEndpoint& endpoint = order[next++];
            bool connected = false;
            std::int32_t error = 0;
            SOCKET reused = INVALID_SOCKET;
            if (opened != INVALID_SOCKET && endpoint.Family == settings.OpenedFamily)
                std::swap(reused, opened);
            const SOCKET s = StartAttempt(endpoint, source, reused, connected, error);
            result.Attempts.push_back({endpoint.Text(), error});
            if (connected) {
                winner = s;
                result.Endpoint = endpoint;
                break;
            }
            if (s != INVALID_SOCKET) {
                pending.push_back({s, result.Attempts.size() - 1, endpoint});
                nextStart = now + delay;
            }
            continue;  // a failed start goes on with the next at once
        }
        if (pending.empty()) break;  // every attempt has failed
        if (limited && now >= deadline) break;

        // Wait for an outcome, until the next attempt is due or the time is up.
        auto until = Clock::time_point::max();
        if (next < order.size() && pending.size() < FD_SETSIZE_WS) until = nextStart;
        if (limited) until = std::min(until, deadline);
        timeval limit{};
        const timeval* wait = nullptr;
        if (until != Clock::time_point::max()) {
            const auto ms = std::max<long long>(
                0, std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
            limit.tv_sec = static_cast<std::int32_t>(ms / 1000);
            limit.tv_usec = static_cast<std::int32_t>(ms % 1000 * 1000);
            wait = &limit;
        }
        // Windows Sockets ends a connect by making the socket writable (connected) or putting
        // it in the exception set (failed); SO_ERROR tells which in both cases.
        SocketSet writable, failed;
        for (const TPending& p : pending) {
            SocketSetAdd(writable, p.Socket);
            SocketSetAdd(failed, p.Socket);
        }
        const int ready = socketApi.select(0, nullptr, &writable, &failed, wait);
        if (ready == SOCKET_ERROR) {
            const std::int32_t error = socketApi.WSAGetLastError();
            for (TPending& p : pending) {
                result.Attempts[p.Attempt].Error = error != 0 ? error : WSAEINVAL;
                Close(p.Socket);
            }
            pending.clear();
            break;
        }
        for (auto p = pending.begin(); p != pending.end();) {
            if (!SocketSetHas(writable, p->Socket) && !SocketSetHas(failed, p->Socket)) {
                ++p;
                continue;
            }
            const std::int32_t outcome = ConnectOutcome(p->Socket);
            result.Attempts[p->Attempt].Error = outcome;
            if (outcome == 0 && winner == INVALID_SOCKET) {
                winner = p->Socket;
                result.Endpoint = p->Endpoint;
            } else if (outcome == 0) {
                // Connected in the same wait as the winner: a loser all the same.
                result.Attempts[p->Attempt].Error = WSAECONNABORTED;
                Close(p->Socket);
            } else {
                Close(p->Socket);
                nextStart = Clock::now();  // a failure hands over at once
            }
            p = pending.erase(p);
        }
    }

    // Whatever is still under way has lost, to the winner or to the clock.
    Close(opened);
    for (const TPending& p : pending) {
        result.Attempts[p.Attempt].Error =
            winner != INVALID_SOCKET ? WSAECONNABORTED : WSAETIMEDOUT;
        Close(p.Socket);
    }
    if (winner != INVALID_SOCKET) {
        // Every other operation of the socket classes expects a blocking socket.
        std::uint32_t blocking = 0;
        socketApi.ioctlsocket(winner, FIONBIO, &blocking);
        result.Socket = winner;
        result.Error = 0;
        return result;
    }
    result.Error = WSAETIMEDOUT;
    for (const TConnectAttempt& a : result.Attempts) {
        if (a.Error != 0 && a.Error != WSAETIMEDOUT) {
            result.Error = a.Error;
            break;
        }
    }
    return result;
}

}  // namespace ravenpost
