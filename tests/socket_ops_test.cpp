// Exact and waiting reads, peeking, datagrams, resolvers and endpoints, over loopback and
// through the socket entry-point table.
#include "net/block_socket.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "smtp/smtp_send.h"
#include "net/tcp_block_socket.h"
#include "tests/support/peer.h"
#include "tests/support/socket_seam.h"

namespace ravenpost {
namespace {

using test::ApiSwap;
using test::calls;
using test::Connected;
using test::ConnectedPair;
using test::CountingIoctl;
using test::CountingRecv;
using test::CountingSelect;
using test::Raised;
using test::StatusEvent;
using namespace std::string_literals;

// Checks reads, peeks, datagrams, look-ups and endpoint queries by comparing the returned bytes,
// LastErrorCode and the reported status events together. Tests built on Connected put bytes on the
// wire through pair and take them back through sock, presetting ReadAhead by hand where the order
// of buffer and wire matters. Functions in the shared socketApi table are replaced by counting or
// scripted ones while an ApiSwap lives; the counting ones add to shared counters that a test
// zeroes before it measures. Since table and counters are common to the tests, a swap has to end
// with the scope that made it.
constexpr std::int32_t kLongWait = 5000;  // ms; only reached when something is broken

// Forwards to DefaultSocketApi() and not to socketApi: while the swap is in place
// socketApi.getsockopt is this very function, and calling it would recurse without end.
int CountingGetSockOpt(SOCKET s, int level, int name, char* value, int* length) {
    ++calls.getsockopt;
    return DefaultSocketApi().getsockopt(s, level, name, value, length);
}

// Counts every call that touches the socket while it lives.
struct SocketCallCounter {
    // The member initialisers run before this body, so the swaps are already in place when the
    // counters are zeroed, and total() covers the calls made since construction.
    SocketCallCounter() { calls.recv = calls.select = calls.ioctl = calls.getsockopt = 0; }
    int total() const { return calls.recv + calls.select + calls.ioctl + calls.getsockopt; }
    // The template argument is spelled out because class template arguments cannot be deduced for
    // a non-static data member; a local ApiSwap guard can leave it out.
    ApiSwap<decltype(SocketApi::recv)> recv{socketApi.recv, CountingRecv};
    ApiSwap<decltype(SocketApi::select)> select{socketApi.select, CountingSelect};
    ApiSwap<decltype(SocketApi::ioctlsocket)> ioctl{socketApi.ioctlsocket, CountingIoctl};
    ApiSwap<decltype(SocketApi::getsockopt)> getsockopt{socketApi.getsockopt, CountingGetSockOpt};
};

// ---------------------------------------------------------------------------------------------
// ReadExact

class ReadExact : public Connected {
protected:
    char buf[64] = {};
    // Clamps a negative count to 0, which would otherwise turn into a huge unsigned length. The
    // caller must keep n within the 64 bytes of buf.
    std::string Got(std::int32_t n) const { return std::string(buf, n > 0 ? n : 0); }
};

TEST_F(ReadExact, LengthZeroTouchesNothing) {
    sock.ReadAhead = "abc"s;
    // A stale code that the call has to clear. Had it been 0 from the start, the check below would
    // pass even if ReadExact left LastErrorCode alone when there is nothing to read.
    sock.LastErrorCode = 999;
    SocketCallCounter counter;
    EXPECT_EQ(sock.ReadExact(buf, 0, kLongWait), 0);
    EXPECT_EQ(sock.LastErrorCode, 0);
    EXPECT_EQ(counter.total(), 0);
    EXPECT_EQ(sock.ReadAhead.str(), "abc");
}

TEST_F(ReadExact, ServedFromReadAheadAloneKeepsTheRest) {
    // Data is waiting although ReadAhead already covers the 5 bytes asked for, so a needless look
    // at the socket would show in the counters or the events.
    ASSERT_TRUE(pair.Deliver("wire"));
    sock.ReadAhead = "abcdefgh"s;
    auto& events = pair.Record();
    SocketCallCounter counter;
    EXPECT_EQ(sock.ReadExact(buf, 5, kLongWait), 5);
    EXPECT_EQ(Got(5), "abcde");
    EXPECT_EQ(sock.LastErrorCode, 0);
    EXPECT_EQ(sock.ReadAhead.str(), "fgh");
    EXPECT_EQ(counter.total(), 0);
    EXPECT_TRUE(events.empty());
}

TEST_F(ReadExact, TakesReadAheadFirstThenTheWire) {
    sock.ReadAhead = "abc"s;
    ASSERT_TRUE(pair.Deliver("defghijXYZ"));
    auto& events = pair.Record();
    // ReadAhead gives 3 of the 10 bytes, so 7 are missing and the receive takes defghij. XYZ stays
    // with the system, where PendingBytes still finds 3.
    EXPECT_EQ(sock.ReadExact(buf, 10, kLongWait), 10);
    EXPECT_EQ(Got(10), "abcdefghij");
    EXPECT_EQ(sock.LastErrorCode, 0);
    EXPECT_TRUE(sock.ReadAhead.empty());
    // No more than was missing is taken from the wire.
    EXPECT_EQ(events, (std::vector<StatusEvent>{{StatusReason::DataWaiting, ""},
                                                {StatusReason::BytesReceived, "7"}}));
    EXPECT_EQ(sock.PendingBytes(), 3);
}

TEST_F(ReadExact, PeerClosingMidwayKeepsWhatArrived) {
    sock.ReadAhead = "abc"s;
    ASSERT_TRUE(pair.Deliver("defg"));
    pair.peer.Close();
    // The result is the 3 + 4 bytes gathered and not an error value. A caller learns from the
    // short count and LastErrorCode together that the rest will not come.
    EXPECT_EQ(sock.ReadExact(buf, 10, kLongWait), 7);
    EXPECT_EQ(Got(7), "abcdefg");
    EXPECT_EQ(sock.LastErrorCode, WSAECONNRESET);
}

TEST_F(ReadExact, TimeOutKeepsTheReadAheadBytes) {
    sock.ReadAhead = "ab"s;
    EXPECT_EQ(sock.ReadExact(buf, 10, 30), 2);
    EXPECT_EQ(Got(2), "ab");
    EXPECT_EQ(sock.LastErrorCode, WSAETIMEDOUT);
    // The first call used up ab even though it timed out, so the second has nothing to hand over
    // and returns 0. A caller that retries must keep the bytes it already got.
    EXPECT_EQ(sock.ReadExact(buf, 10, 30), 0);
    EXPECT_EQ(sock.LastErrorCode, WSAETIMEDOUT);

    sock.RaiseOnError = true;
    // With RaiseOnError set the time-out leaves as an exception, so there is no count to look at;
    // the code travels in SocketErrorCode.
    auto error = Raised([&] { sock.ReadExact(buf, 10, 30); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->SocketErrorCode, WSAETIMEDOUT);
}

// The system says its receive buffer is small: no chunk may be larger.
int SmallReceiveBuffer(SOCKET, int, int name, char* value, int* length) {
    // Answers only a query for SO_RCVBUF into a 4-byte value and fails any other. The size is
    // copied with memcpy because a char pointer promises no alignment for a 32-bit store.
    if (name != SO_RCVBUF || *length != 4) return SOCKET_ERROR;
    const std::int32_t size = 1000;
    std::memcpy(value, &size, 4);
    return 0;
}

TEST_F(ReadExact, ChunksAreCappedAtTheReceiveBufferSize) {
    ApiSwap guard(socketApi.getsockopt, SmallReceiveBuffer);
    std::string data(50000, '\0');
    // The pattern repeats every 256 bytes, as 7 and 256 have no common factor. The cap of 1000 is
    // no multiple of 256, so full chunks put together in the wrong order would not match.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    // Sending 50000 bytes may have to wait for room that only the reads below make, so it runs in
    // a thread of its own; done here first, it could block for good.
    std::thread sender([&] { pair.peer.Send(data); });
    std::vector<int> chunks;
    sock.StatusHook = [&](TBlockSocket&, StatusReason r, const std::string& v) {
        if (r == StatusReason::BytesReceived) chunks.push_back(std::stoi(v));
    };
    std::string got(data.size(), '\0');
    const std::int32_t n = sock.ReadExact(got.data(), static_cast<std::int32_t>(got.size()),
                                          kLongWait);
    // Joined before the assertions, since a failing ASSERT returns from the body and destroying a
    // thread that is still joinable ends the whole program.
    sender.join();
    EXPECT_EQ(n, 50000);
    EXPECT_EQ(sock.LastErrorCode, 0);
    EXPECT_TRUE(got == data);
    ASSERT_FALSE(chunks.empty());
    // Only the upper limit is checked. TCP may hand over less than was asked for, so the 50000
    // bytes take at least 50 chunks but no fixed number.
    for (int c : chunks) EXPECT_LE(c, 1000);
    // The hook refers to chunks, a local, while sock belongs to the fixture and outlives this
    // body. A report made during the tear-down would otherwise write to a dead vector.
    sock.StatusHook = nullptr;
}

// ---------------------------------------------------------------------------------------------
// ReadAvailable

class ReadAvailable : public Connected {};

TEST_F(ReadAvailable, ReadAheadAloneWhenItHoldsAnything) {
    ASSERT_TRUE(pair.Deliver("wire"));
    sock.ReadAhead = "held"s;
    {
        // Lives in a block of its own so that it counts the first read alone; the second read does
        // go to the socket.
        SocketCallCounter counter;
        EXPECT_EQ(sock.ReadAvailable(kLongWait), "held");
        EXPECT_EQ(counter.total(), 0);
    }
    EXPECT_TRUE(sock.ReadAhead.empty());
    EXPECT_EQ(sock.ReadAvailable(kLongWait), "wire");
    EXPECT_EQ(sock.LastErrorCode, 0);
}

TEST_F(ReadAvailable, TakesEverythingWaitingInOneReceive) {
    const std::string data(100000, 'q');
    ASSERT_TRUE(pair.Deliver(data));
    auto& events = pair.Record();
    // A single BytesReceived of 100000 shows that the receive is neither split nor capped, unlike
    // in ReadExact. This needs the whole text to be waiting when the read starts.
    EXPECT_EQ(sock.ReadAvailable(kLongWait), data);
    EXPECT_EQ(sock.LastErrorCode, 0);
    EXPECT_EQ(events, (std::vector<StatusEvent>{{StatusReason::DataWaiting, ""},
                                                {StatusReason::BytesReceived, "100000"}}));
}

TEST_F(ReadAvailable, ClosedPeerGives10054WithoutRaising) {
    pair.peer.Close();
    // The closed peer does not raise even with RaiseOnError set, so a caller has to look at
    // LastErrorCode to notice it. The time-out in the next test does raise.
    for (bool raise : {false, true}) {
        sock.RaiseOnError = raise;
        // Starts out non-empty, so that the empty result must come from the call and not from a
        // string that was never assigned.
        std::string got = "x";
        EXPECT_NO_THROW(got = sock.ReadAvailable(kLongWait)) << raise;
        EXPECT_EQ(got, "");
        EXPECT_EQ(sock.LastErrorCode, WSAECONNRESET);
    }
}

TEST_F(ReadAvailable, TimeOutGives10060AndRaisesWhenAsked) {
    EXPECT_EQ(sock.ReadAvailable(30), "");
    EXPECT_EQ(sock.LastErrorCode, WSAETIMEDOUT);
    sock.RaiseOnError = true;
    auto error = Raised([&] { sock.ReadAvailable(30); });
    ASSERT_TRUE(error.has_value());
    EXPECT_STREQ(error->what(), "TCP/IP Socket error 10060: Connection timed out");
}

// ---------------------------------------------------------------------------------------------
// Peeking

class Peeking : public Connected {};

TEST_F(Peeking, PeekSeesTheWireNotTheReadAhead) {
    sock.ReadAhead = "x"s;
    ASSERT_TRUE(pair.Deliver("yz"));
    auto& events = pair.Record();
    // Reads drain ReadAhead first but a peek looks at the socket, so the answer is y and not x.
    // Nothing is consumed, hence DataWaiting without a BytesReceived.
    EXPECT_EQ(sock.PeekOneByte(kLongWait), 'y');
    EXPECT_EQ(events, (std::vector<StatusEvent>{{StatusReason::DataWaiting, ""}}));
    char two[2] = {};
    EXPECT_EQ(sock.PeekData(two, 2), 2);
    EXPECT_EQ(std::string(two, 2), "yz");
    char one = 0;
    // The reads now give x, y and z in turn: the held byte first, then both peeked bytes, which
    // the two peeks left in place.
    EXPECT_EQ(sock.ReadExact(&one, 1, kLongWait), 1);
    EXPECT_EQ(one, 'x');
    EXPECT_EQ(sock.ReadByte(kLongWait), 'y');
    EXPECT_EQ(sock.ReadByte(kLongWait), 'z');
}

TEST_F(Peeking, TimeOutGivesZeroAnd10060) {
    // A zero byte on the wire would give the same 0, so only LastErrorCode tells a time-out from
    // data.
    EXPECT_EQ(sock.PeekOneByte(30), 0);
    EXPECT_EQ(sock.LastErrorCode, WSAETIMEDOUT);
}

TEST_F(Peeking, PeekAtAClosedPeerIsNotAnError) {
    pair.peer.Close();
    // A close makes the socket readable with nothing to read. Waiting for it first keeps the peek
    // from running before the close has arrived, which would be a different case.
    ASSERT_TRUE(sock.WaitReadable(kLongWait));
    char b = 0;
    EXPECT_EQ(sock.PeekData(&b, 1), 0);
    EXPECT_EQ(sock.LastErrorCode, 0);
}

// ---------------------------------------------------------------------------------------------
// Datagrams: the library has no datagram class, so the test makes one as TTCPBlockSocket does.

class TUDPTestSocket : public TBlockSocket {
public:
    // Clears the hook before the base class is destroyed, so that a report from there cannot reach
    // a hook whose captured locals are already gone.
    ~TUDPTestSocket() override { StatusHook = nullptr; }
    void OpenSocket() override {
        // Handle and Protocol are set before the base class's OpenSocket runs, so that step
        // already has a datagram socket to work on.
        Handle = socketApi.socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        Protocol = IPPROTO_UDP;
        TBlockSocket::OpenSocket();
    }
    // Binds to 127.0.0.1 on a port the system picks, and learns that port.
    bool BindLoopback() {
        // The zeroed structure leaves sin_port at 0, which is what asks the system for a free
        // port. QueryEndpoints is then needed because the chosen number is known to the system
        // alone.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = socketApi.inet_addr("127.0.0.1");
        if (socketApi.bind(Handle, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
            return false;
        QueryEndpoints();
        return LocalPort() != 0;
    }
    // Sends the text to the other socket's address.
    std::int32_t SendTo(const TUDPTestSocket& to, const std::string& text) {
        // WriteBufferTo sends to whatever RemoteAddr holds, so it is overwritten on each call. The
        // receiver must have been through BindLoopback, or its LocalAddr names no port.
        RemoteAddr = to.LocalAddr;
        return WriteBufferTo(text.data(), static_cast<std::int32_t>(text.size()));
    }
    // Turns a time-out and an error into marked texts, so that an empty datagram, which comes back
    // as an empty string, stays distinct from both.
    std::string Receive() {
        if (!WaitReadable(kLongWait)) return "<nothing>";
        char b[512];
        const std::int32_t n = ReadBufferFrom(b, sizeof b);
        return n < 0 ? "<error>" : std::string(b, n);
    }
};

class Datagrams : public ::testing::Test {
protected:
    void SetUp() override {
        for (TUDPTestSocket* s : {&a, &b, &c}) {
            s->OpenSocket();
            ASSERT_EQ(s->LastErrorCode, 0);
            ASSERT_TRUE(s->BindLoopback());
        }
    }
    TUDPTestSocket a, b, c;
};

TEST_F(Datagrams, ReadBufferFromMakesTheSenderTheOneToAnswer) {
    EXPECT_EQ(a.SendTo(b, "ping"), 4);
    EXPECT_EQ(b.Receive(), "ping");
    EXPECT_EQ(b.RemoteIP(), "127.0.0.1");
    EXPECT_EQ(b.RemotePort(), a.LocalPort());
    EXPECT_EQ(b.WriteBufferTo("pong", 4), 4);
    EXPECT_EQ(a.Receive(), "pong");

    // A second sender takes the first one's place: after this read b answers c although it last
    // wrote to a. Without that change back would go to a, and c would end with the text for
    // nothing received.
    EXPECT_EQ(c.SendTo(b, "from c"), 6);
    EXPECT_EQ(b.Receive(), "from c");
    EXPECT_EQ(b.RemotePort(), c.LocalPort());
    EXPECT_EQ(b.WriteBufferTo("back", 4), 4);
    EXPECT_EQ(c.Receive(), "back");
    EXPECT_EQ(b.LastErrorCode, 0);
}

TEST_F(Datagrams, AnEmptyDatagramIsSuccess) {
    std::vector<StatusEvent> sent, received;
    // This hook keeps every report, which shows that sending makes exactly one. The hook of b
    // keeps BytesReceived alone, because the wait inside Receive may report too.
    a.StatusHook = [&](TBlockSocket&, StatusReason r, const std::string& v) {
        sent.push_back({r, v});
    };
    b.StatusHook = [&](TBlockSocket&, StatusReason r, const std::string& v) {
        if (r == StatusReason::BytesReceived) received.push_back({r, v});
    };
    EXPECT_EQ(a.SendTo(b, ""), 0);
    EXPECT_EQ(a.LastErrorCode, 0);
    EXPECT_EQ(b.Receive(), "");
    EXPECT_EQ(b.LastErrorCode, 0);
    EXPECT_EQ(b.RemotePort(), a.LocalPort());
    EXPECT_EQ(sent, (std::vector<StatusEvent>{{StatusReason::BytesSent, "0"}}));
    EXPECT_EQ(received, (std::vector<StatusEvent>{{StatusReason::BytesReceived, "0"}}));
    a.StatusHook = b.StatusHook = nullptr;
}

TEST_F(Datagrams, SendingToNowhereIsRecorded) {
    a.RemoteAddr = sockaddr_in{};  // family 0: no address the system can send to
    EXPECT_EQ(a.WriteBufferTo("x", 1), SOCKET_ERROR);
    EXPECT_NE(a.LastErrorCode, 0);
}

// ---------------------------------------------------------------------------------------------
// Resolvers

hostent* CountingLookup(const char* name) {
    ++calls.lookups;
    return DefaultSocketApi().gethostbyname(name);
}

// A name with three addresses, in an order no sorting would give.
hostent* ThreeAddresses(const char*) {
    // Static storage, because the caller gets a pointer into these objects after the function has
    // returned, as it does from the real gethostbyname.
    static in_addr addresses[3];
    static char* list[4];
    static char name[] = "three.example";
    static hostent entry;
    addresses[0].s_addr = htonl(0x0A000003);
    addresses[1].s_addr = htonl(0xC0A80001);
    addresses[2].s_addr = htonl(0x0A000001);
    for (int i = 0; i < 3; ++i) list[i] = reinterpret_cast<char*>(&addresses[i]);
    // The null pointer ends the address list; code that walks it has no count to go by and would
    // run past the third entry.
    list[3] = nullptr;
    entry = hostent{name, nullptr, AF_INET, 4, list};
    return &entry;
}

TEST(Resolvers, ResolveAll) {
    TTCPBlockSocket sock;
    struct Row {
        std::string host;
        TStrings lines;
        int lookups;
    };
    // The s suffix in the last row keeps what follows the zero byte. A plain literal turned into a
    // std::string would stop there and be an ordinary 127.0.0.1.
    const Row rows[] = {
        {"192.168.1.2", {"192.168.1.2"}, 0},  // as given, no look-up
        {"localhost", {"127.0.0.1"}, 1},
        {"no-such-host.invalid", {"0.0.0.0"}, 1},
        {"", {"0.0.0.0"}, 1},
        // Not the address before the zero byte, and no look-up of a cut name.
        {"127.0.0.1\0.example"s, {"0.0.0.0"}, 0},
    };
    ApiSwap guard(socketApi.gethostbyname, CountingLookup);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.host);
        calls.lookups = 0;
        // The line already in the list has to vanish: ResolveAll replaces the contents and does
        // not append to them.
        TStringList list = {"old line"};
        sock.ResolveAll(row.host, list);
        EXPECT_EQ(list, row.lines);
        // Checked before ResolveFirst is called, since that may make a look-up of its own and
        // spoil the count for ResolveAll.
        EXPECT_EQ(calls.lookups, row.lookups);
        EXPECT_EQ(sock.ResolveFirst(row.host), row.lines.front());
    }
}

TEST(Resolvers, ResolveAllKeepsTheResolversOrder) {
    ApiSwap guard(socketApi.gethostbyname, ThreeAddresses);
    TTCPBlockSocket sock;
    TStringList list;
    sock.ResolveAll("three.example", list);
    EXPECT_EQ(list, (TStrings{"10.0.0.3", "192.168.0.1", "10.0.0.1"}));
    EXPECT_EQ(sock.ResolveFirst("three.example"), "10.0.0.3");
}

TEST(Resolvers, ResolversRecordNothingAndNeverRaise) {
    std::vector<StatusEvent> events;
    TTCPBlockSocket sock;
    sock.RaiseOnError = true;
    sock.LastErrorCode = 4242;
    sock.StatusHook = [&](TBlockSocket&, StatusReason r, const std::string& v) {
        events.push_back({r, v});
    };
    EXPECT_EQ(sock.ResolveFirst("no-such-host.invalid"), "0.0.0.0");
    EXPECT_EQ(sock.ResolveService("no-such-service"), 0);
    EXPECT_EQ(sock.LastErrorCode, 4242);
    EXPECT_TRUE(events.empty());
    sock.StatusHook = nullptr;  // the destructor's drop reports
}

TEST(Resolvers, ResolveService) {
    TTCPBlockSocket sock;
    // Before a socket is opened, Protocol is 0 and only numbers give a port.
    EXPECT_EQ(sock.ResolveService("smtp"), 0);
    EXPECT_EQ(sock.ResolveService("25"), htons(25));
    sock.OpenSocket();
    ASSERT_EQ(sock.Protocol, IPPROTO_TCP);
    struct Row {
        const char* service;
        std::uint16_t port;  // host byte order
    };
    // An unknown name, an empty text and a number out of range all give 0. For -1 this differs
    // from a plain cast to 16 bits, which would make 65535 of it.
    for (const Row& row : {Row{"smtp", 25}, Row{"submission", 587}, Row{"587", 587},
                           Row{"no-such-service", 0}, Row{"", 0}, Row{"65535", 65535},
                           Row{"65536", 0}, Row{"-1", 0}}) {
        EXPECT_EQ(sock.ResolveService(row.service), htons(row.port)) << row.service;
    }
}

servent* CountingServiceLookup(const char* name, const char* protocol) {
    ++calls.lookups;
    return DefaultSocketApi().getservbyname(name, protocol);
}

// Each look-up starts the system's name service: a port given as a number needs none.
TEST(Resolvers, APortNumberIsNotLookedUp) {
    ApiSwap guard(socketApi.getservbyname, CountingServiceLookup);
    TTCPBlockSocket sock;
    sock.OpenSocket();
    struct Row {
        const char* service;
        std::uint16_t port;
        int lookups;
    };
    // Digits alone are settled without a look-up even when they are no valid port: 99999 gives 0
    // with 0 calls. The sign in +25 costs one call, yet the result is still 25.
    for (const Row& row : {Row{"2525", 2525, 0}, Row{"0", 0, 0}, Row{"99999", 0, 0},
                           Row{"smtp", 25, 1}, Row{"+25", 25, 1}}) {
        SCOPED_TRACE(row.service);
        calls.lookups = 0;
        EXPECT_EQ(sock.ResolveService(row.service), htons(row.port));
        EXPECT_EQ(calls.lookups, row.lookups);
    }
}

// ---------------------------------------------------------------------------------------------
// Endpoints and the receive buffer

TEST_F(Connected, EndpointsAfterAConnect) {
    ::sockaddr_in peerSide{};
    socklen_t len = sizeof peerSide;
    // Asks the accepting side which address it sees, so LocalPort is compared with the system's
    // own answer and not with another result of the same class.
    ASSERT_EQ(::getpeername(pair.peer.fd(), reinterpret_cast<::sockaddr*>(&peerSide), &len), 0);
    EXPECT_EQ(sock.LocalIP(), "127.0.0.1");
    EXPECT_EQ(sock.RemoteIP(), "127.0.0.1");
    EXPECT_EQ(sock.RemotePort(), pair.listener.port());
    EXPECT_EQ(sock.LocalPort(), ntohs(peerSide.sin_port));
}

TEST(Endpoints, AddressTextAndPort) {
    TTCPBlockSocket sock;
    sockaddr_in a{};
    // The four bytes differ, so a mistake in byte order would show as 4.3.2.1. The port 0xBEEF
    // likewise has two different bytes, and it is above 0x7FFF, where a signed 16-bit value would
    // turn negative.
    a.sin_addr.s_addr = htonl(0x01020304);
    a.sin_port = htons(0xBEEF);
    EXPECT_EQ(sock.AddressText(a), "1.2.3.4");
    EXPECT_EQ(sock.AddressPort(a), 0xBEEF);
    // Before any connection the endpoints are all zero.
    EXPECT_EQ(sock.LocalIP(), "0.0.0.0");
    EXPECT_EQ(sock.RemotePort(), 0);
}

TEST_F(Connected, ReceiveBufferSize) {
    EXPECT_GT(sock.ReceiveBufferSize(), 0);
    EXPECT_EQ(sock.LastErrorCode, 0);
}

TEST(ReceiveBufferSize, InvalidHandleGives1024AndRecordsTheError) {
    TTCPBlockSocket sock;  // never opened: Handle -1
    // The fallback keeps the result positive, so a caller that cuts its reads to this size still
    // has a usable one while LastErrorCode tells that the query failed.
    EXPECT_EQ(sock.ReceiveBufferSize(), 1024);
    EXPECT_EQ(sock.LastErrorCode, WSAENOTSOCK);
    sock.RaiseOnError = true;
    auto error = Raised([&] { sock.ReceiveBufferSize(); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->SocketErrorCode, WSAENOTSOCK);
}

}  // namespace
}  // namespace ravenpost

namespace ravenpost {
namespace {

int connectCalls = 0;
int CountingConnect(SOCKET s, const sockaddr* name, int length) {
    ++connectCalls;
    return DefaultSocketApi().connect(s, name, length);
}

// A name that does not resolve used to become 255.255.255.255 and fail as "Network is
// unreachable"; now the look-up's own error stands and no connect is tried.
TEST(ResolveErrors, UnresolvedNameFailsWithTheLookUpsErrorWithoutConnecting) {
    struct Case {
        std::string host;
        bool resolves;
    };
    const std::vector<Case> cases = {
        {"no-such-host.invalid", false},
        {std::string("127.0.0.1\0x", 11), false},
        {"255.255.255.255", true},  // the literal address, taken as it is
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        TTCPBlockSocket sock;
        sock.OpenSocket();
        connectCalls = 0;
        test::ApiSwap swap(socketApi.connect, &CountingConnect);
        sock.ConnectTo(c.host, "25");
        if (c.resolves) {
            EXPECT_EQ(sock.ResolveError, 0);
            // Only the single attempt is checked; how a connect to the broadcast address ends is
            // up to the system.
            EXPECT_EQ(connectCalls, 1);
        } else {
            // Which of the look-up codes comes back depends on the system's resolver, so a range
            // from 11001 to 11004 is accepted; LastErrorCode must then repeat the same one.
            EXPECT_GE(sock.ResolveError, WSAHOST_NOT_FOUND);
            EXPECT_LE(sock.ResolveError, WSANO_DATA);
            EXPECT_EQ(sock.LastErrorCode, sock.ResolveError);
            EXPECT_EQ(connectCalls, 0);
        }
    }
}

TEST(ResolveErrors, SessionSaysTheNameDidNotResolve) {
    TSendReport report;
    EXPECT_FALSE(SendMailRaw("a@example.org", "b@example.org", "no-such-host.invalid:25",
                             {"x"}, "", "", &report));
    EXPECT_EQ(report.Step, "connect");
    EXPECT_GE(report.SocketError, WSAHOST_NOT_FOUND);
    EXPECT_LE(report.SocketError, WSANO_DATA);
    // Only the beginning is compared, since the rest of the text may vary with the look-up code.
    EXPECT_TRUE(report.Reason.starts_with("the host name could not be resolved: ")) << report.Reason;
}

}  // namespace
}  // namespace ravenpost
