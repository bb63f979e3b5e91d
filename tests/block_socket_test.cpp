// The block socket core against real loopback connections, with single entries of the socket
// table swapped for fakes where a test must see or steer the system calls.
#include "net/block_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/hosts_file.h"
#include "net/tcp_block_socket.h"
#include "platform/clock.h"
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
using test::LoopbackListener;
using test::Raised;
using test::StatusEvent;
using namespace std::string_literals;

// Drives a blocking socket class through reading, error texts, status reports, connecting, address
// filling, writing and teardown. Fixture tests get a connected pair: sock is the socket under
// test, and pair.peer plays the remote side over loopback. To count, record, shorten or fail a
// system call, a test puts a fake into the global socketApi table with an ApiSwap that lasts for
// its scope; many fakes forward to DefaultSocketApi, so the traffic stays real. The fakes write to
// file-wide counters and vectors, which must be cleared before a test measures. Status hooks
// supply further evidence, as the order and values of their reports show which path a call took.
constexpr std::int32_t kLongWait = 5000;  // ms; only reached when something is broken

// Counts every recv, select and ioctlsocket while it lives.
struct SystemCallCounter {
    // The three swaps below are member initialisers, so they are already installed when this body
    // zeroes the shared counts.
    SystemCallCounter() { Reset(); }
    void Reset() { calls.recv = calls.select = calls.ioctl = 0; }
    int total() const { return calls.recv + calls.select + calls.ioctl; }
    // The type is spelled out through decltype because a class member cannot have its template
    // arguments deduced, as the local guards in the tests do. Destruction of the counter takes the
    // fakes out again.
    ApiSwap<decltype(SocketApi::recv)> recv{socketApi.recv, CountingRecv};
    ApiSwap<decltype(SocketApi::select)> select{socketApi.select, CountingSelect};
    ApiSwap<decltype(SocketApi::ioctlsocket)> ioctl{socketApi.ioctlsocket, CountingIoctl};
};

// ---------------------------------------------------------------------------------------------
// ReadLine and ReadUntil

class LineReading : public Connected {};

// One receive brings both lines. ReadLine returns the first and leaves "two\r\n" in ReadAhead, so
// the next call can be served without asking the system for anything, not even whether data is
// waiting.
TEST_F(LineReading, SecondLineOfAChunkComesWithoutASystemCall) {
    ASSERT_TRUE(pair.Deliver("one\r\ntwo\r\n"));
    SystemCallCounter counter;
    EXPECT_EQ(sock.ReadLine(kLongWait), "one");
    EXPECT_EQ(calls.recv, 1);
    // Clears the first line's receive from the counts, so that the total checked below belongs to
    // the second ReadLine alone.
    counter.Reset();
    EXPECT_EQ(sock.ReadLine(kLongWait), "two");
    EXPECT_EQ(sock.LastErrorCode, 0);
    EXPECT_EQ(counter.total(), 0) << "the second line must come from ReadAhead alone";
    EXPECT_TRUE(sock.ReadAhead.empty());
}

// The terminator is cut in half by the chunk border. The CR has to be held until the next byte
// decides whether it ends the line; searching each chunk on its own would miss the pair and run
// into the time-out.
TEST_F(LineReading, CrLfSplitBetweenTwoReceivesIsFound) {
    ASSERT_TRUE(pair.Deliver("abc\r"));
    // The LF leaves only once the first receive has taken "abc\r".
    std::vector<std::string> received;
    // The hook runs inside ReadLine, between its receives, which is what lets the test place the
    // LF exactly there without a second thread.
    sock.StatusHook = [&](TBlockSocket&, StatusReason r, const std::string& v) {
        if (r != StatusReason::BytesReceived) return;
        received.push_back(v);
        // The size check sends the LF once: the report for the LF itself makes the size 2 and
        // sends nothing more.
        if (received.size() == 1) pair.peer.Send("\n");
    };
    EXPECT_EQ(sock.ReadLine(kLongWait), "abc");
    EXPECT_EQ(sock.LastErrorCode, 0);
    // Four bytes are "abc" and the CR, one byte is the LF; a single "5" would mean the split never
    // happened.
    EXPECT_EQ(received, (std::vector<std::string>{"4", "1"}));
    EXPECT_TRUE(sock.ReadAhead.empty());
}

// A receive that would block fails instead (10022), so that a test cannot hang on one.
int RecvThatNeverBlocks(SOCKET s, char* buf, int len, int flags) {
    // FIONREAD gives the number of bytes ready to read. Zero is also what a closed peer leaves
    // behind, so this fake would turn an orderly end of stream into an error and does not suit
    // tests that close the peer.
    int queued = 0;
    // The negative length is what makes the forwarded call fail. If the ioctl itself fails, the
    // receive goes through unchanged.
    if (len > 0 && ::ioctl(s, FIONREAD, &queued) == 0 && queued == 0)
        return DefaultSocketApi().recv(s, buf, -1, flags);
    return DefaultSocketApi().recv(s, buf, len, flags);
}

// ReadBuffer takes bytes straight from the wire while ReadAhead still holds part of the first
// chunk. A ReadLine that went by the size of its last full chunk and received again without asking
// would block here, since nothing is queued any more.
TEST_F(LineReading, AfterOtherReadsDrainTheSocketItAsksWhatIsWaiting) {
    std::string lines;
    // Counting from 100 keeps the number at three digits, so every line is 8 + 70 + 2 = 80 bytes
    // and the whole text is 3200.
    for (int i = 0; i < 40; ++i) lines += "line " + std::to_string(100 + i) + std::string(70, '.') + "\r\n";
    ASSERT_TRUE(pair.Deliver(lines));
    ApiSwap guard(socketApi.recv, RecvThatNeverBlocks);
    EXPECT_EQ(sock.ReadLine(kLongWait).substr(0, 8), "line 100");  // takes a first chunk
    char rest[4096];
    // The first ReadLine took a chunk of 1024 bytes, so 3200 - 1024 = 2176 are still on the wire
    // and fit into the buffer.
    EXPECT_EQ(sock.ReadBuffer(rest, sizeof rest), static_cast<int>(lines.size()) - 1024);
    // Starts at 1 for the line already read. The chunk holds 12 whole lines, 960 bytes, and 64
    // bytes of a thirteenth; the loop ends when that unfinished line times out and gives an empty
    // result.
    int count = 1;
    while (!sock.ReadLine(50).empty()) ++count;
    EXPECT_EQ(sock.LastErrorCode, WSAETIMEDOUT) << "the wire was empty: a timed wait, not a receive";
    EXPECT_EQ(count, 12);  // the whole lines of the first chunk
}

