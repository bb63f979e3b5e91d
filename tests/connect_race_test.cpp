// Reaching a host over either family: endpoint text, the two-family look-up, the staggered
// connection race (RFC 8305), and the socket's ConnectTo with those settings on. Real loopback
// listeners on 127.0.0.1 and ::1 where they can show it; elsewhere the socket table's
// entries are steered (a connect that never completes, an unreachable family, a look-up
// that hangs or gives a list of addresses).
#include "net/connect_race.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/endpoint.h"
#include "net/host_resolver.h"
#include "net/hosts_file.h"
#include "net/tcp_block_socket.h"
#include "platform/socket_api.h"
#include "tests/support/peer.h"
#include "tests/support/socket_seam.h"

namespace ravenpost {
namespace {

using test::ApiSwap;
using Clock = std::chrono::steady_clock;

// Reads the steady clock, so a change of the system time cannot distort a measured span. The cast
// drops fractions: 199.9 ms reads as 199.
long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A literal that does not parse is recorded as a failure and the test goes on with a default
// endpoint. ASSERT_TRUE is no choice here, because it returns without a value and so only works in
// functions returning void.
TEndpoint Ep(const std::string& literal, std::uint16_t port) {
    const std::optional<TEndpoint> e = ParseIpLiteral(literal, port);
    EXPECT_TRUE(e.has_value()) << literal;
    return e.value_or(TEndpoint{});
}

// Keeps the order of the list, so comparing the result with an expected vector checks the order of
// the addresses as well as the addresses.
std::vector<std::string> Texts(const std::vector<TEndpoint>& endpoints) {
    std::vector<std::string> texts;
    for (const TEndpoint& e : endpoints) texts.push_back(e.Text());
    return texts;
}

using Attempts = std::vector<std::pair<std::string, std::int32_t>>;
// Reduces each attempt to its address text and error code, in the order the race lists them, so
// that one comparison covers which addresses were tried, in what order and how each ended.
Attempts Seen(const std::vector<TConnectAttempt>& attempts) {
    Attempts seen;
    for (const TConnectAttempt& a : attempts) seen.emplace_back(a.Address, a.Error);
    return seen;
}

// A port nothing listens on (a listener's, closed again).
std::uint16_t ClosedPort() {
    // The port number is copied into the return value before the local listener is destroyed at
    // the end of the function.
    test::LoopbackListener listener;
    return listener.port();
}

// --- endpoints ---

TEST(Endpoint, LiteralsAndTheirText) {
    struct Case {
        const char* input;
        TIpFamily family;
        const char* address;  // AddressText
        const char* text;     // Text with port 25
    };
    // The expected text is the canonical form: lower case, no leading zeros, the longest run of
    // zero groups as "::" and the first run on a tie. So 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1. A single zero group is written as 0, which is why "1:2:3:4:5:6:7::" ends
    // in ":0". The dotted tail stays for ::ffff: only; after 64:ff9b:: the bytes 192, 0, 2, 1
    // become c000:201.
    const Case cases[] = {
        {"192.0.2.1", TIpFamily::V4, "192.0.2.1", "192.0.2.1:25"},
        {"0.0.0.0", TIpFamily::V4, "0.0.0.0", "0.0.0.0:25"},
        {"255.255.255.255", TIpFamily::V4, "255.255.255.255", "255.255.255.255:25"},
        {"2001:db8::1", TIpFamily::V6, "2001:db8::1", "[2001:db8::1]:25"},
        {"[2001:db8::1]", TIpFamily::V6, "2001:db8::1", "[2001:db8::1]:25"},
        {"::1", TIpFamily::V6, "::1", "[::1]:25"},
        {"::", TIpFamily::V6, "::", "[::]:25"},
        {"2001:db8::25", TIpFamily::V6, "2001:db8::25", "[2001:db8::25]:25"},
        {"::ffff:192.0.2.1", TIpFamily::V6, "::ffff:192.0.2.1", "[::ffff:192.0.2.1]:25"},
        {"2001:DB8:0:0:0:0:0:1", TIpFamily::V6, "2001:db8::1", "[2001:db8::1]:25"},
        {"2001:0db8:0000:0000:0001:0000:0000:0001", TIpFamily::V6, "2001:db8::1:0:0:1",
         "[2001:db8::1:0:0:1]:25"},
        {"1:0:2:3:4:5:6:7", TIpFamily::V6, "1:0:2:3:4:5:6:7", "[1:0:2:3:4:5:6:7]:25"},
        {"1:2:3:4:5:6:7::", TIpFamily::V6, "1:2:3:4:5:6:7:0", "[1:2:3:4:5:6:7:0]:25"},
        {"64:ff9b::192.0.2.1", TIpFamily::V6, "64:ff9b::c000:201", "[64:ff9b::c000:201]:25"},
        {"fe80::1%3", TIpFamily::V6, "fe80::1%3", "[fe80::1%3]:25"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const std::optional<TEndpoint> e = ParseIpLiteral(c.input, 25);
        // The lines below dereference the optional, so a literal that fails to parse has to end
        // the test here; the cases after it are then not run.
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->Family, c.family);
        EXPECT_EQ(e->AddressText(), c.address);
        // Brackets keep the last group apart from the port: 2001:db8::25 with port 25 reads
        // [2001:db8::25]:25.
        EXPECT_EQ(e->Text(), c.text);
        // The text reads back as the same address.
        EXPECT_EQ(ParseIpLiteral(e->AddressText(), 25), e);
    }
}

TEST(Endpoint, TextThatIsNoLiteral) {
    struct Case {
        const char* input;
        const char* why;
    };
    // Several rows sit just past a limit the accepted literals above touch. Seven groups and "::"
    // are an address, since "::" then stands for one group, but eight groups leave it nothing to
    // stand for. A scope is taken as a number (fe80::1%3), not as an interface name, and brackets
    // go with IPv6 alone.
    const Case cases[] = {
        {"", "empty"},
        {"mail.example", "a host name"},
        {"256.1.1.1", "a part above 255"},
        {"1.2.3", "three parts"},
        {"1.2.3.4.5", "five parts"},
        {"01.2.3.4", "a leading zero"},
        {"1.2.3.4 ", "a trailing space"},
        {"2001:db8::1::2", "two \"::\""},
        {":::", "three colons"},
        {"1:2:3:4:5:6:7:8:9", "nine groups"},
        {"1:2:3:4:5:6:7:8::", "eight groups and \"::\""},
        {"1:2:3:4:5:6:7", "seven groups"},
        {"12345::", "a group of five digits"},
        {"g::1", "not hexadecimal"},
        {":1::2", "a lone leading colon"},
        {"1::2:", "a lone trailing colon"},
        {"[::1", "an open bracket"},
        {"[192.0.2.1]", "an IPv4 address in brackets"},
        {"::1%eth0", "a scope by name"},
        {"::1.2.3", "a short dotted tail"},
        {"1.2.3.4::", "a dotted quad first"},
    };
    for (const Case& c : cases) EXPECT_FALSE(ParseIpLiteral(c.input).has_value()) << c.why;
}

TEST(Endpoint, SocketRecordsBothWays) {
    for (const char* literal : {"192.0.2.7", "2001:db8::7", "fe80::1%2"}) {
        SCOPED_TRACE(literal);
        const TEndpoint e = Ep(literal, 587);
        const TSocketAddress record = ToSocketAddress(e);
        // 16 and 28 are the sizes of sockaddr_in and sockaddr_in6. The length has to be that of
        // the family, because the reading side below judges the record by it.
        EXPECT_EQ(record.Length, e.Family == TIpFamily::V4 ? 16 : 28);
        EXPECT_EQ(record.Data()->sa_family, SocketFamily(e));
        EXPECT_EQ(FromSocketAddress(record.Data(), record.Length), e);
        // A record one byte short is refused instead of being read past its end: 15 bytes for
        // IPv4, 27 for IPv6.
        EXPECT_FALSE(FromSocketAddress(record.Data(), record.Length - 1).has_value());
    }
    // No socket object exists in this test, and the checks below call ntohs and inet_addr straight
    // from the table, so the table is bound first.
    BindSocketApi();
    const TSocketAddress v4 = ToSocketAddress(Ep("192.0.2.7", 587));
    // The bytes are copied into a real sockaddr_in instead of casting the storage, so the fields
    // are read through their own type.
    sockaddr_in in{};
    std::memcpy(&in, &v4.Storage, sizeof in);
    // The parentheses keep ntohs from being expanded where the system headers define it as a
    // macro; the table's entry is what gets called. The port is stored in network order and needs
    // turning back, while inet_addr already gives network order and compares directly with s_addr.
    EXPECT_EQ((socketApi.ntohs)(in.sin_port), 587);
    EXPECT_EQ(in.sin_addr.s_addr, socketApi.inet_addr("192.0.2.7"));
}

// --- the look-up ---

// A name service the tests control: a list of literals or an error per family, or a hang
// until released.
struct FakeNames {
    // The tests fill this struct by position: IPv6 list, IPv4 list, IPv6 error, IPv4 error, IPv6
    // hang, IPv4 hang. Reordering the fields would silently swap the families in those
    // initialisers.
    std::vector<std::string> v6, v4;
    int errorV6 = 0, errorV4 = 0;
    bool hangV6 = false, hangV4 = false;
};
// The replacement for getaddrinfo is a plain function with no object to carry its settings, so
// they live in globals. The constructor of FakeNameService fills this one.
FakeNames fakeNames;
// Guards the released flag. A hung look-up waits on hangReleased with this mutex until a test sets
// the flag.
std::mutex hangMutex;
std::condition_variable hangReleased;
bool released = false;
// Atomic because look-ups may run on threads other than the one of the test that reads the count.
std::atomic<int> lookups{0};

// List node and address in one allocation: ai_addr points at the storage of the same object, so
// deleting the node frees both. The storage has the size of an IPv6 record and so holds either
// family.
struct FakeAnswer : addrinfo {
    sockaddr_in6 storage{};
};

// Asked for both families at once, it answers when both have answered, as the system does.
int FakeGetAddrInfo(const char*, const char*, const addrinfo* hints, addrinfo** res) {
    ++lookups;
    *res = nullptr;
    const bool both = hints->ai_family == AF_UNSPEC;
    const bool v6 = hints->ai_family == AF_INET6;
    // A call for both families hangs as soon as either family does; a call for one family looks at
    // its own flag alone. With only hangV4 set, AF_UNSPEC and AF_INET hang while AF_INET6 answers.
    if (both ? fakeNames.hangV6 || fakeNames.hangV4 : v6 ? fakeNames.hangV6 : fakeNames.hangV4) {
        std::unique_lock<std::mutex> lock(hangMutex);
        // The predicate is tested before waiting, so a look-up that arrives after the release
        // returns at once instead of missing the notification.
        hangReleased.wait(lock, [] { return released; });
        // By now a later test step may have put other names in place, so a released look-up
        // returns without reading fakeNames again. The result pointer is already null, which
        // leaves the caller no list to free.
        return WSATRY_AGAIN;
    }
    std::vector<std::string> literals = v6 ? fakeNames.v6 : fakeNames.v4;
    if (both) {
        // All IPv6 addresses come first, then all IPv4 ones. The alternating order the tests
        // expect from ResolveHost is therefore made by the resolver, not by this list.
        literals = fakeNames.v6;
        literals.insert(literals.end(), fakeNames.v4.begin(), fakeNames.v4.end());
        // An error counts only when neither family has an address. The IPv6 error wins unless it
        // is 0 or WSANO_DATA: with WSANO_DATA for IPv6 and WSATRY_AGAIN for IPv4, the call gives
        // WSATRY_AGAIN.
        if (literals.empty())
            return fakeNames.errorV6 != 0 && fakeNames.errorV6 != WSANO_DATA ? fakeNames.errorV6
                                                                            : fakeNames.errorV4;
    } else if (const int error = v6 ? fakeNames.errorV6 : fakeNames.errorV4) {
        // For a single family, a set error wins even over a list of addresses, unlike the call for
        // both families above, where any address wins over the errors.
        return error;
    }
    // Points at the pointer to fill next: first the caller's result, then the ai_next of the node
    // just added. This keeps the order of the literals and needs no special case for the first
    // node.
    addrinfo** tail = res;
    for (const std::string& literal : literals) {
        auto* answer = new FakeAnswer{};
        // The records carry port 0 and the service argument is ignored, so the port 25 in the
        // expected texts can only come from the port given to ResolveHost. The literal is
        // dereferenced unchecked, so the names given to the fake must be valid IP literals.
        const TSocketAddress record = ToSocketAddress(*ParseIpLiteral(literal, 0));
        std::memcpy(&answer->storage, &record.Storage, sizeof answer->storage);
        answer->ai_family = hints->ai_family;
        answer->ai_addrlen = static_cast<std::size_t>(record.Length);
        answer->ai_addr = reinterpret_cast<sockaddr*>(&answer->storage);
        *tail = answer;
        tail = &answer->ai_next;
    }
    return *res != nullptr ? 0 : WSANO_DATA;
}

// The next pointer is read before the node is deleted. addrinfo has no virtual destructor, so the
// node is deleted as the FakeAnswer it was created as, and a list from anywhere but
// FakeGetAddrInfo must not come here.
void FakeFreeAddrInfo(addrinfo* ai) {
    while (ai != nullptr) {
        addrinfo* next = ai->ai_next;
        delete static_cast<FakeAnswer*>(ai);
        ai = next;
    }
}

// Puts the fake name service in place for a test.
class FakeNameService {
  public:
    explicit FakeNameService(FakeNames names)
        : find_(socketApi.getaddrinfo, FakeGetAddrInfo),
          release_(socketApi.freeaddrinfo, FakeFreeAddrInfo) {
        fakeNames = std::move(names);
        // Each instance starts the count at zero, so a test's look-up count covers only what
        // happened since its fake was installed.
        lookups = 0;
    }

