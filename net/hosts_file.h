// A host name's addresses as a hosts file gives them ("127.0.0.1 localhost").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/endpoint.h"

namespace ravenpost {

// The addresses that the text of a hosts file gives host (any of the names on a line, ASCII
// case ignored), with the port, under the family restriction: IPv6 first, then IPv4, as
// ResolveHost orders them. Nothing when the system's look-up could answer otherwise: no line
// names host with an address of an allowed family (the system then asks further), a family
// has two addresses or more (the system sorts them by rules of its own), or a line that names
// host has an address this reader does not take as the system does (a scope, a part with a
// leading zero, an IPv4-mapped IPv6 address, anything but plain address text).
std::optional<std::vector<TEndpoint>> HostsFileAnswer(std::string_view text,
                                                      std::string_view host, std::uint16_t port,
                                                      TIpFamily family);

// The official name that the text of a hosts file gives host, as the system's IPv4 look-up
// by name takes it: the first name of the first IPv4 line that names host. Nothing when no
// IPv4 line names it, or a line that names it has an address this reader does not take as
// the system does (see HostsFileAnswer).
std::optional<std::string> HostsFileOfficialName(std::string_view text, std::string_view host);

// Whether a name service switch configuration (the text of nsswitch.conf) has the hosts
// database read the hosts file first and take its answer when the name is there: exactly one
// "hosts:" line, whose first source is "files" with no action of its own ("[...]") after it.
bool HostsFileLeads(std::string_view nsswitch);

// The text of the hosts file when the system reads it before anything else (HostsFileLeads
// on the system's switch configuration); nothing otherwise, or when either file cannot be
// read or is larger than 1 MiB.
std::optional<std::string> LeadingHostsText();

}  // namespace ravenpost
