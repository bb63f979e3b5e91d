// The parts of the socket table that are the same on every system: the table itself, socket
// sets, the built-in service and protocol tables, and the binding of the entries.
#include "platform/socket_api.h"

#include <array>
#include <cstring>
#include <string>

namespace ravenpost {

// Value-initialized, so each entry starts out null. BindSocketApi relies on this: null is its sign
// that an entry is still free to be filled.
SocketApi socketApi{};

namespace {

// The pointers in entry lead into name, proto and noAliases of the same object, so a copy of entry
// alone still refers to this storage.
struct ServStorage {
    servent entry{};
    std::string name;
    std::string proto;
    char* noAliases[1] = {nullptr};
};
// One per thread, so threads don't overwrite each other's result; a later StoreServiceEntry on the
// same thread replaces the earlier one.
thread_local ServStorage servStorage;

struct ProtoStorage {
    protoent entry{};
    std::string name;
    char* noAliases[1] = {nullptr};
};
thread_local ProtoStorage protoStorage;

// For a machine without service and protocol tables.
struct KnownService {
    const char* name;
    int port;
    const char* proto;
};
// Order matters when no protocol is given, since the lookups take the first match: "socks" or port
// 1080 then yields the tcp row.
constexpr KnownService kKnownServices[] = {
    {"smtp", 25, "tcp"},        {"submission", 587, "tcp"}, {"smtps", 465, "tcp"},
    {"socks", 1080, "tcp"},     {"socks", 1080, "udp"},
};
struct KnownProtocol {
    const char* name;
    int number;
};
constexpr KnownProtocol kKnownProtocols[] = {{"ip", 0}, {"icmp", 1}, {"tcp", 6}, {"udp", 17}};

// Fills an entry only while it is null, so one that was set beforehand survives the binding.
template <typename T>
void BindEntry(T& entry, T value) {
    if (entry == nullptr) entry = value;
}

}  // namespace

// name must not be null, while a null proto is stored as an empty string. The strings are assigned
// before their data pointers are taken, because an assignment may move the characters.
servent* StoreServiceEntry(const char* name, int port, const char* proto) {
    ServStorage& s = servStorage;
    s.name = name;
    s.proto = proto != nullptr ? proto : "";
    s.entry.s_name = s.name.data();
    s.entry.s_aliases = s.noAliases;
    // Network byte order, written byte by byte: this file knows no htons.
    const auto bytes = std::array<unsigned char, 2>{static_cast<unsigned char>(port >> 8),
                                                    static_cast<unsigned char>(port & 0xFF)};
    // Port 587 is 0x024B, so the bytes are 0x02 and then 0x4B whatever the machine's own byte
    // order. Bits of port above the low 16 are dropped.
    std::memcpy(&s.entry.s_port, bytes.data(), bytes.size());
    s.entry.s_proto = s.proto.data();
    return &s.entry;
}

protoent* StoreProtocolEntry(const char* name, int number) {
    ProtoStorage& p = protoStorage;
    p.name = name;
    p.entry.p_name = p.name.data();
    p.entry.p_aliases = p.noAliases;
    p.entry.p_proto = static_cast<std::int16_t>(number);
    return &p.entry;
}

// Resetting the count is enough: old handles stay in the array, but SocketSetHas looks only at the
// first fd_count slots.
void SocketSetClear(SocketSet& set) { set.fd_count = 0; }

void SocketSetAdd(SocketSet& set, SOCKET s) {
    // A duplicate or a full set leaves everything unchanged and reports nothing; SocketSetHas
    // afterwards tells whether the socket is in.
    if (SocketSetHas(set, s) || set.fd_count >= FD_SETSIZE_WS) return;
    set.fd_array[set.fd_count++] = s;
}

bool SocketSetHas(const SocketSet& set, SOCKET s) {
    for (unsigned i = 0; i < set.fd_count; ++i)
        if (set.fd_array[i] == s) return true;
    return false;
}

// Names are compared exactly, case included, and a null proto accepts either protocol. "smtp" with
// "udp" finds nothing and gives null.
servent* BuiltInServiceByName(const char* name, const char* proto) {
    if (name == nullptr) return nullptr;
    for (const KnownService& s : kKnownServices) {
        if (std::strcmp(s.name, name) == 0 && (proto == nullptr || std::strcmp(s.proto, proto) == 0))
            return StoreServiceEntry(s.name, s.port, s.proto);
    }
    return nullptr;
}

// port is in host byte order here, as in the table, whereas s_port in the result is in network
// order.
servent* BuiltInServiceByPort(int port, const char* proto) {
    for (const KnownService& s : kKnownServices) {
        if (s.port == port && (proto == nullptr || std::strcmp(s.proto, proto) == 0))
            return StoreServiceEntry(s.name, s.port, s.proto);
    }
    return nullptr;
}

protoent* BuiltInProtocolByName(const char* name) {
    if (name == nullptr) return nullptr;
    for (const KnownProtocol& p : kKnownProtocols)
        if (std::strcmp(p.name, name) == 0) return StoreProtocolEntry(p.name, p.number);
    return nullptr;
}

// Zero is a real key, not a missing value: it finds "ip".
protoent* BuiltInProtocolByNumber(int number) {
    for (const KnownProtocol& p : kKnownProtocols)
        if (p.number == number) return StoreProtocolEntry(p.name, p.number);
    return nullptr;
}

// A second call changes only entries that are null again, so repeating it keeps what is bound.
bool BindSocketApi() {
    const SocketApi& d = DefaultSocketApi();
    SocketApi& t = socketApi;
    BindEntry(t.accept, d.accept);
    BindEntry(t.bind, d.bind);
    BindEntry(t.closesocket, d.closesocket);
    BindEntry(t.connect, d.connect);
    BindEntry(t.getpeername, d.getpeername);
    BindEntry(t.getsockname, d.getsockname);
    BindEntry(t.getsockopt, d.getsockopt);
    BindEntry(t.htonl, d.htonl);
    BindEntry(t.htons, d.htons);
    BindEntry(t.inet_addr, d.inet_addr);
    BindEntry(t.inet_ntoa, d.inet_ntoa);
    BindEntry(t.ioctlsocket, d.ioctlsocket);
    BindEntry(t.listen, d.listen);
    BindEntry(t.ntohl, d.ntohl);
    BindEntry(t.ntohs, d.ntohs);
    BindEntry(t.recv, d.recv);
    BindEntry(t.recvfrom, d.recvfrom);
    BindEntry(t.select, d.select);
    BindEntry(t.send, d.send);
    BindEntry(t.sendto, d.sendto);
    BindEntry(t.setsockopt, d.setsockopt);
    BindEntry(t.shutdown, d.shutdown);
    BindEntry(t.socket, d.socket);
    BindEntry(t.gethostbyaddr, d.gethostbyaddr);
    BindEntry(t.gethostbyname, d.gethostbyname);
    BindEntry(t.getprotobyname, d.getprotobyname);
    BindEntry(t.getprotobynumber, d.getprotobynumber);
    BindEntry(t.getservbyname, d.getservbyname);
    BindEntry(t.getservbyport, d.getservbyport);
    BindEntry(t.gethostname, d.gethostname);
    BindEntry(t.WSAGetLastError, d.WSAGetLastError);
    BindEntry(t.WSAStartup, d.WSAStartup);
    BindEntry(t.WSACleanup, d.WSACleanup);
    BindEntry(t.getaddrinfo, d.getaddrinfo);
    BindEntry(t.freeaddrinfo, d.freeaddrinfo);
    return true;
}

// Leaves the table as it is, so bound entries stay callable afterwards.
bool ReleaseSocketApi() { return true; }

}  // namespace ravenpost