  private:
    // The two entries are replaced as a pair: the nodes of the fake list are allocated with new,
    // which the system's own freeaddrinfo knows nothing about.
    ApiSwap<decltype(SocketApi::getaddrinfo)> find_;
    ApiSwap<decltype(SocketApi::freeaddrinfo)> release_;
};

TEST(HostResolver, LiteralsNeedNoLookUp) {
    FakeNameService names({});
    struct Case {
        const char* host;
        TIpFamily family;
        std::vector<std::string> endpoints;
        std::int32_t error;
    };
    // A literal of the wrong family is an address without data for the family asked, hence
    // WSANO_DATA, while an empty host names nothing, hence WSAHOST_NOT_FOUND.
    const Case cases[] = {
        {"192.0.2.1", TIpFamily::Any, {"192.0.2.1:25"}, 0},
        {"192.0.2.1", TIpFamily::V4, {"192.0.2.1:25"}, 0},
        {"192.0.2.1", TIpFamily::V6, {}, WSANO_DATA},
        {"2001:db8::1", TIpFamily::Any, {"[2001:db8::1]:25"}, 0},
        {"[2001:db8::1]", TIpFamily::V6, {"[2001:db8::1]:25"}, 0},
        {"::1", TIpFamily::V4, {}, WSANO_DATA},
        {"", TIpFamily::Any, {}, WSAHOST_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        const TResolveResult r = ResolveHost(c.host, 25, c.family, 5000);
        EXPECT_EQ(Texts(r.Endpoints), c.endpoints);
        EXPECT_EQ(r.Error, c.error);
    }
    EXPECT_EQ(lookups, 0);
    // The explicit length of 3 keeps the zero byte inside the name. Passed on as a C string it
    // would end at the zero and look up "a", another host, so the resolver has to refuse it before
    // any look-up.
    const TResolveResult zero = ResolveHost(std::string("a\0b", 3), 25, TIpFamily::Any, 5000);
    EXPECT_EQ(zero.Error, WSAHOST_NOT_FOUND);
    EXPECT_EQ(lookups, 0);
}

// A name the hosts file answers, where the system reads it first, is answered from it: no
// look-up, so no thread and no wait.
TEST(HostResolver, ANameOfTheHostsFileNeedsNoLookUp) {
    const std::optional<std::string> hosts = LeadingHostsText();
    if (!hosts) GTEST_SKIP() << "the system asks something else before its hosts file";
    const std::optional<std::vector<TEndpoint>> known =
        HostsFileAnswer(*hosts, "localhost", 25, TIpFamily::Any);
    if (!known) GTEST_SKIP() << "the hosts file gives localhost no single address of each family";
    // The fake answers with addresses that differ from those of localhost, so if ResolveHost asked
    // it, both the texts and the count would show it.
    FakeNameService names({{"2001:db8::1"}, {"192.0.2.1"}});
    const TResolveResult r = ResolveHost("localhost", 25, TIpFamily::Any, 5000);
    EXPECT_EQ(r.Error, 0);
    // Compared with what the hosts file of this machine says, so the test does not depend on which
    // addresses it lists for localhost.
    EXPECT_EQ(Texts(r.Endpoints), Texts(*known));
    EXPECT_EQ(lookups, 0);
    // A name it does not have is still looked up.
    EXPECT_EQ(Texts(ResolveHost("mx.test", 25, TIpFamily::V4, 5000).Endpoints),
              std::vector<std::string>{"192.0.2.1:25"});
    EXPECT_EQ(lookups, 1);
}

// "localhost" through the system's resolver and /etc/hosts.
TEST(HostResolver, LocalhostThroughTheSystem) {
    const TResolveResult any = ResolveHost("localhost", 25, TIpFamily::Any, 10000);
    ASSERT_EQ(any.Error, 0);
    const std::vector<std::string> texts = Texts(any.Endpoints);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "127.0.0.1:25"), texts.end());

