// The SOCKS5 exchange with a proxy that is the input: the method choice, the answer to user
// name and password, and the reply to CONNECT, however they arrive. Checked: after a
// connection through the proxy exactly the proxy's bytes have been taken and everything after
// them is left for the caller; an IPv6 bound address reads back as the bytes it came from.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/support/fake_wire.h"
#include "net/tcp_block_socket.h"

using namespace ravenpost;

namespace {

// The proxy's part of the input when it accepts, as RFC 1928 and 1929 lay it out: its length
// (0 when it does not accept) and where the reply's address type stands.
struct ProxyPart {
    std::size_t length = 0;
    std::size_t typeAt = 0;
};

ProxyPart Expected(std::string_view in) {
    auto at = [&in](std::size_t i) { return static_cast<std::uint8_t>(in[i]); };
    if (in.size() < 2 || at(0) != 5) return {};
    std::size_t used = 2;
    // User name and password are sent when the proxy asks for them, offered or not.
    if (at(1) == 2) {
        if (in.size() < 4 || at(3) != 0) return {};
        used = 4;
    } else if (at(1) != 0) {
        return {};
    }
    if (in.size() < used + 4 || at(used) != 5 || at(used + 1) != 0) return {};
    const std::size_t typeAt = used + 3;
    std::size_t address = 0;
    switch (at(typeAt)) {
        case 1: address = 4; break;
        case 4: address = 16; break;
        case 3:
            if (in.size() < used + 5) return {};
            address = 1 + at(used + 4);
            break;
        default: return {};
    }
    used += 4 + address + 2;
    if (in.size() < used) return {};
    return {used, typeAt};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const bool withUser = (data[1] & 1) != 0;
    std::string proxy(1, static_cast<char>(data[0]));  // the arrival size stays first
    proxy.append(reinterpret_cast<const char*>(data) + 2, size - 2);
    fuzz::WireGuard guard(reinterpret_cast<const std::uint8_t*>(proxy.data()), proxy.size());
    const std::string_view in = guard->incoming;

    TTCPBlockSocket sock;
    sock.OpenSocket();
    sock.ProxyHost = "127.0.0.1";
    sock.ProxyTimeout = 1000;
    sock.ProxyResolves = (data[1] & 2) == 0;
    if (withUser) {
        sock.ProxyUser = "ann";
        sock.ProxyPassword = "secret";
    }
    sock.ConnectTo("mail.example", "25");
    const ProxyPart expected = Expected(in);
    if (sock.LastErrorCode != 0) {
        fuzz::Check(expected.length == 0, "a reply laid out as the RFC says is accepted");
        return 0;
    }
    fuzz::Check(expected.length != 0, "only a whole accepting reply connects");
    std::string rest = sock.ReadAhead.str();
    rest.append(guard->Unread());
    fuzz::Check(rest == in.substr(expected.length), "what follows the reply is left to the caller");
    fuzz::Check(sock.ProxyBoundPort ==
                    std::to_string(static_cast<std::uint8_t>(in[expected.length - 2]) * 256 +
                                   static_cast<std::uint8_t>(in[expected.length - 1])),
                "the bound port is the reply's last two bytes");
    if (static_cast<std::uint8_t>(in[expected.typeAt]) == 4) {
        ::in6_addr parsed{};
        fuzz::Check(inet_pton(AF_INET6, sock.ProxyBoundHost.c_str(), &parsed) == 1,
                    "an IPv6 bound address is an IPv6 address");
        fuzz::Check(std::memcmp(&parsed, in.data() + expected.typeAt + 1, 16) == 0,
                    "an IPv6 bound address reads back as its bytes");
    }
    return 0;
}