// The 2048 bytes are exactly two full chunks of 1024 with no terminator. A full chunk does not
// prove that more is waiting: a third receive without a check would end in the fake's 10022
// instead of 10060.
TEST_F(LineReading, UnfinishedLineOfWholeChunksEndsInATimedWait) {
    ASSERT_TRUE(pair.Deliver(std::string(2048, 'x')));
    ApiSwap guard(socketApi.recv, RecvThatNeverBlocks);
    auto& events = pair.Record();
    EXPECT_EQ(sock.ReadLine(50), "");
    EXPECT_EQ(sock.LastErrorCode, WSAETIMEDOUT);
    EXPECT_EQ(events, (std::vector<StatusEvent>{{StatusReason::BytesReceived, "1024"},
                                                {StatusReason::BytesReceived, "1024"}}));
}

// Only the pair CR LF ends a line, so the single LF in "ab\ncd" and the single CR in "a\rb" come
// back as data. The last line is really empty, and the zero error code is what tells it from a
// time-out, which also returns an empty string.
TEST_F(LineReading, LoneCrAndLfArePartOfTheLine) {
    ASSERT_TRUE(pair.Deliver("ab\ncd\r\na\rb\r\n\r\n"));
    EXPECT_EQ(sock.ReadLine(kLongWait), "ab\ncd");
    EXPECT_EQ(sock.ReadLine(kLongWait), "a\rb");
    EXPECT_EQ(sock.ReadLine(kLongWait), "");
    EXPECT_EQ(sock.LastErrorCode, 0);
}

// The three letters and the LF are received, but the search for CR LF goes on until the 50 ms are
// used up.
TEST_F(LineReading, LoneLfDoesNotEndALine) {
    ASSERT_TRUE(pair.Deliver("abc\n"));
    EXPECT_EQ(sock.ReadLine(50), "");
    EXPECT_EQ(sock.LastErrorCode, WSAETIMEDOUT);
}

// With chunks of 1024 bytes the line needs three receives, 1024 + 1024 + 958, the last of which
// also brings the terminator and "rest".
TEST_F(LineReading, LineLongerThanOneReceiveIsAssembled) {
    const std::string line(3000, 'x');
    ASSERT_TRUE(pair.Deliver(line + "\r\nrest"));
    EXPECT_EQ(sock.ReadLine(kLongWait), line);
    EXPECT_EQ(sock.LastErrorCode, 0);
}

// The seven bytes arrive first and the end of the stream shows as a receive of zero bytes. The
// unfinished line is neither returned nor kept in ReadAhead, so a caller that needs such a tail
// cannot get it from ReadLine.
TEST_F(LineReading, PeerClosedGives10054AndDropsThePartialLine) {
    ASSERT_TRUE(pair.Deliver("partial"));
    pair.peer.Close();
    auto& events = pair.Record();
    EXPECT_EQ(sock.ReadLine(kLongWait), "");
    EXPECT_EQ(sock.LastErrorCode, WSAECONNRESET);
    EXPECT_TRUE(sock.ReadAhead.empty());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), (StatusEvent{StatusReason::BytesReceived, "0"}));
}

TEST_F(LineReading, TimeOutGives10060AndRaisesWhenAsked) {
    EXPECT_EQ(sock.ReadLine(30), "");
    EXPECT_EQ(sock.LastErrorCode, WSAETIMEDOUT);

    sock.RaiseOnError = true;
    // Raised runs the call and hands back the exception, or nothing if none came, so its fields
    // can be checked afterwards.
    auto error = Raised([&] { sock.ReadLine(30); });
    ASSERT_TRUE(error.has_value());
    EXPECT_STREQ(error->what(), "TCP/IP Socket error 10060: Connection timed out");
    EXPECT_EQ(error->SocketErrorCode, 10060);
    EXPECT_EQ(error->SocketErrorText, "Connection timed out");
    // The code stays on the socket even though the call was left by an exception.
    EXPECT_EQ(sock.LastErrorCode, WSAETIMEDOUT);
}

// With nothing to search for, the call returns before it touches the socket. It also returns
// before the error code is cleared, so a caller sees the code of an earlier operation.
TEST_F(LineReading, EmptyTerminatorReadsNothingAndKeepsTheError) {
    ASSERT_TRUE(pair.Deliver("abc\r\n"));
    // An arbitrary value that no socket call here would set, so that any write to the field shows.
    sock.LastErrorCode = 12345;
    SystemCallCounter counter;
    EXPECT_EQ(sock.ReadUntil(kLongWait, ""), "");
    EXPECT_EQ(sock.LastErrorCode, 12345);
    EXPECT_EQ(counter.total(), 0);
}

// The CR LF after "a" is ordinary data for this call. The terminator found is cut off the result,
// and what follows it waits in ReadAhead for the next read.
TEST_F(LineReading, ReadUntilStopsAtItsOwnTerminator) {
    ASSERT_TRUE(pair.Deliver("a\r\nb.\r\nc"));
    EXPECT_EQ(sock.ReadUntil(kLongWait, ".\r\n"), "a\r\nb");
    EXPECT_EQ(sock.ReadAhead.str(), "c");
}