    const TResolveResult v4 = ResolveHost("localhost", 25, TIpFamily::V4, 10000);
    ASSERT_EQ(v4.Error, 0);
    for (const TEndpoint& e : v4.Endpoints) EXPECT_EQ(e.Family, TIpFamily::V4);

    // Whether the name has an IPv6 address depends on the machine; never an IPv4 one here.
    const TResolveResult v6 = ResolveHost("localhost", 25, TIpFamily::V6, 10000);
    for (const TEndpoint& e : v6.Endpoints) EXPECT_EQ(e.Family, TIpFamily::V6);
    // An empty result has to carry one of the name errors. The range check relies on their numeric
    // order: host not found, try again, no recovery, no data.
    if (v6.Endpoints.empty()) {
        EXPECT_TRUE(v6.Error >= WSAHOST_NOT_FOUND && v6.Error <= WSANO_DATA);
    }
}

TEST(HostResolver, FamiliesInterleavedIPv6First) {
    // With two IPv6 and three IPv4 addresses, the families alternate until IPv6 runs out: v6-1,
    // v4-1, v6-2, v4-2, and the remaining v4-3 goes last.
    FakeNameService names(
        {{"2001:db8::1", "2001:db8::2"}, {"192.0.2.1", "192.0.2.2", "192.0.2.3"}});
    const TResolveResult any = ResolveHost("mx.test", 25, TIpFamily::Any, 5000);
    EXPECT_EQ(any.Error, 0);
    EXPECT_EQ(Texts(any.Endpoints),
              (std::vector<std::string>{"[2001:db8::1]:25", "192.0.2.1:25", "[2001:db8::2]:25",
                                        "192.0.2.2:25", "192.0.2.3:25"}));
    EXPECT_EQ(lookups, 1);  // both families at once
    // Counted afresh, so that the two single-family calls below are seen to cost one look-up each.
    lookups = 0;
    EXPECT_EQ(Texts(ResolveHost("mx.test", 25, TIpFamily::V4, 5000).Endpoints),
              (std::vector<std::string>{"192.0.2.1:25", "192.0.2.2:25", "192.0.2.3:25"}));
    EXPECT_EQ(Texts(ResolveHost("mx.test", 25, TIpFamily::V6, 5000).Endpoints),
              (std::vector<std::string>{"[2001:db8::1]:25", "[2001:db8::2]:25"}));
    EXPECT_EQ(lookups, 2);  // one family each
}

TEST(HostResolver, OneFamilyFailingOrBoth) {
    struct Case {
        const char* name;
        FakeNames names;
        std::vector<std::string> endpoints;
        std::int32_t error;
    };
    // Addresses of one family hide the error of the other, so the first two rows end with error 0.
    // The last row shows the mapping in ResolveHost: the fake returns WSAENOBUFS, which is no name
    // error, and the caller gets WSANO_RECOVERY.
    const Case cases[] = {
        {"IPv4 only", {{}, {"192.0.2.1"}, WSANO_DATA, 0}, {"192.0.2.1:25"}, 0},
        {"IPv6 only", {{"2001:db8::1"}, {}, 0, WSANO_DATA}, {"[2001:db8::1]:25"}, 0},
        {"no such host", {{}, {}, WSAHOST_NOT_FOUND, WSAHOST_NOT_FOUND}, {}, WSAHOST_NOT_FOUND},
        {"the name's error before no data", {{}, {}, WSANO_DATA, WSATRY_AGAIN}, {}, WSATRY_AGAIN},
        {"a system failure", {{}, {}, WSAENOBUFS, WSANO_DATA}, {}, WSANO_RECOVERY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNameService names(c.names);
        const TResolveResult r = ResolveHost("mx.test", 25, TIpFamily::Any, 5000);
        EXPECT_EQ(Texts(r.Endpoints), c.endpoints);
        EXPECT_EQ(r.Error, c.error);
    }
}

// A name server that never answers: the call returns by its limit; once one family has
// addresses, the other is not waited for beyond the short resolution delay.
TEST(HostResolver, HangingLookUpsEndByTheLimit) {
    {
        std::lock_guard<std::mutex> lock(hangMutex);
        // The end of this test leaves the flag true, so a repeated run in the same process would
        // otherwise find look-ups that do not hang.
        released = false;
    }
    {
        // Both families hang, so only the limit of 300 ms can end the call. The bound of 5000 ms
        // leaves room for a slow machine.
        FakeNameService names({{}, {}, 0, 0, true, true});
        const auto start = Clock::now();
        const TResolveResult r = ResolveHost("mx.test", 25, TIpFamily::Any, 300);
        EXPECT_LT(MsSince(start), 5000);
        EXPECT_TRUE(r.Endpoints.empty());
        EXPECT_EQ(r.Error, WSAETIMEDOUT);
    }
    {
        // The fake hangs any call for both families while one family hangs, so this address can
        // only come from a call for IPv6 alone. The limit is 60000 ms and the bound 5000 ms, so
        // waiting out the limit for IPv4 would fail the test.
        FakeNameService names({{"2001:db8::1"}, {}, 0, 0, false, true});
        const auto start = Clock::now();
        const TResolveResult r = ResolveHost("mx.test", 25, TIpFamily::Any, 60000);
        EXPECT_LT(MsSince(start), 5000);
        EXPECT_EQ(Texts(r.Endpoints), std::vector<std::string>{"[2001:db8::1]:25"});
        EXPECT_EQ(r.Error, 0);
    }
    {
        // The mirrored case: the preferred family is the one that hangs, and the IPv4 address must
        // still come back early.
        FakeNameService names({{}, {"192.0.2.1"}, 0, 0, true, false});
        const auto start = Clock::now();
        const TResolveResult r = ResolveHost("mx.test", 25, TIpFamily::Any, 60000);
        EXPECT_LT(MsSince(start), 5000);
        EXPECT_EQ(Texts(r.Endpoints), std::vector<std::string>{"192.0.2.1:25"});
    }
    // The look-ups still waiting end now, on their own threads, with nothing to release.
    {
        std::lock_guard<std::mutex> lock(hangMutex);
        // Set under the mutex the waiting look-ups use for their check, so none of them can test
        // the old value and then sleep through the notification that follows.
        released = true;
    }
    hangReleased.notify_all();
}

// --- the race ---

// Steering of single connects: one port whose connects never complete, and IPv6 that
// cannot be reached.
struct Steering {
    // Zero means that no port is silent; this works because the tests here never connect to port
    // 0.
    std::uint16_t silentPort = 0;
    bool v6Unreachable = false;
};
Steering steering;
// Guards the three socket lists below, which the steered functions write and the tests read.
std::mutex trackMutex;
std::vector<SOCKET> made, closed, silent;
// The error the next SteeredLastError on this thread reports. It is kept per thread, as the real
// last error is, so a steered failure on one thread cannot show up on another.
thread_local int forcedError = 0;

int SteeredLastError() {
    // Read first: on Windows the first touch of a thread_local may clear the thread's error.
    const int real = DefaultSocketApi().WSAGetLastError();
    // A forced error is handed out once and then cleared, so the next query sees the system's own
    // error again. Code under test therefore has to read the error once after each steered
    // failure; a second read would not repeat it.
    if (forcedError != 0) return std::exchange(forcedError, 0);
    return real;
}
// A connect to the silent port returns what a non-blocking connect in progress returns,
// SOCKET_ERROR with WSAEWOULDBLOCK, and never reaches the system. SteeredSelect then hides that
// socket, so the attempt stays pending until the race gives it up. An unreachable IPv6 address
// fails at once instead. Everything else goes to the real connect.
int SteeredConnect(SOCKET s, const sockaddr* name, int length) {
    const std::optional<TEndpoint> e = FromSocketAddress(name, length);
    if (e && e->Port == steering.silentPort) {
        std::lock_guard<std::mutex> lock(trackMutex);
        silent.push_back(s);
        forcedError = WSAEWOULDBLOCK;
        return SOCKET_ERROR;
    }
    if (e && e->Family == TIpFamily::V6 && steering.v6Unreachable) {
        forcedError = WSAENETUNREACH;
        return SOCKET_ERROR;
    }
    return DefaultSocketApi().connect(s, name, length);
}
// A silent socket never shows as ready.
int SteeredSelect(int n, SocketSet* r, SocketSet* w, SocketSet* x, const timeval* t) {
    // Works on a copy, so the mutex is not held while select waits; other threads can make, close
    // and connect sockets meanwhile.
    std::vector<SOCKET> quiet;
    {
        std::lock_guard<std::mutex> lock(trackMutex);
        quiet = silent;
    }
    // The outcome of a non-blocking connect shows in the write set, or in the except set on
    // failure, so these two are filtered. The read set passes through unchanged. No connect was
    // begun for a silent socket, so what the system would say about it has no bearing on the
    // attempt.
    for (SocketSet* set : {w, x}) {
        if (set == nullptr) continue;
        SocketSet kept;
        for (unsigned i = 0; i < set->fd_count; ++i)
            if (std::find(quiet.begin(), quiet.end(), set->fd_array[i]) == quiet.end())
                SocketSetAdd(kept, set->fd_array[i]);
        *set = kept;
    }
    const auto empty = [](const SocketSet* set) { return set == nullptr || set->fd_count == 0; };
    // Happens when every waiting socket is silent. The function then sleeps for the timeout itself
    // and returns 0, which is select's answer for time run out: 0 s and 200000 us give a sleep of
    // 200 ms. Without the sleep the race would spin until its next deadline.
    if (empty(r) && empty(w) && empty(x)) {
        // Windows refuses a select over no socket at all; what it stands for is the wait.
        if (t != nullptr)
            std::this_thread::sleep_for(
                std::chrono::milliseconds(t->tv_sec * 1000LL + t->tv_usec / 1000));
        return 0;
    }
    return DefaultSocketApi().select(n, r, w, x, t);
}
SOCKET TrackedSocket(int af, int type, int protocol) {
    const SOCKET s = DefaultSocketApi().socket(af, type, protocol);
    std::lock_guard<std::mutex> lock(trackMutex);
    // Only sockets that were really created are recorded, so INVALID_SOCKET never counts as an
    // open one.
    if (s != INVALID_SOCKET) made.push_back(s);
    return s;
}
int TrackedClose(SOCKET s) {
    {
        // The lock covers the list alone and is gone before the system call.
        std::lock_guard<std::mutex> lock(trackMutex);
        closed.push_back(s);
    }
    return DefaultSocketApi().closesocket(s);
}

// The library started, every socket made and closed recorded, connects and selects steered.
class Race : public ::testing::Test {
  protected:
    void SetUp() override {
        // The steering and the lists are globals shared by all tests, so whatever an earlier test
        // left is cleared before each one.
        steering = {};
        made.clear();
        closed.clear();
        silent.clear();
    }

    bool HasIPv6() const { return v6.valid(); }

    // Every socket the race made is closed, except the winner, which is then closed here.
    // (The system reuses the numbers of closed sockets, so each close ends the latest of its
    // number.)
    void ExpectOnlyTheWinnerOpen(const TConnectRaceResult& r) {
        std::lock_guard<std::mutex> lock(trackMutex);
        // One socket per listed attempt, failed ones included. Tests that make several races in a
        // row clear the lists in between, or this count would add them up.
        EXPECT_EQ(made.size(), r.Attempts.size());
        // Each close takes out one entry of its number, not all of them. With 5, 6, 5 made and 5,
        // 6 closed, one 5 is left open.
        std::vector<SOCKET> open = made;
        for (SOCKET s : closed) {
            if (auto at = std::find(open.begin(), open.end(), s); at != open.end()) open.erase(at);
        }
        EXPECT_EQ(open, r.Socket != INVALID_SOCKET ? std::vector<SOCKET>{r.Socket}
                                                   : std::vector<SOCKET>{});
        // Closed through the default table on purpose: the steered close would lock trackMutex,
        // which this function still holds, and would hang.
        if (r.Socket != INVALID_SOCKET) DefaultSocketApi().closesocket(r.Socket);
    }

    // Members are initialised in the order they are declared, so the library is started before the
    // listeners below make their sockets, and it is destroyed after them.
    TTCPBlockSocket library;  // holds the start-up of the socket library
    test::LoopbackListener v4;
    // May be invalid on a machine without IPv6, so tests ask HasIPv6 before using its port.
    test::LoopbackListener v6{test::LoopbackListener::IPv6{}};
    // The swaps come after the listeners, so the sockets those open are made before any call is
    // recorded or steered.
    ApiSwap<decltype(SocketApi::socket)> socket_{socketApi.socket, TrackedSocket};
    ApiSwap<decltype(SocketApi::closesocket)> close_{socketApi.closesocket, TrackedClose};
    ApiSwap<decltype(SocketApi::connect)> connect_{socketApi.connect, SteeredConnect};
    ApiSwap<decltype(SocketApi::select)> select_{socketApi.select, SteeredSelect};
    ApiSwap<decltype(SocketApi::WSAGetLastError)> error_{socketApi.WSAGetLastError,
                                                         SteeredLastError};
};

TEST_F(Race, TheFirstThatAnswersAtOnceWins) {
    std::vector<TEndpoint> endpoints = {Ep("127.0.0.1", v4.port())};
    if (HasIPv6()) endpoints.insert(endpoints.begin(), Ep("::1", v6.port()));
    // The second would start only after a delay far beyond the first's connect.
    const TConnectRaceResult r = RaceConnect(endpoints, {std::nullopt, 5000, 30000});
    ASSERT_EQ(r.Error, 0);
    EXPECT_EQ(r.Endpoint, endpoints.front());
    // With IPv6 there are two endpoints but one entry: an address whose attempt never began is not
    // listed.
    EXPECT_EQ(Seen(r.Attempts), (Attempts{{endpoints.front().Text(), 0}}));
    EXPECT_TRUE((HasIPv6() ? v6 : v4).Accept().valid());
    ExpectOnlyTheWinnerOpen(r);
}

TEST_F(Race, ASilentFirstAddressLosesToTheSecondAfterTheDelay) {
    steering.silentPort = ClosedPort();
    const TEndpoint quiet = Ep("127.0.0.1", steering.silentPort);
    // Where IPv6 is there, the answering address is of the other family, so the race has to fall
    // back across families; elsewhere it is a second IPv4 address.
    const TEndpoint answering = HasIPv6() ? Ep("::1", v6.port()) : Ep("127.0.0.1", v4.port());
    const auto start = Clock::now();
    const TConnectRaceResult r = RaceConnect({quiet, answering}, {std::nullopt, 5000, 200});
    const long long took = MsSince(start);
    ASSERT_EQ(r.Error, 0);
    EXPECT_EQ(r.Endpoint, answering);
    // The limit is a little under the delay of 200 ms, which leaves room for timer rounding and
    // for the fraction MsSince drops.
    EXPECT_GE(took, 190);  // the second waited for the attempt delay
    EXPECT_LT(took, 5000);
    // An attempt given up because another one won is marked WSAECONNABORTED, in contrast to
    // WSAETIMEDOUT when the whole race runs out of time. The list keeps the order of starting, so
    // the loser stands first.
    EXPECT_EQ(Seen(r.Attempts), (Attempts{{quiet.Text(), WSAECONNABORTED}, {answering.Text(), 0}}));
    ExpectOnlyTheWinnerOpen(r);
}

// The same against a real server that does not answer: a listener whose queue is full.
TEST_F(Race, AFullListenerLosesToTheSecond) {
    test::FullListener full;
    if (!full.full()) GTEST_SKIP() << "the system would not fill a listener's queue";
    // No steering here: silentPort stays 0, so the connect goes to the system and stays pending
    // because of the full queue.
    const TEndpoint quiet = Ep("127.0.0.1", static_cast<std::uint16_t>(std::stoi(full.portText())));
    const TEndpoint answering = Ep("127.0.0.1", v4.port());
    const TConnectRaceResult r = RaceConnect({quiet, answering}, {std::nullopt, 5000, 200});
    ASSERT_EQ(r.Error, 0);
    EXPECT_EQ(r.Endpoint, answering);
    EXPECT_EQ(Seen(r.Attempts), (Attempts{{quiet.Text(), WSAECONNABORTED}, {answering.Text(), 0}}));
    ExpectOnlyTheWinnerOpen(r);
}

TEST_F(Race, ARefusedAttemptHandsOverAtOnce) {
    const TEndpoint refused = Ep("127.0.0.1", ClosedPort());
    const TEndpoint answering = Ep("127.0.0.1", v4.port());
    const auto start = Clock::now();
    // An attempt delay far beyond the test's bound: only the refusal can start the second.
    const TConnectRaceResult r = RaceConnect({refused, answering}, {std::nullopt, 60000, 30000});
    EXPECT_LT(MsSince(start), 5000);
    ASSERT_EQ(r.Error, 0);
    // The refusal stays in the list although the race as a whole succeeded with error 0.
    EXPECT_EQ(Seen(r.Attempts),
              (Attempts{{refused.Text(), WSAECONNREFUSED}, {answering.Text(), 0}}));
    ExpectOnlyTheWinnerOpen(r);
}

TEST_F(Race, IPv6UnreachableThenIPv4) {
    if (!HasIPv6()) GTEST_SKIP() << "no IPv6 sockets";
    steering.v6Unreachable = true;
    const TEndpoint unreachable = Ep("2001:db8::1", 25);
    const TEndpoint answering = Ep("127.0.0.1", v4.port());
    // The delay of 30000 ms is longer than the limit of 5000 ms, so waiting it out could not
    // succeed. The IPv4 attempt can only have started because the IPv6 one failed.
    const TConnectRaceResult r = RaceConnect({unreachable, answering}, {std::nullopt, 5000, 30000});
    ASSERT_EQ(r.Error, 0);
    EXPECT_EQ(r.Endpoint, answering);
    EXPECT_EQ(Seen(r.Attempts),
              (Attempts{{"[2001:db8::1]:25", WSAENETUNREACH}, {answering.Text(), 0}}));
    ExpectOnlyTheWinnerOpen(r);
}

TEST_F(Race, AllFailingGiveOneReasonEach) {
    if (!HasIPv6()) GTEST_SKIP() << "no IPv6 sockets";
    steering.v6Unreachable = true;
    steering.silentPort = ClosedPort();
    const TEndpoint quiet = Ep("127.0.0.1", steering.silentPort);
    const TEndpoint refused = Ep("127.0.0.1", ClosedPort());
    const TEndpoint unreachable = Ep("2001:db8::1", 25);
    const auto start = Clock::now();
    // The silent attempt starts at 0 ms and the unreachable one after the delay of 50 ms. That one
    // fails at once and so lets the refused one start without another delay. The silent attempt
    // stays pending until the limit of 400 ms, which is why it alone reads WSAETIMEDOUT.
    const TConnectRaceResult r =
        RaceConnect({quiet, unreachable, refused}, {std::nullopt, 400, 50});
    EXPECT_LT(MsSince(start), 5000);
    EXPECT_EQ(r.Socket, INVALID_SOCKET);
    EXPECT_EQ(Seen(r.Attempts), (Attempts{{quiet.Text(), WSAETIMEDOUT},
                                          {"[2001:db8::1]:25", WSAENETUNREACH},
                                          {refused.Text(), WSAECONNREFUSED}}));
    EXPECT_EQ(r.Error, WSAENETUNREACH);  // the first that is not a time-out
    ExpectOnlyTheWinnerOpen(r);
}

TEST_F(Race, NothingAnswersInTime) {
    steering.silentPort = ClosedPort();
    const TEndpoint quiet = Ep("127.0.0.1", steering.silentPort);
    const auto start = Clock::now();
    // With one address there is nothing to start when the delay of 200 ms has passed, so the race
    // waits on until its limit of 300 ms.
    const TConnectRaceResult r = RaceConnect({quiet}, {std::nullopt, 300, 200});
    EXPECT_LT(MsSince(start), 5000);
    EXPECT_EQ(r.Error, WSAETIMEDOUT);
    EXPECT_EQ(Seen(r.Attempts), (Attempts{{quiet.Text(), WSAETIMEDOUT}}));
    ExpectOnlyTheWinnerOpen(r);
}

TEST_F(Race, NothingToTry) {
    EXPECT_EQ(RaceConnect({}, {}).Error, WSANO_DATA);
    // The source is IPv4 and the only target IPv6, so no address is left to try. This has its own
    // error, distinct from the WSANO_DATA for an empty list.
    EXPECT_EQ(RaceConnect({Ep("::1", 25)}, {Ep("127.0.0.1", 0), 5000, 200}).Error, WSAEAFNOSUPPORT);
    EXPECT_TRUE(made.empty());
}

// The caller's socket serves the first attempt of its family, so that one address needs no
// second socket; the race closes it when no attempt takes it, or when the attempt fails.
TEST_F(Race, TheCallersSocketServesTheFirstOfItsFamily) {
    // Tells whether a socket number was closed since the lists were last cleared. The clearing
    // between the blocks matters, since a number from an earlier block may have been given out
    // again.
    const auto closedHere = [](SOCKET s) {
        std::lock_guard<std::mutex> lock(trackMutex);
        return std::find(closed.begin(), closed.end(), s) != closed.end();
    };
    {
        // Made through the steered table, so it is in the list of made sockets, and the check for
        // one socket per attempt holds when the race makes none of its own.
        const SOCKET opened = socketApi.socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        TRaceSettings settings{std::nullopt, 5000, 200};
        settings.Opened = opened;
        const TConnectRaceResult r = RaceConnect({Ep("127.0.0.1", v4.port())}, settings);
        ASSERT_EQ(r.Error, 0);
        EXPECT_EQ(r.Socket, opened);
        EXPECT_EQ(made, std::vector<SOCKET>{opened});
        ExpectOnlyTheWinnerOpen(r);
        made.clear();
        closed.clear();
    }
    {
        const SOCKET opened = socketApi.socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        TRaceSettings settings{std::nullopt, 5000, 200};
        settings.Opened = opened;
        const TEndpoint refused = Ep("127.0.0.1", ClosedPort());
        const TConnectRaceResult r = RaceConnect({refused}, settings);
        EXPECT_EQ(r.Error, WSAECONNREFUSED);
        EXPECT_EQ(Seen(r.Attempts), (Attempts{{refused.Text(), WSAECONNREFUSED}}));
        EXPECT_TRUE(closedHere(opened));
        made.clear();
        closed.clear();
    }
    if (!HasIPv6()) return;  // no IPv6 socket to offer
    // Two ways for the IPv6 socket to stay unused: no address at all, and an IPv4 address only. In
    // the second the race still wins, with a socket of its own, which is closed at the end of the
    // loop body.
    for (const std::vector<TEndpoint>& endpoints :
         {std::vector<TEndpoint>{}, std::vector<TEndpoint>{Ep("127.0.0.1", v4.port())}}) {
        SCOPED_TRACE(endpoints.size());
        // An IPv6 socket that no attempt can take.
        const SOCKET opened = socketApi.socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
        TRaceSettings settings{std::nullopt, 5000, 200};
        settings.Opened = opened;
        settings.OpenedFamily = TIpFamily::V6;
        const TConnectRaceResult r = RaceConnect(endpoints, settings);
        EXPECT_NE(r.Socket, opened);
        EXPECT_TRUE(closedHere(opened));
        if (r.Socket != INVALID_SOCKET) DefaultSocketApi().closesocket(r.Socket);
        made.clear();
        closed.clear();
    }
}

// A source address: bound before connecting, only its family tried, and one this machine
// lacks fails clearly.
TEST_F(Race, FromASourceAddress) {
    std::vector<TEndpoint> endpoints = {Ep("127.0.0.1", v4.port())};
    if (HasIPv6()) endpoints.insert(endpoints.begin(), Ep("::1", v6.port()));
    {
        // Port 0 leaves the choice of the local port to the system. The IPv4 target is the last in
        // the list with or without IPv6, so back() names it in both cases, and the IPv6 address is
        // not even listed as an attempt.
        const TConnectRaceResult r = RaceConnect(endpoints, {Ep("127.0.0.1", 0), 5000, 200});
        ASSERT_EQ(r.Error, 0);
        EXPECT_EQ(Seen(r.Attempts), (Attempts{{endpoints.back().Text(), 0}}));
        TSocketAddress local;
        int length = sizeof local.Storage;
        // Asks the system for the local end of the connection, which shows that the source address
        // was really bound and not just accepted as a setting.
        ASSERT_EQ(socketApi.getsockname(r.Socket, local.Data(), &length), 0);
        EXPECT_EQ(FromSocketAddress(local.Data(), length)->AddressText(), "127.0.0.1");
        ExpectOnlyTheWinnerOpen(r);
        made.clear();
        closed.clear();
    }
    {
        // An address set aside for documentation, so this machine does not have it and binding
        // fails. The attempt counts as made: it is listed with the bind error, and its socket must
        // be closed.
        const TConnectRaceResult r = RaceConnect(endpoints, {Ep("192.0.2.1", 0), 5000, 200});
        EXPECT_EQ(r.Error, WSAEADDRNOTAVAIL);
        EXPECT_EQ(Seen(r.Attempts), (Attempts{{endpoints.back().Text(), WSAEADDRNOTAVAIL}}));
        ExpectOnlyTheWinnerOpen(r);
        made.clear();
        closed.clear();
    }
    if (HasIPv6()) {
        const TConnectRaceResult r = RaceConnect(endpoints, {Ep("2001:db8::1", 0), 5000, 200});
        EXPECT_EQ(r.Error, WSAEADDRNOTAVAIL);
        EXPECT_EQ(Seen(r.Attempts), (Attempts{{endpoints.front().Text(), WSAEADDRNOTAVAIL}}));
        ExpectOnlyTheWinnerOpen(r);
    }
}

// --- the socket's ConnectTo with the settings on ---

class RacingSocket : public ::testing::Test {
  protected:
    void SetUp() override {
        sock.OpenSocket();
        sock.RaceAddresses = true;
        sock.ConnectTimeout = 5000;
        // Keeps the three reports that frame a connect and drops all others, so the tests can
        // compare the whole list in order.
        sock.StatusHook = [this](TBlockSocket&, StatusReason r, const std::string& v) {
            if (r == StatusReason::ResolveStart || r == StatusReason::ResolveDone ||
                r == StatusReason::ConnectDone)
                events.push_back({r, v});
        };
    }
    // The events vector is declared after the socket and so is destroyed first. A report during
    // the socket's destruction would otherwise write into a vector that no longer exists.
    void TearDown() override { sock.StatusHook = nullptr; }

    // The same three reports are expected after success and failure alike. The text is host and
    // port as the caller gave them, joined by a colon, so an IPv6 host has no brackets here.
    std::vector<test::StatusEvent> Reports(const std::string& hostPort) const {
        return {{StatusReason::ResolveStart, hostPort},
                {StatusReason::ResolveDone, hostPort},
                {StatusReason::ConnectDone, hostPort}};
    }
    // A line each way over the connection.
    void Talk(test::LoopbackListener& listener) {
        test::PeerConnection peer = listener.Accept();
        // ASSERT in a helper leaves only the helper, not the calling test, so Talk comes last in
        // the tests that use it.
        ASSERT_TRUE(peer.valid());
        ASSERT_TRUE(peer.Send("220 hi\r\n"));
        EXPECT_EQ(sock.ReadLine(5000), "220 hi");
        sock.SendTimeout = 5000;  // the new socket takes the bound too
        // The count covers the line end too: six characters of text and two for CR LF make 8.
        EXPECT_EQ(sock.WriteText("EHLO x\r\n"), 8);
        std::string line;
        EXPECT_TRUE(peer.ReadLine(line));
        EXPECT_EQ(line, "EHLO x");
    }

    TTCPBlockSocket sock;
    std::vector<test::StatusEvent> events;
};

TEST_F(RacingSocket, ByNameOverIPv4) {
    test::LoopbackListener listener;
    sock.Family = TIpFamily::V4;
    sock.ConnectTo("localhost", listener.portText());
    ASSERT_EQ(sock.LastErrorCode, 0);
    EXPECT_EQ(sock.ConnectedAddress, "127.0.0.1:" + listener.portText());
    ASSERT_FALSE(sock.ConnectAttempts.empty());
    // Earlier entries may be failed attempts; the winner is the last one, so only that is compared
    // with the connected address.
    EXPECT_EQ(sock.ConnectAttempts.back().Address, sock.ConnectedAddress);
    EXPECT_EQ(sock.ConnectAttempts.back().Error, 0);
    EXPECT_EQ(sock.RemoteIP(), "127.0.0.1");
    EXPECT_EQ(sock.RemotePort(), listener.port());
    EXPECT_EQ(sock.LocalIP(), "127.0.0.1");
    EXPECT_EQ(sock.AddressText(sock.RemoteAddr), "127.0.0.1");  // the IPv4 record as before
    EXPECT_EQ(events, Reports("localhost:" + listener.portText()));
    Talk(listener);
}

TEST_F(RacingSocket, OverIPv6) {
    test::LoopbackListener listener{test::LoopbackListener::IPv6{}};
    if (!listener.valid()) GTEST_SKIP() << "no IPv6 loopback";
    sock.ConnectTo("::1", listener.portText());
    ASSERT_EQ(sock.LastErrorCode, 0);
    // The connected address has brackets around the IPv6 part, while RemoteIP and the status
    // reports give it without them.
    EXPECT_EQ(sock.ConnectedAddress, "[::1]:" + listener.portText());
    EXPECT_EQ(sock.RemoteIP(), "::1");
    EXPECT_EQ(sock.LocalIP(), "::1");
    EXPECT_EQ(sock.RemotePort(), listener.port());
    EXPECT_NE(sock.LocalPort(), 0);
    EXPECT_EQ(sock.RemoteAddr.sin_family, 0);  // no IPv4 record of an IPv6 connection
    EXPECT_EQ(events, Reports("::1:" + listener.portText()));
    Talk(listener);
}

TEST_F(RacingSocket, Failures) {
    struct Case {
        const char* name;
        const char* host;
        TIpFamily family;
        const char* source;
        std::int32_t error;
        std::int32_t resolveError;
        std::size_t attempts;
    };
    const std::string closed = std::to_string(ClosedPort());
    // The number of attempts shows how far the call got. A wrong family ends in the look-up, so
    // ResolveError is set as well. A source that is no address, or is of the other family, ends
    // before any attempt. A source address the machine lacks fails only when a socket is bound to
    // it, which makes one attempt.
    const Case cases[] = {
        {"refused", "127.0.0.1", TIpFamily::Any, "", WSAECONNREFUSED, 0, 1},
        {"-4 with an IPv6 address", "::1", TIpFamily::V4, "", WSANO_DATA, WSANO_DATA, 0},
        {"-6 with an IPv4 address", "127.0.0.1", TIpFamily::V6, "", WSANO_DATA, WSANO_DATA, 0},
        {"a source this machine lacks", "127.0.0.1", TIpFamily::Any, "192.0.2.1", WSAEADDRNOTAVAIL,
         0, 1},
        {"a source that is no address", "127.0.0.1", TIpFamily::Any, "my.host", WSAEADDRNOTAVAIL, 0,
         0},
        {"a source of the other family", "127.0.0.1", TIpFamily::Any, "::1", WSAEAFNOSUPPORT, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sock.DropSocket();
        sock.OpenSocket();
        events.clear();
        sock.Family = c.family;
        sock.SourceAddress = c.source;
        sock.ConnectTo(c.host, closed);
        EXPECT_EQ(sock.LastErrorCode, c.error);
        EXPECT_EQ(sock.ResolveError, c.resolveError);
        EXPECT_EQ(sock.ConnectAttempts.size(), c.attempts);
        // In the rows with no attempts this loop checks nothing; the count above covers them.
        for (const TConnectAttempt& a : sock.ConnectAttempts) EXPECT_EQ(a.Error, c.error);
        EXPECT_EQ(sock.ConnectedAddress, "");
        EXPECT_EQ(events, Reports(std::string(c.host) + ":" + closed));
    }
    sock.Family = TIpFamily::Any;
    sock.SourceAddress.clear();
    // The same refusal, now raised as an exception that carries the code LastErrorCode had in the
    // first row.
    sock.RaiseOnError = true;
    sock.DropSocket();
    sock.OpenSocket();
    const std::optional<EQuorvelError> raised =
        test::Raised([&] { sock.ConnectTo("127.0.0.1", closed); });
    ASSERT_TRUE(raised.has_value());
    EXPECT_EQ(raised->SocketErrorCode, WSAECONNREFUSED);
}

// The socket OpenSocket makes is of the family the connection needs, and the race connects
// it: an address of that family costs no second socket, and a machine without IPv4 still
// opens (an IPv6 socket) and connects over IPv6.
std::vector<int> madeFamilies;
bool noIPv4 = false;
// Plays a machine without IPv4 and notes the family of each socket that was created. A refused
// IPv4 socket is not noted, so on such a machine the list holds AF_INET6 alone.
SOCKET FamilySocket(int af, int type, int protocol) {
    if (noIPv4 && af == AF_INET) {
        forcedError = WSAEAFNOSUPPORT;
        return INVALID_SOCKET;
    }
    forcedError = 0;  // a call that succeeds leaves no error of an earlier one behind
    const SOCKET s = DefaultSocketApi().socket(af, type, protocol);
    if (s != INVALID_SOCKET) madeFamilies.push_back(af);
    return s;
}

TEST_F(RacingSocket, OpensTheFamilyTheConnectionNeeds) {
    struct Case {
        const char* name;
        TIpFamily family;
        const char* source;
        bool noIPv4;
        bool overIPv6;  // the host: ::1, else 127.0.0.1
        std::vector<int> families;  // of every socket made, OpenSocket's first
    };
    // OpenSocket has only the family and source settings to go by. In the last row neither points
    // to IPv6, so it makes an IPv4 socket; the address ::1 is known only in ConnectTo, which then
    // needs a second one. In the other rows the first socket already fits.
    const Case cases[] = {
        {"an IPv4 address", TIpFamily::Any, "", false, false, {AF_INET}},
        {"-4", TIpFamily::V4, "", false, false, {AF_INET}},
        {"-6", TIpFamily::V6, "", false, true, {AF_INET6}},
        {"an IPv6 source address", TIpFamily::Any, "::1", false, true, {AF_INET6}},
        {"an IPv4 source address", TIpFamily::Any, "127.0.0.1", false, false, {AF_INET}},
        {"no IPv4 on the machine", TIpFamily::Any, "", true, true, {AF_INET6}},
        {"an IPv6 address, not known when opening", TIpFamily::Any, "", false, true,
         {AF_INET, AF_INET6}},
    };
    test::LoopbackListener v6{test::LoopbackListener::IPv6{}};
    test::LoopbackListener v4;
    ApiSwap<decltype(SocketApi::socket)> made{socketApi.socket, FamilySocket};
    ApiSwap<decltype(SocketApi::WSAGetLastError)> error{socketApi.WSAGetLastError,
                                                        SteeredLastError};
    sock.RaiseOnError = true;  // a socket of the other family is no failure
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.overIPv6 && !v6.valid()) continue;  // no IPv6 here
        sock.DropSocket();
        // Family and source are set before OpenSocket, because the choice of the first socket
        // depends on them.
        sock.Family = c.family;
        sock.SourceAddress = c.source;
        noIPv4 = c.noIPv4;
        madeFamilies.clear();
        sock.OpenSocket();
        EXPECT_EQ(sock.LastErrorCode, 0);
        const SOCKET opened = sock.Handle;
        test::LoopbackListener& listener = c.overIPv6 ? v6 : v4;
        sock.ConnectTo(c.overIPv6 ? "::1" : "127.0.0.1", listener.portText());
        EXPECT_EQ(sock.LastErrorCode, 0);
        EXPECT_EQ(madeFamilies, c.families);
        if (c.families.size() == 1) {
            // One socket made and the same handle afterwards: the race connected the opened socket
            // and did not replace it.
            EXPECT_EQ(sock.Handle, opened);
        }
        // Also takes the connection off the listener's queue, so the next row cannot pass on a
        // connection left by this one.
        EXPECT_TRUE(listener.Accept().valid());
    }
    // A global, so left set it would refuse IPv4 sockets wherever FamilySocket is in place again.
    noIPv4 = false;
}

TEST_F(RacingSocket, NameThatDoesNotResolve) {
    FakeNameService names({{}, {}, WSAHOST_NOT_FOUND, WSAHOST_NOT_FOUND});
    sock.ConnectTo("nowhere.test", "25");
    EXPECT_EQ(sock.LastErrorCode, WSAHOST_NOT_FOUND);
    EXPECT_EQ(sock.ResolveError, WSAHOST_NOT_FOUND);
    EXPECT_TRUE(sock.ConnectAttempts.empty());
    EXPECT_EQ(events, Reports("nowhere.test:25"));
}

// Off, as after creation: the IPv4 connect as always, and none of the new results.
TEST(RacingSocketOff, TheSocketConnectsAsBefore) {
    test::LoopbackListener listener;
    TTCPBlockSocket sock;
    EXPECT_FALSE(sock.ReachesAnyFamily());
    sock.OpenSocket();
    const SOCKET opened = sock.Handle;
    sock.ConnectTo("127.0.0.1", listener.portText());
    EXPECT_EQ(sock.LastErrorCode, 0);
    // With the settings off, ConnectTo keeps the socket that OpenSocket made, and the results of
    // the race stay empty even though the connect succeeds.
    EXPECT_EQ(sock.Handle, opened);
    EXPECT_TRUE(sock.ConnectAttempts.empty());
    EXPECT_EQ(sock.ConnectedAddress, "");
    // Each of the three settings is enough on its own. The unary plus turns each lambda into a
    // function pointer; without it the three would have different types and could not share one
    // list.
    for (auto set : {+[](TTCPBlockSocket& s) { s.RaceAddresses = true; },
                     +[](TTCPBlockSocket& s) { s.Family = TIpFamily::V4; },
                     +[](TTCPBlockSocket& s) { s.SourceAddress = "127.0.0.1"; }}) {
        TTCPBlockSocket other;
        set(other);
        EXPECT_TRUE(other.ReachesAnyFamily());
    }
}

// --- SOCKS5 requests for IPv6 targets ---

std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    // Appended one character at a time, so zero bytes stay in the string and values above 127,
    // such as 0xb8, become exactly one byte.
    for (int v : values) s += static_cast<char>(v);
    return s;
}

