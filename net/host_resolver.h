// The addresses of a host for both IP families, in the order a connection should try them
// (RFC 8305 sections 3 and 4).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/endpoint.h"

namespace ravenpost {

struct TResolveResult {
    // Every address found, each once, families interleaved with IPv6 first (v6, v4, v6, v4,
    // ..., then the rest of the longer list); within a family in the system's order.
    std::vector<TEndpoint> Endpoints;
    // 0 when Endpoints is not empty. Otherwise why, in this order of preference: a family's
    // look-up error about the name (11001 host not found, 11002 try again, 11003 other
    // failure), 10060 when the limit passed with a look-up still running, else 11004 (no
    // address of an allowed family).
    std::int32_t Error = 0;
};

// The addresses of host with the port (host byte order) under the family restriction. An IP
// literal (see ParseIpLiteral) is its own answer, without a look-up (11004 when its family is
// not allowed). A name that the hosts file answers (HostsFileAnswer), where the system reads
// that file before anything else (HostsFileLeads), is answered from it on the caller's
// thread. Any other name is looked up through socketApi.getaddrinfo (the system's name
// service, /etc/hosts included), once per allowed family, the two look-ups running at the
// same time on threads of their own. Waits for both answers, but once one family has
// addresses no longer than 50 ms for the other (RFC 8305's Resolution Delay), and never
// beyond timeoutMs (-1: no limit). A look-up still running when the call returns finishes on
// its own and releases what it got; nothing of the call is left for it to touch. The table's
// entries are those in place when the call begins. Never raises for a failed look-up (only
// std::bad_alloc or std::system_error when no thread can be started).
TResolveResult ResolveHost(const std::string& host, std::uint16_t port, TIpFamily family,
                           std::int32_t timeoutMs);

}  // namespace ravenpost