// One row of the limit table: what is sent before the read and the state the socket must be in
// afterwards. An empty line together with an error of 0 would be a valid empty line, so both
// fields are needed to describe a failure.
struct LineLimitCase {
    // Becomes part of the generated test name, so it has to be unique and made of letters and
    // digits.
    const char* name;
    // In bytes without the terminator; 0 switches the limit off.
    std::int32_t limit;
    std::string delivered;
    std::string line;           // what ReadLine returns
    std::int32_t error;         // LastErrorCode afterwards
    std::string readAheadAfter;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct. Without it a failing row would be printed as raw bytes.
void PrintTo(const LineLimitCase& c, std::ostream* os) { *os << c.name; }

class LineLimit : public ::testing::TestWithParam<LineLimitCase> {};

TEST_P(LineLimit, Applies) {
    const LineLimitCase& c = GetParam();
    ConnectedPair pair;
    ASSERT_TRUE(pair.ok());
    // The limit applies to the text before CR LF. With 10, the 12 bytes of "1234567890\r\n" pass;
    // "12345678901\r\n" has 11 characters and gives 10055, and the long line is consumed with its
    // terminator, so "next" is left at the start of a line.
    pair.socket.LineLimit = c.limit;
    ASSERT_TRUE(pair.Deliver(c.delivered));
    // A long wait: a call that failed to stop on the limit would end in 10060 instead.
    EXPECT_EQ(pair.socket.ReadLine(10000), c.line);
    EXPECT_EQ(pair.socket.LastErrorCode, c.error);
    EXPECT_EQ(pair.socket.ReadAhead.str(), c.readAheadAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineLimit,
    ::testing::Values(
        LineLimitCase{"ExactlyTheLimit", 10, "1234567890\r\n", "1234567890", 0, ""},
        LineLimitCase{"OneOver", 10, "12345678901\r\nnext", "", WSAENOBUFS, "next"},
        // The bytes after the long line's CR LF stay for the next read.
        LineLimitCase{"LongLineInOneChunk", 10, "12345678901234567890\r\nnext\r\n", "",
                      WSAENOBUFS, "next\r\n"},
        // Fails as soon as the 15 bytes are collected, without waiting for the rest.
        LineLimitCase{"UnfinishedLineOverLimit", 10, "123456789012345", "", WSAENOBUFS, ""},
        LineLimitCase{"NoLimit", 0, std::string(5000, 'y') + "\r\n", std::string(5000, 'y'),
                      0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A line of exactly the limit whose CR arrives before its LF: the held CR is no part of the line.
TEST(LineLimitSplit, CrArrivingApartFromItsLfIsNotCounted) {
    ConnectedPair pair;
    ASSERT_TRUE(pair.ok());
    // The first chunk is 11 bytes, one more than the limit. If its trailing CR were counted, the
    // read would fail with 10055 before the LF could arrive.
    pair.socket.LineLimit = 10;
    ASSERT_TRUE(pair.Deliver("1234567890\r"));
    // The LF leaves only once the first chunk has been taken, so it arrives in a receive of its own.
    bool sent = false;
    // The flag keeps the hook from answering its own "\nnext" with another one, and the check at
    // the end uses it to prove that the LF really travelled apart.
    pair.socket.StatusHook = [&](TBlockSocket&, StatusReason r, const std::string&) {
        if (r == StatusReason::BytesReceived && !sent) sent = pair.peer.Send("\nnext");
    };
    EXPECT_EQ(pair.socket.ReadLine(10000), "1234567890");
    EXPECT_EQ(pair.socket.LastErrorCode, 0);
    EXPECT_TRUE(sent);
}

// ---------------------------------------------------------------------------------------------
// Single reads

class SingleReads : public Connected {};

TEST_F(SingleReads, ReadBufferOnAClosedPeerGives10054AndReportsZero) {
    pair.peer.Close();
    // The end of the stream makes a socket readable too, so this waits until the close has
    // arrived. Recording starts afterwards, which keeps whatever the wait reports out of the list.
    ASSERT_TRUE(sock.WaitReadable(kLongWait));
    auto& events = pair.Record();
    char buf[8];
    // A receive of zero bytes is treated as a lost connection: the result is 0, and the code 10054
    // is what marks it as the end.
    EXPECT_EQ(sock.ReadBuffer(buf, sizeof buf), 0);
    EXPECT_EQ(sock.LastErrorCode, WSAECONNRESET);
    EXPECT_EQ(events, (std::vector<StatusEvent>{{StatusReason::BytesReceived, "0"}}));
}

// ReadByte goes directly to the wire. After a ReadLine that left bytes in ReadAhead, it would
// therefore return a later byte of the stream than the next ReadLine does.
TEST_F(SingleReads, ReadByteIgnoresReadAheadAndTimesOut) {
    sock.ReadAhead = "held"s;
    ASSERT_TRUE(pair.Deliver("w"));
    EXPECT_EQ(sock.ReadByte(kLongWait), 'w');
    EXPECT_EQ(sock.ReadAhead.str(), "held");
    // Zero is also a legal byte value, so a caller has to look at LastErrorCode to recognise the
    // time-out.
    EXPECT_EQ(sock.ReadByte(20), 0);
    EXPECT_EQ(sock.LastErrorCode, WSAETIMEDOUT);
}

// The query must not disturb the code of an earlier operation, which the arbitrary 777 makes
// visible.
TEST_F(SingleReads, PendingBytesCountsWhatWaitsAndLeavesTheErrorAlone) {
    ASSERT_TRUE(pair.Deliver("12345"));
    sock.LastErrorCode = 777;
    EXPECT_EQ(sock.PendingBytes(), 5);
    EXPECT_EQ(sock.LastErrorCode, 777);
}

// WaitReadable hands select the limit as seconds and microseconds, or none for -1.
struct SelectLimit {
    bool given = false;
    timeval value{};
};
// The fake is a free function and cannot capture anything, so it leaves what it saw here.
SelectLimit lastLimit;
int RecordingSelect(int n, SocketSet* r, SocketSet* w, SocketSet* e, const timeval* t) {
    lastLimit.given = t != nullptr;
    // The limit is copied, as the caller's timeval need not outlive the call.
    if (t) lastLimit.value = *t;
    return DefaultSocketApi().select(n, r, w, e, t);
}

TEST_F(SingleReads, WaitReadableLimits) {
    ASSERT_TRUE(pair.Deliver("x"));  // every wait below ends at once
    ApiSwap guard(socketApi.select, RecordingSelect);
    struct Row {
        std::int32_t timeout;
        bool given;
        long sec, usec;
    };
    // A limit of 1500 ms must be split into 1 s and 500000 microseconds. The row with 0 must still
    // pass a limit, which makes select poll; passing none would wait without end, as -1 asks.
    for (const Row& row : {Row{-1, false, 0, 0}, Row{0, true, 0, 0}, Row{999, true, 0, 999000},
                           Row{1500, true, 1, 500000}}) {
        SCOPED_TRACE(row.timeout);
        EXPECT_TRUE(sock.WaitReadable(row.timeout));
        EXPECT_EQ(lastLimit.given, row.given);
        if (row.given) {
            EXPECT_EQ(lastLimit.value.tv_sec, row.sec);
            EXPECT_EQ(lastLimit.value.tv_usec, row.usec);
        }
    }
}

// The wait reports a time-out through its result alone. It clears the old code, 999 to 0, and
// raises no status event, so false with a code of 0 means that nothing came in time.
TEST_F(SingleReads, WaitReadableTimeOutLeavesNoError) {
    auto& events = pair.Record();
    sock.LastErrorCode = 999;
    EXPECT_FALSE(sock.WaitReadable(0));
    EXPECT_EQ(sock.LastErrorCode, 0);
    EXPECT_TRUE(events.empty());
}

// ---------------------------------------------------------------------------------------------
// Errors and their texts

TEST(ErrorDescription, Table) {
    // Codes without a text of their own, negative ones included, still give a readable message
    // that carries the number, so the description is never empty.
    const std::pair<std::int32_t, std::string> rows[] = {
        {0, "OK"},
        {10004, "Interrupted system call"},
        {10054, "Connection reset by peer"},
        {10055, "No Buffer space available"},
        {10060, "Connection timed out"},
        {10061, "Connection refused"},
        {10071, "Too many levels of remote in path"},
        {10072, "Not a Winsock error (10072)"},  // the gap up to 10091 has no texts
        {10091, "Network subsystem is unusable"},
        {10101, "Disconnect"},
        {11004, "Valid name, no data record of requested type"},
        {12345, "Not a Winsock error (12345)"},
        {-7, "Not a Winsock error (-7)"},
    };
    for (const auto& [code, text] : rows) EXPECT_EQ(TBlockSocket::GetErrorDesc(code), text) << code;
}

// The codes 10035 and 10036 are Winsock's "would block" and "in progress". They describe an
// operation that has not finished rather than one that failed, so they raise nothing even with
// RaiseOnError set.
TEST(RaiseIfFailed, RaisesOnlyForRealFailuresWhenAsked) {
    // The check works on the two fields set in each row, so the socket need not be opened.
    TTCPBlockSocket sock;
    struct Row {
        bool raiseOnError;
        std::int32_t code;
        const char* message;  // nullptr: nothing raised
    };
    for (const Row& row : {Row{true, 0, nullptr}, Row{true, 10035, nullptr},
                           Row{true, 10036, nullptr}, Row{false, 10054, nullptr},
                           Row{true, 10054, "TCP/IP Socket error 10054: Connection reset by peer"},
                           Row{true, 99, "TCP/IP Socket error 99: Not a Winsock error (99)"}}) {
        SCOPED_TRACE(row.code);
        sock.RaiseOnError = row.raiseOnError;
        sock.LastErrorCode = row.code;
        auto error = Raised([&] { sock.RaiseIfFailed(); });
        ASSERT_EQ(error.has_value(), row.message != nullptr);
        if (error) {
            EXPECT_STREQ(error->what(), row.message);
            EXPECT_EQ(error->SocketErrorCode, row.code);
            EXPECT_EQ(error->SocketErrorText, TBlockSocket::GetErrorDesc(row.code));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Connecting and the order of status reports

TEST(StatusReports, ComeInOrderForOpenConnectWriteReadAndDrop) {
    LoopbackListener listener;
    std::vector<StatusEvent> events;
    TTCPBlockSocket sock;
    sock.StatusHook = [&](TBlockSocket& sender, StatusReason r, const std::string& v) {
        EXPECT_EQ(&sender, &sock);
        events.push_back({r, v});
    };
    // Resolving and connecting report this same host and port text, although an address in dotted
    // form needs no look-up.
    const std::string target = "127.0.0.1:" + listener.portText();

    sock.OpenSocket();
    sock.ConnectTo("127.0.0.1", listener.portText());
    ASSERT_EQ(sock.LastErrorCode, 0);
    test::PeerConnection peer = listener.Accept();
    EXPECT_EQ(sock.WriteText("hello"), 5);
    // Waiting for all four bytes makes the read take them in one receive, reported as "4". A
    // slower arrival could add a DataWaiting report or split the count.
    ASSERT_TRUE(peer.Send("hi\r\n") && test::WaitPending(sock.Handle, 4));
    EXPECT_EQ(sock.ReadLine(kLongWait), "hi");  // a waiting chunk is read without a wait
    ASSERT_TRUE(peer.Send("z"));
    // Unlike the ReadLine above, ReadByte waits before it receives, so DataWaiting comes before
    // its single byte in the expected list.
    EXPECT_EQ(sock.ReadByte(kLongWait), 'z');
    sock.DropSocket();

    const std::vector<StatusEvent> expected = {
        {StatusReason::SocketOpened, ""},   {StatusReason::ResolveStart, target},
        {StatusReason::ResolveDone, target}, {StatusReason::ConnectDone, target},
        {StatusReason::BytesSent, "5"},      {StatusReason::BytesReceived, "4"},
        {StatusReason::DataWaiting, ""},     {StatusReason::BytesReceived, "1"},
        {StatusReason::SocketDropped, ""},
    };
    EXPECT_EQ(events, expected);
    std::string sent;
    EXPECT_TRUE(peer.ReadExactly(5, sent));
    EXPECT_EQ(sent, "hello");
}

// A port on which nothing listens any more.
std::string ClosedPort() {
    // The listener is destroyed on return while the text of its port lives on, so a connection to
    // that port is refused.
    LoopbackListener listener;
    return listener.portText();
}

TEST(Connect, RefusedStillReportsConnectDone) {
    const std::string port = ClosedPort();
    std::vector<StatusEvent> events;  // outlives the socket, whose destructor reports too
    TTCPBlockSocket sock;
    sock.OpenSocket();
    // Bytes of an earlier connection must not survive even an attempt that fails.
    sock.ReadAhead = "stale"s;
    // The hook is set after OpenSocket, so the list starts with resolving and has no SocketOpened.
    sock.StatusHook = [&](TBlockSocket&, StatusReason r, const std::string& v) {
        events.push_back({r, v});
    };
    sock.ConnectTo("127.0.0.1", port);
    EXPECT_EQ(sock.LastErrorCode, WSAECONNREFUSED);
    EXPECT_TRUE(sock.ReadAhead.empty());
    const std::string target = "127.0.0.1:" + port;
    EXPECT_EQ(events, (std::vector<StatusEvent>{{StatusReason::ResolveStart, target},
                                                {StatusReason::ResolveDone, target},
                                                {StatusReason::ConnectDone, target}}));
}

// With RaiseOnError the exception leaves ConnectTo before its last report. A hook that pairs
// ResolveDone with ConnectDone therefore has to cope with the second one missing.
TEST(Connect, RefusedWithRaiseOnErrorRaisesBeforeConnectDone) {
    const std::string port = ClosedPort();
    bool connectDone = false;
    TTCPBlockSocket sock;
    sock.OpenSocket();
    sock.RaiseOnError = true;
    sock.StatusHook = [&](TBlockSocket&, StatusReason r, const std::string&) {
        connectDone = connectDone || r == StatusReason::ConnectDone;
    };
    auto error = Raised([&] { sock.ConnectTo("127.0.0.1", port); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->SocketErrorCode, WSAECONNREFUSED);
    EXPECT_FALSE(connectDone);
}

TEST(Connect, EveryConnectionStartsWithAnEmptyReadAhead) {
    test::LoopbackListener listener;
    TTCPBlockSocket sock;
    for (int round = 0; round < 2; ++round) {
        sock.OpenSocket();
        // Filled after OpenSocket, which empties ReadAhead itself, so that the check below tests
        // ConnectTo. Stale bytes would otherwise be glued to the front of the first line from the
        // new peer.
        sock.ReadAhead = "left over"s;
        sock.ConnectTo("127.0.0.1", listener.portText());
        test::PeerConnection peer = listener.Accept();
        ASSERT_EQ(sock.LastErrorCode, 0);
        EXPECT_TRUE(sock.ReadAhead.empty());
        ASSERT_TRUE(peer.Send("line\r\n"));
        EXPECT_EQ(sock.ReadLine(kLongWait), "line");
        sock.DropSocket();
    }
}

// ---------------------------------------------------------------------------------------------
// FillAddress and LocalHostName

int lookups = 0;
hostent* CountingLookup(const char* name) {
    ++lookups;
    return DefaultSocketApi().gethostbyname(name);
}
// A null result is how gethostbyname reports that a name was not found.
hostent* FailingLookup(const char*) { return nullptr; }
int FailingHostName(char*, int) { return SOCKET_ERROR; }

TEST(FillAddress, Cases) {
    ApiSwap guard(socketApi.gethostbyname, CountingLookup);
    std::vector<StatusEvent> events;
    TTCPBlockSocket sock;
    sock.OpenSocket();  // Protocol 6: service names come from the TCP table
    struct Row {
        // Kept as std::string so that a row can hold a zero byte; a C string would end there.
        std::string host, port;
        std::uint32_t address;  // host byte order
        std::uint16_t portNumber;
        int lookups;
    };
    // The first row's address has the same bits as the mark for an unresolved name, so its look-up
    // count of 0 is what shows that it was taken as a number. In the last row 65561 is 65536 + 25:
    // cut to 16 bits it would quietly become port 25.
    const Row rows[] = {
        {"255.255.255.255", "smtp", 0xFFFFFFFF, 25, 0},
        {"127.0.0.1", "587", 0x7F000001, 587, 0},
        {"localhost", "25", 0x7F000001, 25, 1},
        {"no-such-host.invalid", "x", 0xFFFFFFFF, 0, 1},  // unresolved: all one bits; port 0
        // A zero byte cannot be named to the system: not the address before it, no look-up.
        {"127.0.0.1\0.example"s, "25", 0xFFFFFFFF, 25, 0},
        // A number beyond the port range names no port rather than wrapping onto another.
        {"127.0.0.1", "65561", 0x7F000001, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.host + ":" + row.port);
        lookups = 0;
        events.clear();
        sock.StatusHook = [&](TBlockSocket&, StatusReason r, const std::string& v) {
            events.push_back({r, v});
        };
        sockaddr_in address;
        // A non-zero filling exposes every field that FillAddress leaves unwritten, among them the
        // padding checked below.
        std::memset(&address, 0xAB, sizeof address);
        sock.FillAddress(address, row.host, row.port);
        EXPECT_EQ(address.sin_family, AF_INET);
        EXPECT_EQ(ntohl(address.sin_addr.s_addr), row.address);
        EXPECT_EQ(ntohs(address.sin_port), row.portNumber);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(address.sin_zero), 8),
                  std::string(8, '\0'));
        EXPECT_EQ(lookups, row.lookups);
        const std::string text = row.host + ":" + row.port;
        // Both reports come for each row, resolved or not, and carry the text as given, a zero
        // byte included. ResolveDone thus says nothing about success.
        EXPECT_EQ(events, (std::vector<StatusEvent>{{StatusReason::ResolveStart, text},
                                                    {StatusReason::ResolveDone, text}}));
    }
}

// As gethostname does, the fake fills the caller's buffer and returns 0 for success; snprintf
// keeps it within the length and terminates it.
int UnknownHostName(char* name, int length) {
    std::snprintf(name, static_cast<std::size_t>(length), "%s", "no-such-host.invalid");
    return 0;
}
int LocalhostName(char* name, int length) {
    std::snprintf(name, static_cast<std::size_t>(length), "%s", "localhost");
    return 0;
}

TEST(LocalHostName, NeverEmpty) {
    TTCPBlockSocket sock;
    EXPECT_FALSE(sock.LocalHostName().empty());
    {
        // A name no hosts file has, whose look-up fails.
        ApiSwap name(socketApi.gethostname, UnknownHostName);
        ApiSwap guard(socketApi.gethostbyname, FailingLookup);
        // The fallback is the loopback address as text. It is used when the name cannot be
        // resolved, as here, and when the system gives no name at all, as in the next block.
        EXPECT_EQ(sock.LocalHostName(), "127.0.0.1");
    }
    {
        ApiSwap guard(socketApi.gethostname, FailingHostName);
        EXPECT_EQ(sock.LocalHostName(), "127.0.0.1");
    }
}

// Where the system reads the hosts file first, a name it has is taken from there: no look-up.
TEST(LocalHostName, FromTheHostsFile) {
    const std::optional<std::string> hosts = LeadingHostsText();
    const std::optional<std::string> official =
        hosts ? HostsFileOfficialName(*hosts, "localhost") : std::nullopt;
    if (!official) GTEST_SKIP() << "the system does not read a hosts file naming localhost first";
    ApiSwap name(socketApi.gethostname, LocalhostName);
    ApiSwap guard(socketApi.gethostbyname, CountingLookup);
    lookups = 0;
    TTCPBlockSocket sock;
    // Compared with the official name of the entry rather than with "localhost", since a hosts
    // file may list that only as an alias of another name.
    EXPECT_EQ(sock.LocalHostName(), *official);
    EXPECT_EQ(lookups, 0);
}

// ---------------------------------------------------------------------------------------------
// Writing

// Takes at most 7 bytes per call, as a busy system may.
int ShortSend(SOCKET s, const char* buf, int len, int flags) {
    // The count lets a test work out how many calls a write of known length must take.
    ++calls.send;
    return DefaultSocketApi().send(s, buf, len < 7 ? len : 7, flags);
}
// Takes 7 bytes once, then fails as a broken socket does.
int ShortThenFailingSend(SOCKET s, const char* buf, int len, int flags) {
    // The test has to zero calls.send first, as the old value of the count decides which branch
    // runs. Later calls go to the real send with an invalid handle, so the system sets a genuine
    // error for the socket to read.
    if (calls.send++ == 0) return DefaultSocketApi().send(s, buf, len < 7 ? len : 7, flags);
    return DefaultSocketApi().send(INVALID_SOCKET, buf, len, flags);
}

// The letters repeat every 26 bytes, which is no multiple of 7, so a piece that is lost or sent
// twice by the short sends shifts the rest and shows in the comparison.
std::string Pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

class Writing : public Connected {};

TEST_F(Writing, ShortSendsStillDeliverEveryByte) {
    calls.send = 0;
    ApiSwap guard(socketApi.send, ShortSend);
    auto& events = pair.Record();
    const std::string data = Pattern(1000);
    EXPECT_EQ(sock.WriteText(data), 1000);
    EXPECT_EQ(sock.LastErrorCode, 0);
    // 1000 bytes in pieces of 7 are 142 full calls and one of 6. The write still makes a single
    // report with the total, not one for each piece.
    EXPECT_EQ(calls.send, 143);
    EXPECT_EQ(events, (std::vector<StatusEvent>{{StatusReason::BytesSent, "1000"}}));
    std::string got;
    ASSERT_TRUE(pair.peer.ReadExactly(1000, got));
    EXPECT_EQ(got, data);
}

// Seven bytes have already gone out when the second call fails, yet the result is -1 and not 7. A
// caller cannot learn from it how much the peer received, so sending the same text again could
// repeat bytes.
TEST_F(Writing, AFailureAfterAShortSendGivesMinusOne) {
    calls.send = 0;
    ApiSwap guard(socketApi.send, ShortThenFailingSend);
    auto& events = pair.Record();
    EXPECT_EQ(sock.WriteText(Pattern(100)), -1);
    EXPECT_EQ(sock.LastErrorCode, WSAENOTSOCK);
    EXPECT_EQ(events, (std::vector<StatusEvent>{{StatusReason::BytesSent, "-1"}}));
}

// An empty write is not skipped: it reaches the system once with length 0 and, like any successful
// write, sets the error code back to 0.
TEST_F(Writing, EmptyTextIsOneSendOfNothing) {
    calls.send = 0;
    ApiSwap guard(socketApi.send, ShortSend);
    sock.LastErrorCode = 999;
    EXPECT_EQ(sock.WriteText(""), 0);
    EXPECT_EQ(sock.LastErrorCode, 0);
    EXPECT_EQ(calls.send, 1);
}

TEST_F(Writing, WriteByteAndTextSendTheBytesAsTheyAre) {
    EXPECT_EQ(sock.WriteByte(0), 1);
    // The literal suffix keeps the zero byte inside the text; as a plain C string it would stop
    // after "a".
    EXPECT_EQ(sock.WriteText("a\0b\r\n"s), 5);
    std::string got;
    ASSERT_TRUE(pair.peer.ReadExactly(6, got));
    EXPECT_EQ(got, "\0a\0b\r\n"s);
}

std::vector<std::uint32_t> sendTicks;
int TimedSend(SOCKET s, const char* buf, int len, int flags) {
    // The tick is taken before the call, so the time spent in send itself is not counted as
    // pacing.
    sendTicks.push_back(TickCount());
    return DefaultSocketApi().send(s, buf, len, flags);
}

TEST_F(Writing, PacedSecondWriteWaitsForThePauseTheFirstEarned) {
    sendTicks.clear();
    ApiSwap guard(socketApi.send, TimedSend);
    // At a pacing of 1000, a block of 500 bytes earns a pause of 500 ms, which the next write has
    // to sit out before its send.
    sock.SendPacing = 1000;
    const std::string block(500, 'p');
    const std::uint32_t before = TickCount();
    EXPECT_EQ(sock.WriteText(block), 500);
    EXPECT_EQ(sock.WriteText(block), 500);
    ASSERT_EQ(sendTicks.size(), 2u);
    // Lower bound only: a busy machine may make it later, never earlier.
    EXPECT_GE(static_cast<std::int32_t>(sendTicks[1] - before), 500);
    std::string got;
    EXPECT_TRUE(pair.peer.ReadExactly(1000, got));
}

// Zero and negative values both mean no pacing; the second write would reveal a tick stored by the
// first.
TEST_F(Writing, NoPacingLeavesNextSendTickAlone) {
    for (std::int32_t pacing : {0, -5}) {
        sock.SendPacing = pacing;
        sock.WriteText("abc");
        sock.WriteText("def");
        EXPECT_EQ(sock.NextSendTick, 0u) << pacing;
    }
}

// ---------------------------------------------------------------------------------------------
// Writing under SendTimeout

int CountingSend(SOCKET s, const char* buf, int len, int flags) {
    ++calls.send;
    return DefaultSocketApi().send(s, buf, len, flags);
}
std::atomic<int> setOptions{0};
int CountingSetOption(SOCKET s, int level, int name, const char* value, int length) {
    ++setOptions;
    return DefaultSocketApi().setsockopt(s, level, name, value, length);
}

// The send time-out the system socket has, in ms (0: none).
std::uint32_t SendTimeoutOf(SOCKET s) {
    // Starts with a value no test sets, so a query that failed cannot pass for "no time-out".
    std::uint32_t ms = 12345;
    int length = sizeof ms;
    socketApi.getsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<char*>(&ms), &length);
    return ms;
}

// More than the buffers on the way hold once the client's send buffer is small.
constexpr std::size_t kMoreThanBuffered = 4 << 20;

class WritingWithABound : public Connected {
protected:
    void SetUp() override {
        // The base must run first, as it provides the connected handle whose buffer is shrunk
        // here.
        Connected::SetUp();
        // A small send buffer makes a write of kMoreThanBuffered depend on the peer reading, so
        // that it fills up and has to wait.
        const int small = 16 * 1024;
        ASSERT_EQ(socketApi.setsockopt(sock.Handle, SOL_SOCKET, SO_SNDBUF,
                                       reinterpret_cast<const char*>(&small), sizeof small),
                  0);
    }
};

TEST_F(WritingWithABound, APeerThatStopsReadingGives10060AndLaterWritesFailAtOnce) {
    sock.SendTimeout = 200;
    auto& events = pair.Record();
    // Nobody reads on the other side, so the system takes bytes until its buffers are full and a
    // wait then outlasts the 200 ms.
    EXPECT_EQ(sock.WriteText(Pattern(kMoreThanBuffered)), -1);
    EXPECT_EQ(sock.LastErrorCode, WSAETIMEDOUT);
    EXPECT_EQ(sock.LastErrorText(), "Connection timed out");
    EXPECT_TRUE(sock.SendTimedOut());
    EXPECT_EQ(events, (std::vector<StatusEvent>{{StatusReason::BytesSent, "-1"}}));
    EXPECT_GT(test::peer_system::Queued(pair.peer.fd()), 0) << "bytes went until it was full";

    // Where the stream was cut is unknown: nothing more goes, not even a byte that would fit.
    calls.send = 0;
    ApiSwap guard(socketApi.send, CountingSend);
    EXPECT_EQ(sock.WriteText("x"), -1);
    EXPECT_EQ(sock.LastErrorCode, WSAETIMEDOUT);
    // No call at all shows that the write was refused by the socket's own state and did not run
    // into a second time-out.
    EXPECT_EQ(calls.send, 0);
    sock.RaiseOnError = true;
    auto error = Raised([&] { sock.WriteText("x"); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->SocketErrorCode, WSAETIMEDOUT);
    sock.RaiseOnError = false;

    // A new connection writes again.
    LoopbackListener other;
    sock.DropSocket();
    // The mark outlasts the drop and is cleared by OpenSocket, so the reason for the failure can
    // still be asked for after the connection is gone.
    EXPECT_TRUE(sock.SendTimedOut());
    sock.OpenSocket();
    EXPECT_FALSE(sock.SendTimedOut());
    sock.ConnectTo("127.0.0.1", other.portText());
    test::PeerConnection peer = other.Accept();
    EXPECT_EQ(sock.WriteText("again"), 5);
    std::string got;
    ASSERT_TRUE(peer.ReadExactly(5, got));
    EXPECT_EQ(got, "again");
}

// The bound is on each wait, not on the whole write: a peer that takes the bytes gets all.
TEST_F(WritingWithABound, APeerThatReadsGetsEveryByte) {
    sock.SendTimeout = kLongWait;
    const std::string data = Pattern(kMoreThanBuffered);
    std::string got;
    bool read = false;
    // The write cannot finish unless someone reads at the same time, hence the thread. Both
    // variables it fills are looked at after the join.
    std::thread reader([&] { read = pair.peer.ReadExactly(data.size(), got, kLongWait); });
    EXPECT_EQ(sock.WriteText(data), static_cast<std::int32_t>(data.size()));
    EXPECT_EQ(sock.LastErrorCode, 0);
    reader.join();
    EXPECT_TRUE(read);
    // A plain comparison, because EXPECT_EQ would print megabytes of text on a failure.
    EXPECT_TRUE(got == data);
}

// The socket asks the system for the bound at the first write under it, and again only when it
// changes; without one it leaves the system socket as it was.
TEST_F(WritingWithABound, TheSystemSocketGetsTheBoundAtTheNextWrite) {
    // The fixture has already set the buffer size through the same table entry, so counting starts
    // here.
    setOptions = 0;
    ApiSwap guard(socketApi.setsockopt, CountingSetOption);
    EXPECT_EQ(sock.SendTimeout, -1);
    EXPECT_EQ(sock.WriteText("a"), 1);
    EXPECT_EQ(setOptions, 0);
    EXPECT_EQ(SendTimeoutOf(sock.Handle), 0u);

    sock.SendTimeout = 300;
    // Assigning the field does not reach the system; the value is handed over by the write that
    // follows.
    EXPECT_EQ(SendTimeoutOf(sock.Handle), 0u);
    EXPECT_EQ(sock.WriteText("b"), 1);
    EXPECT_EQ(sock.WriteText("c"), 1);
    // Two writes under the same bound cost one call.
    EXPECT_EQ(setOptions, 1);
    EXPECT_EQ(SendTimeoutOf(sock.Handle), 300u);

    // Removing the bound needs a call of its own, which puts 0 on the system socket. Otherwise
    // later writes would still be cut off after 300 ms.
    sock.SendTimeout = -1;
    EXPECT_EQ(sock.WriteText("d"), 1);
    EXPECT_EQ(setOptions, 2);
    EXPECT_EQ(SendTimeoutOf(sock.Handle), 0u);
    std::string got;
    ASSERT_TRUE(pair.peer.ReadExactly(4, got));
    EXPECT_EQ(got, "abcd");
}

// The handshake's writes are bounded as every other write.
TEST_F(WritingWithABound, StartTlsGivesTheBoundBeforeTheHandshake) {
    // Nothing is written before StartTls, so the bound can come from that call alone. The
    // handshake limit of 50 differs from it, which shows that the two are not mixed up.
    sock.SendTimeout = 300;
    EXPECT_FALSE(sock.StartTls("127.0.0.1", TTlsSettings{}, 50));  // the peer never answers
    EXPECT_EQ(sock.LastErrorCode, WSAETIMEDOUT);
    EXPECT_EQ(SendTimeoutOf(sock.Handle), 300u);
}

// ---------------------------------------------------------------------------------------------
// Creation, dropping and destruction

int FailedStartup(std::uint16_t, WSADATA*) { return WSASYSNOTREADY; }
int CountingCleanup() {
    ++calls.cleanup;
    return DefaultSocketApi().WSACleanup();
}

TEST(Lifecycle, FailedStartupIsRecordedAndRaisesNothing) {
    calls.cleanup = 0;
    ApiSwap cleanup(socketApi.WSACleanup, CountingCleanup);
    {
        // The fake start-up covers just this block. The socket is created and destroyed inside it,
        // so the later one starts normally.
        ApiSwap startup(socketApi.WSAStartup, FailedStartup);
        std::unique_ptr<TTCPBlockSocket> sock;
        ASSERT_NO_THROW(sock = std::make_unique<TTCPBlockSocket>());
        EXPECT_EQ(sock->LastErrorCode, WSASYSNOTREADY);
        EXPECT_EQ(sock->Handle, INVALID_SOCKET);
        sock.reset();
    }
    EXPECT_EQ(calls.cleanup, 0) << "a failed start-up has no clean-up to match";
    { TTCPBlockSocket sock; EXPECT_EQ(sock.LastErrorCode, 0); }
    // The normal socket brings the count to one, which also proves that the counter works and the
    // zero before it means something.
    EXPECT_EQ(calls.cleanup, 1);
}

TEST(Lifecycle, CreationOpensNoSocket) {
    TTCPBlockSocket sock;
    EXPECT_EQ(sock.Handle, INVALID_SOCKET);
    // Zero until OpenSocket chooses the protocol.
    EXPECT_EQ(sock.Protocol, 0);
    EXPECT_EQ(sock.ProxyPort, "1080");
    EXPECT_EQ(sock.ProxyTimeout, 300000);
    EXPECT_TRUE(sock.ProxyResolves);
    // Winsock packs the major version into the low byte and the minor into the high byte, so this
    // is version 1.1.
    EXPECT_EQ(sock.WsaInfo.wVersion, 0x0101);
}

struct ShutdownCall {
    SOCKET handle;
    int how;
    // Needed to compare the recorded list with the expected one as whole vectors.
    bool operator==(const ShutdownCall&) const = default;
};
std::vector<ShutdownCall> shutdowns;
std::vector<SOCKET> closes;
int RecordingShutdown(SOCKET s, int how) {
    shutdowns.push_back({s, how});
    return DefaultSocketApi().shutdown(s, how);
}
int RecordingClose(SOCKET s) {
    closes.push_back(s);
    return DefaultSocketApi().closesocket(s);
}

class Dropping : public ::testing::Test {
protected:
    void SetUp() override {
        shutdowns.clear();
        closes.clear();
    }
    // As members, the guards outlive the test body, so the destructors of sockets local to a test
    // are still recorded.
    ApiSwap<decltype(SocketApi::shutdown)> shutdownGuard{socketApi.shutdown, RecordingShutdown};
    ApiSwap<decltype(SocketApi::closesocket)> closeGuard{socketApi.closesocket, RecordingClose};
};

TEST_F(Dropping, DestroyedTcpSocketShutsDownItsSendingSideFirst) {
    LoopbackListener listener;
    int dropped = 0;
    auto sock = std::make_unique<TTCPBlockSocket>();
    sock->OpenSocket();
    sock->ConnectTo("127.0.0.1", listener.portText());
    test::PeerConnection peer = listener.Accept();
    ASSERT_TRUE(sock->LastErrorCode == 0 && peer.valid());
    // Saved now, as the socket no longer exists when the records are compared.
    const SOCKET h = sock->Handle;
    sock->StatusHook = [&](TBlockSocket&, StatusReason r, const std::string&) {
        dropped += r == StatusReason::SocketDropped;
    };
    sock.reset();
    // Ending the sending side first tells the peer that no more data follows; both directions are
    // shut down after that, and the handle is closed once.
    EXPECT_EQ(shutdowns, (std::vector<ShutdownCall>{{h, SD_SEND}, {h, SD_BOTH}}));
    EXPECT_EQ(closes, std::vector<SOCKET>{h});
    EXPECT_EQ(dropped, 1);
    EXPECT_EQ(peer.ReadToClose(), "");  // the peer sees an orderly end, not a hang
}

TEST_F(Dropping, SecondDropCannotCloseADescriptorReusedMeanwhile) {
    ConnectedPair pair;
    ASSERT_TRUE(pair.ok());
    const SOCKET h = pair.socket.Handle;
    pair.socket.DropSocket();
    EXPECT_EQ(pair.socket.Handle, INVALID_SOCKET);
    // The system hands the same number to something else.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The pipe may itself have received the number h, the one just freed. In that case dup2
    // changes nothing and still returns h, so the check holds either way.
    ASSERT_EQ(::dup2(fds[0], h), h);
    pair.socket.DropSocket();
    { TTCPBlockSocket other; }  // the destructor's drop of a never-opened socket, too
    // F_GETFD fails on a closed descriptor, so any other result shows that h is still open.
    EXPECT_NE(::fcntl(h, F_GETFD), -1) << "the reused descriptor was closed";
    // One entry for two drops: the second found INVALID_SOCKET in Handle and closed nothing. The
    // plain close calls below bypass the table and are not recorded.
    EXPECT_EQ(closes, std::vector<SOCKET>{h});
    ::close(h);
    ::close(fds[0]);
    ::close(fds[1]);
}

// Dropping leaves the code of the earlier failure in place, so it can still be read after
// clean-up. The report comes even for a socket that was never opened, so a hook cannot take it as
// proof that there was a connection.
TEST_F(Dropping, DropRecordsNoErrorAndRaisesNothing) {
    std::vector<StatusEvent> events;
    TTCPBlockSocket sock;
    sock.RaiseOnError = true;
    sock.LastErrorCode = 4321;
    sock.StatusHook = [&](TBlockSocket&, StatusReason r, const std::string& v) {
        events.push_back({r, v});
    };
    EXPECT_NO_THROW(sock.DropSocket());  // never opened
    EXPECT_EQ(sock.LastErrorCode, 4321);
    EXPECT_EQ(events, (std::vector<StatusEvent>{{StatusReason::SocketDropped, ""}}));
}

SOCKET FailingSocket(int, int, int) {
    // A bare INVALID_SOCKET would leave whatever error the thread had before, and the code checked
    // in the test would be a matter of chance.
    DefaultSocketApi().closesocket(INVALID_SOCKET);  // leaves 10038 as this thread's error
    return INVALID_SOCKET;
}

TEST(Lifecycle, OpenSocketRecordsACreationFailure) {
    ApiSwap guard(socketApi.socket, FailingSocket);
    TTCPBlockSocket sock;
    // OpenSocket empties ReadAhead even when it gets no handle.
    sock.ReadAhead = "x"s;
    sock.OpenSocket();
    EXPECT_EQ(sock.LastErrorCode, WSAENOTSOCK);
    EXPECT_TRUE(sock.ReadAhead.empty());
    sock.RaiseOnError = true;
    auto error = Raised([&] { sock.OpenSocket(); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->SocketErrorCode, WSAENOTSOCK);
}

}  // namespace
}  // namespace ravenpost