TEST(SocksIPv6, TargetAddresses) {
    const std::string v6db8 =
        Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05});
    const std::string port25 = Bytes({0, 25});
    FakeNameService names({{"2001:db8::5"}, {"192.0.2.5"}});
    struct Case {
        const char* name;
        const char* host;
        bool proxyResolves;
        bool race;
        TIpFamily family;
        std::string expected;
    };
    // Each expected text is the SOCKS5 address part: a type byte (1 for IPv4, 3 for a name, 4 for
    // IPv6), the address, then the port with its high byte first, so 25 is 0, 25. A name has a
    // length byte ahead of it, 7 for "mx.test". Literals are sent as addresses even where the
    // proxy is to resolve names.
    const Case cases[] = {
        {"an IPv6 literal", "2001:db8::5", true, false, TIpFamily::Any, "\x04" + v6db8 + port25},
        {"in brackets", "[2001:db8::5]", false, false, TIpFamily::Any, "\x04" + v6db8 + port25},
        {"a dotted quad as before", "192.0.2.9", true, true, TIpFamily::Any,
         Bytes({1, 192, 0, 2, 9}) + port25},
        {"a name for the proxy", "mx.test", true, true, TIpFamily::Any,
         Bytes({3, 7}) + "mx.test" + port25},
        {"a name resolved here, IPv6 first", "mx.test", false, true, TIpFamily::Any,
         "\x04" + v6db8 + port25},
        {"a name resolved here for IPv4", "mx.test", false, false, TIpFamily::V4,
         Bytes({1, 192, 0, 2, 5}) + port25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSocksBlockSocket sock;
        sock.ProxyResolves = c.proxyResolves;
        sock.RaceAddresses = c.race;
        sock.Family = c.family;
        EXPECT_EQ(sock.ProxyEncodeAddress(c.host, "25"), c.expected);
    }
}

