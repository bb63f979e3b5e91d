// Connecting to the first of several addresses that answers, the attempts staggered as
// RFC 8305 section 5 describes ("Happy Eyeballs").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/endpoint.h"
#include "platform/socket_api.h"

namespace ravenpost {

// One connection attempt: the endpoint's text ("192.0.2.1:25", "[2001:db8::1]:25") and how
// it ended: 0 connected (the winner), 10061 refused, 10051/10065 unreachable, 10049 the
// source address is not this machine's, 10060 still under way when the time ran out, 10053
// given up because another attempt connected first, or the system's error of the failing call.
struct TConnectAttempt {
    std::string Address;
    std::int32_t Error = 0;
};

// The pacing of a race.
struct TRaceSettings {
    // The local address every socket is bound to before it connects (port 0: any); only
    // endpoints of its family are tried. Nothing: the system chooses.
    std::optional<TEndpoint> Source;
    // ms the whole race may take; -1: no limit.
    std::int32_t TimeoutMs = -1;
    // ms after starting one attempt before the next starts while it is still under way
    // (RFC 8305's Connection Attempt Delay); a failed attempt starts the next at once.
    std::int32_t AttemptDelayMs = 200;
    // A socket the caller has made (unconnected, not bound) of the family Opened; the first
    // attempt of that family takes it rather than making one. -1: none.
    SOCKET Opened = INVALID_SOCKET;
    TIpFamily OpenedFamily = TIpFamily::V4;
};

struct TConnectRaceResult {
    // The connected socket, in blocking mode, now the caller's to close; -1 when none connected.
    SOCKET Socket = INVALID_SOCKET;
    TEndpoint Endpoint;  // the winner's endpoint, when Socket is not -1
    // 0 when connected. Otherwise the first attempt's error that is not 10060, else 10060;
    // 11004 when there was nothing to try, 10047 when no endpoint has the source's family.
    std::int32_t Error = 0;
    std::vector<TConnectAttempt> Attempts;  // in the order they started
};

// Connects to the endpoints in their order: starts a non-blocking connect to the first, and
// each further one AttemptDelayMs after the previous start, or at once when an attempt fails
// (also while others are still under way), waiting on the caller's thread (select) for all
// that are under way; at most 64 at a time. No attempt starts after TimeoutMs (but the first
// always does). The first to connect wins; every other socket is closed at once without a
// byte sent, as are all of them when TimeoutMs runs out. The race owns settings.Opened: it
// becomes the result's Socket or is closed, also when no attempt took it. Needs a started
// socket library. Never raises.
TConnectRaceResult RaceConnect(const std::vector<TEndpoint>& endpoints,
                               const TRaceSettings& settings);

}  // namespace ravenpost