// Through a proxy, the connection to the proxy is the one raced; an IPv6 target goes to it as
// sixteen bytes.
TEST(SocksIPv6, TheProxyIsRacedAndTheTargetSentAsIPv6) {
    // Declared before the peer, whose script writes to them by reference, so they outlive it.
    std::string offer, request;
    test::ScriptedPeer proxy([&](test::PeerConnection& c) {
        // The offer is three bytes: version 5, one method, and method 0 for no authentication. The
        // answer 5, 0 accepts it.
        if (!c.ReadExactly(3, offer) || !c.Send(Bytes({5, 0}))) return;
        // 22 bytes: four of header, sixteen of IPv6 address and two of port.
        if (!c.ReadExactly(22, request)) return;
        c.Send(Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x30, 0x39}));
        c.ReadToClose(5000);
    });
    TTCPBlockSocket sock;
    sock.OpenSocket();
    sock.RaceAddresses = true;
    // The family applies to the connection to the proxy. The IPv6 target is still passed on and
    // not refused as being of the wrong family.
    sock.Family = TIpFamily::V4;
    sock.ConnectTimeout = 5000;
    sock.ProxyHost = "localhost";
    sock.ProxyPort = proxy.portText();
    sock.ConnectTo("2001:db8::25", "25");
    EXPECT_EQ(sock.LastErrorCode, 0);
    EXPECT_EQ(sock.ConnectedAddress, "127.0.0.1:" + proxy.portText());
    EXPECT_EQ(sock.RemoteIP(), "2001:db8::25");  // the target as given
    EXPECT_EQ(sock.LocalPort(), 12345);          // the proxy's bound port
    // The peer reads until the connection closes, so dropping the socket first lets its script end
    // without waiting out the 5000 ms. Only after Join are the two strings complete and free to
    // read.
    sock.DropSocket();
    proxy.Join();
    EXPECT_EQ(offer, Bytes({5, 1, 0}));
    // 0x25 is the last byte of the address, since the group "25" is hexadecimal; the final 0, 25
    // is the port in decimal.
    EXPECT_EQ(request, Bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0,    0, 0,
                              0, 0, 0, 0, 0,    0,    0,    0,    0x25, 0, 25}));
}

}  // namespace
}  // namespace ravenpost
