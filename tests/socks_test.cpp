// The SOCKS5 client against a scripted proxy on loopback, byte for byte, and the byte helpers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "net/tcp_block_socket.h"
#include "tests/support/peer.h"
#include "tests/support/socket_seam.h"
#include "util/socks_bytes.h"

namespace ravenpost {
namespace {

using test::LoopbackListener;
using test::PeerConnection;
using test::ScriptedPeer;

// Plays a SOCKS5 proxy from a script and checks that the client sends exactly the expected bytes
// and ends with the right error code, endpoint fields, status reports or exception. A test gives
// its Steps to StartProxy, which runs them in a ScriptedPeer and notes what arrives in seen_,
// while ConnectTo carries out the client's half. Finish closes the client and joins the script,
// and has to come before seen_ is examined. Cases that differ only in their data are tables run
// through parameterised fixtures; the SocksBytes tests call the byte helpers without a socket.
std::string Bytes(std::initializer_list<unsigned> values) {
    std::string out;
    for (unsigned v : values) out += static_cast<char>(v);
    return out;
}

// Printable form of a byte string for failure messages.
std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // Takes each byte as unsigned: a signed char from 0x80 up would be negative, and so would the
    // index into digits. 0xA8 gives the indexes 10 and 8, hence A8.
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

const std::string kOfferNoAuth = Bytes({0x05, 0x01, 0x00});
// Offers both methods, so the proxy may choose either. The client has to follow that choice and
// send credentials only when they are asked for.
const std::string kOfferUserPass = Bytes({0x05, 0x02, 0x02, 0x00});
const std::string kChooseNoAuth = Bytes({0x05, 0x00});
const std::string kChooseUserPass = Bytes({0x05, 0x02});
const std::string kAuthOk = Bytes({0x01, 0x00});
// CONNECT 10.1.2.3:25.
const std::string kRequest = Bytes({0x05, 0x01, 0x00, 0x01, 0x0A, 0x01, 0x02, 0x03, 0x00, 0x19});
// Succeeded, bound to 192.168.0.1:1080.
const std::string kReplyOk = Bytes({0x05, 0x00, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0x01, 0x04, 0x38});

// One turn of the proxy: the bytes the client must send, then the proxy's answer (sent in
// one piece). With close set the proxy hangs up after the answer (at once when it is empty).
struct Step {
    // Its size is also the number of bytes the proxy waits for. Anything the client sends beyond
    // that falls into the next step or into Transcript::rest.
    std::string expect;
    std::string answer;
    bool close = false;
};

// What the proxy received: one entry per step, and whatever came after the last step until
// the client closed.
struct Transcript {
    std::vector<std::string> received;
    std::string rest;
};

class ProxyTest : public ::testing::Test {
protected:
    // Declared before the socket, so the socket closes first and the proxy's wait for the
    // close ends at once.
    Transcript seen_;
    // Created only in StartProxy or in the test itself, once the script is known; the port the
    // client needs comes from it.
    std::unique_ptr<ScriptedPeer> proxy_;
    TTCPBlockSocket sock_;

    void SetUp() override {
        sock_.OpenSocket();
        ASSERT_EQ(sock_.LastErrorCode, 0);
        // An upper limit for tests in which the proxy does answer. The cases that wait for a
        // time-out lower it to 200.
        sock_.ProxyTimeout = 5000;
    }

    void StartProxy(std::vector<Step> steps) {
        // The steps are moved into the lambda because the script goes on after StartProxy has
        // returned. It writes to seen_ through this, so the test must not read seen_ before the
        // join in Finish.
        proxy_ = std::make_unique<ScriptedPeer>([this, steps = std::move(steps)](PeerConnection& c) {
            for (const Step& step : steps) {
                std::string got;
                if (!c.ReadExactly(step.expect.size(), got)) {
                    // Too few bytes came. What is left is noted behind a marker that matches no
                    // expected message, and the script ends, so ExpectTranscript cannot pass.
                    seen_.received.push_back("<short: " + c.ReadToClose(0) + ">");
                    return;
                }
                seen_.received.push_back(got);
                // An empty answer sends nothing. Without close the proxy then stays silent on an
                // open connection, which is what the time-out cases need.
                if (!step.answer.empty() && !c.Send(step.answer)) return;
                if (step.close) return;
            }
            // Reached only when no step closed the connection or failed. It returns once the
            // client closes, so it collects every byte sent after the last step.
            seen_.rest = c.ReadToClose();
        });
        sock_.ProxyHost = "127.0.0.1";
        sock_.ProxyPort = proxy_->portText();
    }

    // Closes the client's side and waits for the proxy script to end; seen_ is complete then.
    void Finish() {
        // The drop has to come first: the script may be waiting in ReadToClose for this very
        // close, and joining before it would wait on that.
        sock_.DropSocket();
        proxy_->Join();
    }

    void ExpectTranscript(const std::vector<Step>& steps) {
        // An ASSERT and not an EXPECT, since the loop uses the index of steps for received as well
        // and would run past its end if the script stopped early.
        ASSERT_EQ(seen_.received.size(), steps.size());
        for (std::size_t i = 0; i < steps.size(); ++i)
            EXPECT_EQ(Hex(seen_.received[i]), Hex(steps[i].expect)) << "step " << i + 1;
        EXPECT_EQ(Hex(seen_.rest), "") << "bytes sent after the last expected message";
    }
};

// --- method negotiation and credentials ---

struct HandshakeCase {
    const char* name;
    std::string user;
    std::string password;
    // Serves twice, as the script to play and as the transcript to expect. A case in which the
    // client must give up early simply lists fewer steps.
    std::vector<Step> steps;
    std::int32_t code;
    bool viaProxy;
};

void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }

// ProxyTest already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class HandshakeTest : public ProxyTest, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(HandshakeTest, SendsExactBytesAndEndsAsExpected) {
    const HandshakeCase& c = GetParam();
    StartProxy(c.steps);
    sock_.ProxyUser = c.user;
    sock_.ProxyPassword = c.password;
    sock_.ConnectTo("10.1.2.3", "25");
    EXPECT_EQ(sock_.LastErrorCode, c.code);
    // Becomes true with an accepted negotiation, including the credentials when they are asked
    // for. A refused login therefore leaves it false.
    EXPECT_EQ(sock_.ViaProxy, c.viaProxy);
    Finish();
    ExpectTranscript(c.steps);
}

// The two sides of the limit set by a one-byte length. 255 is the largest value it holds, while
// 256 cut to a byte would be 0 and announce an empty string.
const std::string k255(255, 'u');
const std::string k256(256, 'u');

// Code 10054 goes with a proxy that closes in the middle of an answer, 11003 with an answer that
// is not accepted or a value too long to send. For alice and secret the credentials take 1 + 1 + 5
// + 1 + 6 = 14 bytes. Where a value of 256 is refused the steps end with the proxy's choice, so
// even one credential byte sent after it would land in rest and fail the test.
INSTANTIATE_TEST_SUITE_P(
    Socks5, HandshakeTest,
    ::testing::Values(
        HandshakeCase{"NoUserOffersNoAuthOnly", "", "",
                      {{kOfferNoAuth, kChooseNoAuth}, {kRequest, kReplyOk}}, 0, true},
        HandshakeCase{"UserOffersBothMethods", "alice", "secret",
                      {{kOfferUserPass, kChooseUserPass},
                       {Bytes({0x01, 5}) + "alice" + Bytes({6}) + "secret", kAuthOk},
                       {kRequest, kReplyOk}},
                      0, true},
        HandshakeCase{"UserSetButProxyNeedsNoAuth", "alice", "secret",
                      {{kOfferUserPass, kChooseNoAuth}, {kRequest, kReplyOk}}, 0, true},
        // The proxy asked for credentials although none were offered: empty ones go.
        HandshakeCase{"UserPassChosenWithoutUser", "", "",
                      {{kOfferNoAuth, kChooseUserPass},
                       {Bytes({0x01, 0x00, 0x00}), kAuthOk},
                       {kRequest, kReplyOk}},
                      0, true},
        // Only the status byte counts; the version byte of the answer is not examined.
        HandshakeCase{"CredentialsAnswerWithOtherVersion", "alice", "secret",
                      {{kOfferUserPass, kChooseUserPass},
                       {Bytes({0x01, 5}) + "alice" + Bytes({6}) + "secret", Bytes({0x05, 0x00})},
                       {kRequest, kReplyOk}},
                      0, true},
        HandshakeCase{"CredentialsRefused", "alice", "wrong",
                      {{kOfferUserPass, kChooseUserPass},
                       {Bytes({0x01, 5}) + "alice" + Bytes({5}) + "wrong", Bytes({0x01, 0x01})}},
                      11003, false},
        HandshakeCase{"CredentialsAnswerTooShort", "alice", "secret",
                      {{kOfferUserPass, kChooseUserPass},
                       {Bytes({0x01, 5}) + "alice" + Bytes({6}) + "secret", Bytes({0x01}), true}},
                      10054, false},
        HandshakeCase{"NoAcceptableMethods", "", "", {{kOfferNoAuth, Bytes({0x05, 0xFF})}},
                      11003, false},
        HandshakeCase{"MethodNeverOffered", "", "", {{kOfferNoAuth, Bytes({0x05, 0x01})}},
                      11003, false},
        HandshakeCase{"ChoiceWithOtherVersion", "", "", {{kOfferNoAuth, Bytes({0x04, 0x00})}},
                      11003, false},
        HandshakeCase{"ChoiceTooShort", "", "", {{kOfferNoAuth, Bytes({0x05}), true}}, 10054,
                      false},
        // A length byte holds at most 255: longer values are never sent.
        HandshakeCase{"User255IsSent", k255, "pw",
                      {{kOfferUserPass, kChooseUserPass},
                       {Bytes({0x01, 255}) + k255 + Bytes({2}) + "pw", kAuthOk},
                       {kRequest, kReplyOk}},
                      0, true},
        HandshakeCase{"User256IsNotSent", k256, "pw", {{kOfferUserPass, kChooseUserPass}},
                      11003, false},
        HandshakeCase{"Password255IsSent", "alice", k255,
                      {{kOfferUserPass, kChooseUserPass},
                       {Bytes({0x01, 5}) + "alice" + Bytes({255}) + k255, kAuthOk},
                       {kRequest, kReplyOk}},
                      0, true},
        HandshakeCase{"Password256IsNotSent", "alice", k256, {{kOfferUserPass, kChooseUserPass}},
                      11003, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the request ---

// Name look-ups answer from the hosts file for "localhost" and fail for every other name
// without asking a name server, so the tests send nothing beyond loopback.
hostent* LocalOnlyLookup(const char* name) {
    // Returning nullptr is how gethostbyname reports failure, so the client sees an ordinary
    // unresolved name. The call for localhost goes to the default table because socketApi holds
    // this function while a LookupGuard lives.
    return std::string(name) == "localhost" ? DefaultSocketApi().gethostbyname(name) : nullptr;
}

// Puts the previous look-up back in its destructor, so an early return or an exception restores it
// too. Copying is deleted because a second owner would write the saved pointer again at a time of
// its own.
class LookupGuard {
public:
    // The initialiser list runs before the body, so the old pointer is saved before it is
    // overwritten.
    LookupGuard() : saved_(socketApi.gethostbyname) { socketApi.gethostbyname = LocalOnlyLookup; }
    ~LookupGuard() { socketApi.gethostbyname = saved_; }
    LookupGuard(const LookupGuard&) = delete;
    LookupGuard& operator=(const LookupGuard&) = delete;

private:
    decltype(SocketApi::gethostbyname) saved_;
};

struct RequestCase {
    const char* name;
    std::string host;
    std::string port;
    // When true, a name goes to the proxy as text; when false, it is looked up here and goes as
    // four address bytes. A dotted quad is sent as an address either way.
    bool proxyResolves;
    std::string request;  // the whole message the proxy must receive; empty: none
    std::int32_t code;
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class RequestTest : public ProxyTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestTest, EncodesTargetAndPort) {
    const RequestCase& c = GetParam();
    LookupGuard lookups;
    std::vector<Step> steps{{kOfferNoAuth, kChooseNoAuth}};
    // With no request expected the script ends after the method choice, so anything the client
    // still sends goes to rest and fails the comparison.
    if (!c.request.empty()) steps.push_back({c.request, kReplyOk});
    StartProxy(steps);
    sock_.ProxyResolves = c.proxyResolves;
    sock_.ConnectTo(c.host, c.port);
    EXPECT_EQ(sock_.LastErrorCode, c.code);
    // The method negotiation succeeded in every case, whatever became of the request.
    EXPECT_TRUE(sock_.ViaProxy);
    Finish();
    ExpectTranscript(steps);
}

const std::string kName255(255, 'h');
const std::string kName256(256, 'h');

INSTANTIATE_TEST_SUITE_P(
    Socks5, RequestTest,
    ::testing::Values(
        RequestCase{"DottedQuad", "10.1.2.3", "25", true, kRequest, 0},
        RequestCase{"DottedQuadNotResolvedEither", "10.1.2.3", "25", false, kRequest, 0},
        RequestCase{"NameSentToProxy", "mailhost", "smtp", true,
                    Bytes({0x05, 0x01, 0x00, 0x03, 0x08}) + "mailhost" + Bytes({0x00, 0x19}), 0},
        RequestCase{"NameResolvedLocally", "localhost", "25", false,
                    Bytes({0x05, 0x01, 0x00, 0x01, 0x7F, 0x00, 0x00, 0x01, 0x00, 0x19}), 0},
        RequestCase{"NameThatDoesNotResolve", "nowhere.invalid", "25", false,
                    Bytes({0x05, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x19}), 0},
        RequestCase{"HighPortBytes", "10.1.2.3", "65534", true,
                    Bytes({0x05, 0x01, 0x00, 0x01, 0x0A, 0x01, 0x02, 0x03, 0xFF, 0xFE}), 0},
        RequestCase{"Name255IsSent", kName255, "25", true,
                    Bytes({0x05, 0x01, 0x00, 0x03, 0xFF}) + kName255 + Bytes({0x00, 0x19}), 0},
        RequestCase{"Name256IsNotSent", kName256, "25", true, "", 11003},
        // Resolved locally it would go as an address; this one does not resolve.
        RequestCase{"Name256ResolvedLocally", kName256, "25", false,
                    Bytes({0x05, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x19}), 0}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the reply ---

struct ReplyCase {
    const char* name;
    std::string reply;  // sent in one piece, with anything that follows it
    std::string boundHost;
    std::string boundPort;
    std::string after;  // the target's bytes: what the next read gets
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ReplyTest : public ProxyTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyTest, DecodesBoundAddressAndKeepsWhatFollows) {
    const ReplyCase& c = GetParam();
    StartProxy({{kOfferNoAuth, kChooseNoAuth}, {kRequest, c.reply}});
    sock_.ConnectTo("10.1.2.3", "25");
    EXPECT_EQ(sock_.LastErrorCode, 0);
    EXPECT_TRUE(sock_.ViaProxy);
    EXPECT_EQ(sock_.ProxyReplyCode, 0);
    EXPECT_EQ(sock_.ProxyBoundHost, c.boundHost);
    EXPECT_EQ(sock_.ProxyBoundPort, c.boundPort);
    // The bound address is stored a second time as the local endpoint, which is where LocalIP and
    // LocalPort get it while ViaProxy is set.
    EXPECT_EQ(sock_.ProxyLocalHost, c.boundHost);
    EXPECT_EQ(sock_.ProxyLocalPort, c.boundPort);
    // Sized to the bytes that must follow the reply. When there are none, ReadExact is asked for 0
    // bytes and returns at once instead of waiting for its time-out.
    std::string next(c.after.size(), '\0');
    EXPECT_EQ(sock_.ReadExact(next.data(), static_cast<std::int32_t>(next.size()), 5000),
              static_cast<std::int32_t>(next.size()));
    EXPECT_EQ(Hex(next), Hex(c.after));
    Finish();
}

// 2001:db8::1, port 80.
const std::string kIPv6Reply = Bytes({0x05, 0x00, 0x00, 0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0,
                                      0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x50});

// The reply's length depends on the address type: 4 or 16 address bytes, or a length byte and that
// many characters, then 2 for the port. Taking too few or too many would shift the greeting that
// follows. In the empty name's case the port comes right after the length 0, and 01 BB is 1 * 256
// + 187 = 443.
INSTANTIATE_TEST_SUITE_P(
    Socks5, ReplyTest,
    ::testing::Values(
        ReplyCase{"IPv4", kReplyOk, "192.168.0.1", "1080", ""},
        ReplyCase{"IPv4WithTwoMoreBytes", kReplyOk + "\r\n", "192.168.0.1", "1080", "\r\n"},
        ReplyCase{"IPv4HighPort", Bytes({0x05, 0x00, 0x00, 0x01, 0x7F, 0x00, 0x00, 0x01, 0xFF, 0xFE}),
                  "127.0.0.1", "65534", ""},
        ReplyCase{"DomainName", Bytes({0x05, 0x00, 0x00, 0x03, 0x05}) + "relay" + Bytes({0x00, 0x50}),
                  "relay", "80", ""},
        ReplyCase{"DomainNameWithMore",
                  Bytes({0x05, 0x00, 0x00, 0x03, 0x05}) + "relay" + Bytes({0x00, 0x50}) + "220 x",
                  "relay", "80", "220 x"},
        // Every address byte is taken, so none of them reaches the greeting that follows.
        ReplyCase{"IPv6", kIPv6Reply, "2001:db8::1", "80", ""},
        ReplyCase{"IPv6WithTheGreeting", kIPv6Reply + "220 mx\r\n", "2001:db8::1", "80",
                  "220 mx\r\n"},
        ReplyCase{"DomainNameEmpty", Bytes({0x05, 0x00, 0x00, 0x03, 0x00, 0x01, 0xBB}) + "220",
                  "", "443", "220"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every receive takes a single byte, as when each byte arrives on its own.
int OneByteRecv(SOCKET s, char* buf, int len, int flags) {
    // Cuts only lengths above 1, so a length of 0 stays 0. The flags are passed on, which keeps a
    // peek a peek.
    return DefaultSocketApi().recv(s, buf, len > 1 ? 1 : len, flags);
}

TEST_F(ProxyTest, AnswersSplitIntoSingleBytesAreReadWhole) {
    const std::string reply = Bytes({0x05, 0x00, 0x00, 0x03, 0x05}) + "relay" + Bytes({0x00, 0x50});
    StartProxy({{kOfferUserPass, kChooseUserPass},
                {Bytes({0x01, 5}) + "alice" + Bytes({6}) + "secret", kAuthOk},
                {kRequest, reply + "220 relay ready\r\n"}});
    sock_.ProxyUser = "alice";
    sock_.ProxyPassword = "secret";
    // The two-byte method choice alone now needs two receives. A client that took one receive for
    // a whole answer would fail at the first step.
    test::ApiSwap recv(socketApi.recv, &OneByteRecv);
    sock_.ConnectTo("10.1.2.3", "25");
    ASSERT_EQ(sock_.LastErrorCode, 0);
    EXPECT_EQ(sock_.ProxyBoundHost, "relay");
    EXPECT_EQ(sock_.ProxyBoundPort, "80");
    // The greeting was sent in one piece with the reply, so this also shows that no byte of it was
    // taken as part of the bound address.
    EXPECT_EQ(sock_.ReadLine(5000), "220 relay ready");
    Finish();
}

TEST(SocksBytes, IPv6AddressesAsText) {
    // Two bytes make a group, high byte first, in lower case and without leading zeros: 02 1a
    // becomes 21a. The last row has 5 bytes where an address has 16, and gives an empty text and
    // not part of an address.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "2001:db8::1"},
        {std::string(16, '\0'), "::"},
        {Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
        {Bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x1a, 0x2b, 0xff, 0xfe, 0x3c, 0x4d, 0x5e}),
         "fe80::21a:2bff:fe3c:4d5e"},
        // A single zero group stays; of two equal runs the first is shortened.
        {Bytes({0, 1, 0, 0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7}), "1:0:2:3:4:5:6:7"},
        {Bytes({0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 3, 0, 4}), "1::2:0:0:3:4"},
        {Bytes({0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 0, 0, 0}), "1:2:3:4:5:6::"},
        {"short", ""},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(IPv6BytesToText(bytes), text) << Hex(bytes);
}

TEST_F(ProxyTest, BytesAfterTheReplyAreReadByTheNextReadLine) {
    // Reply and both lines go out in one send. Whatever the first ReadLine takes beyond its own
    // line has to be kept for the second.
    StartProxy({{kOfferNoAuth, kChooseNoAuth},
                {kRequest, kReplyOk + "220 relay ready\r\n250 next\r\n"}});
    sock_.ConnectTo("10.1.2.3", "25");
    ASSERT_EQ(sock_.LastErrorCode, 0);
    EXPECT_EQ(sock_.ReadLine(1000), "220 relay ready");
    EXPECT_EQ(sock_.ReadLine(1000), "250 next");
    Finish();
}

TEST_F(ProxyTest, ConversationWithTheTargetRunsOverTheSameConnection) {
    std::string heard;
    // Written by hand and not as Steps, because here the proxy also has to speak first, as a mail
    // server does, and read a line of unknown length.
    proxy_ = std::make_unique<ScriptedPeer>([&heard](PeerConnection& c) {
        std::string got;
        if (!c.ReadExactly(3, got) || !c.Send(kChooseNoAuth)) return;
        if (!c.ReadExactly(kRequest.size(), got) || !c.Send(kReplyOk)) return;
        // Sent apart from the reply, so the client may find nothing behind the reply yet and has
        // to wait for the greeting on the same connection.
        c.Send("220 target ready\r\n");
        c.ReadLine(heard);
        c.Send("221 bye\r\n");
        c.ReadToClose();
    });
    sock_.ProxyHost = "127.0.0.1";
    sock_.ProxyPort = proxy_->portText();
    sock_.ConnectTo("10.1.2.3", "25");
    ASSERT_EQ(sock_.LastErrorCode, 0);
    EXPECT_EQ(sock_.ReadLine(5000), "220 target ready");
    sock_.WriteText("QUIT\r\n");
    EXPECT_EQ(sock_.ReadLine(5000), "221 bye");
    Finish();
    // heard is written by the script, so it may be read only now that Finish has joined it.
    EXPECT_EQ(heard, "QUIT");
}

// --- failures ---

struct FailureCase {
    const char* name;
    std::vector<Step> steps;
    // Short only in the cases where the proxy stays silent, as these wait it out in full. The
    // others end with an answer or a close well before 5000.
    std::int32_t timeout;
    std::int32_t code;
    bool viaProxy;
    std::int32_t replyCode;  // ProxyReplyCode afterwards; it starts at 42
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailureTest : public ProxyTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, RecordsTheCodeOfTheFailingStep) {
    const FailureCase& c = GetParam();
    StartProxy(c.steps);
    sock_.ProxyTimeout = c.timeout;
    // None of the scripted replies carries this value, so afterwards 42 means that the field was
    // not written, as distinct from a 0 or 5 taken from a reply.
    sock_.ProxyReplyCode = 42;
    sock_.ConnectTo("10.1.2.3", "25");
    EXPECT_EQ(sock_.LastErrorCode, c.code);
    EXPECT_EQ(sock_.ViaProxy, c.viaProxy);
    EXPECT_EQ(sock_.ProxyReplyCode, c.replyCode);
    // Recorded whatever the outcome.
    EXPECT_EQ(sock_.ProxyRemoteHost, "10.1.2.3");
    EXPECT_EQ(sock_.ProxyRemotePort, "25");
    Finish();
    ExpectTranscript(c.steps);
}

// ViaProxy is true from the accepted negotiation on, whatever becomes of the request. The reply
// code is stored before the address is read, so a reply cut off in the address ends with 10054 and
// yet a ProxyReplyCode of 0. In the case of the short name the length says 9, but only 5 + 2 = 7
// bytes follow, and the client meets the close while it waits for more.
INSTANTIATE_TEST_SUITE_P(
    Socks5, FailureTest,
    ::testing::Values(
        FailureCase{"TargetRefused",
                    {{kOfferNoAuth, kChooseNoAuth},
                     {kRequest, Bytes({0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0})}},
                    5000, 11003, true, 5},
        // A reply cut off, or of a version that is not 5, leaves ProxyReplyCode as it was
        // unless its reply field came.
        FailureCase{"ReplyCutOffBeforeTheReplyField",
                    {{kOfferNoAuth, kChooseNoAuth}, {kRequest, Bytes({0x05}), true}},
                    5000, 10054, true, 42},
        FailureCase{"ReplyCutOffInTheAddress",
                    {{kOfferNoAuth, kChooseNoAuth},
                     {kRequest, Bytes({0x05, 0x00, 0x00, 0x01, 0xC0, 0xA8}), true}},
                    5000, 10054, true, 0},
        FailureCase{"DomainNameShorterThanItsLength",
                    {{kOfferNoAuth, kChooseNoAuth},
                     {kRequest, Bytes({0x05, 0x00, 0x00, 0x03, 0x09}) + "relay" + Bytes({0x00, 0x50}),
                      true}},
                    5000, 10054, true, 0},
        FailureCase{"UnknownAddressType",
                    {{kOfferNoAuth, kChooseNoAuth},
                     {kRequest, Bytes({0x05, 0x00, 0x00, 0x07, 1, 2, 3, 4, 0, 25})}},
                    5000, 11003, true, 0},
        FailureCase{"ReplyWithOtherVersion",
                    {{kOfferNoAuth, kChooseNoAuth},
                     {kRequest, Bytes({0x04, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0})}},
                    5000, 11003, true, 42},
        FailureCase{"NoAnswerToTheOffer", {{kOfferNoAuth, ""}}, 200, 10060, false, 42},
        FailureCase{"NoReplyToTheRequest", {{kOfferNoAuth, kChooseNoAuth}, {kRequest, ""}}, 200,
                    10060, true, 42},
        FailureCase{"ProxyClosesAfterTheOffer", {{kOfferNoAuth, "", true}}, 5000, 10054, false, 42},
        FailureCase{"ProxyClosesAfterTheRequest",
                    {{kOfferNoAuth, kChooseNoAuth}, {kRequest, "", true}}, 5000, 10054, true, 42}),
    [](const auto& info) { return std::string(info.param.name); });

// --- status reports and exceptions ---

struct Report {
    StatusReason reason;
    std::string value;
    // Compares both members in order; ElementsAre needs it to match the reports.
    bool operator==(const Report&) const = default;
};

// Found by argument-dependent look-up, so it has to stay in the namespace of Report. Without it a
// failed match would not show the reasons and values in readable form.
void PrintTo(const Report& r, std::ostream* os) {
    *os << "{" << static_cast<int>(r.reason) << ", \"" << r.value << "\"}";
}

TEST_F(ProxyTest, StatusHookHearsProxyConnectThenTargetConnect) {
    StartProxy({{kOfferNoAuth, kChooseNoAuth}, {kRequest, kReplyOk}});
    std::vector<Report> reports;
    sock_.StatusHook = [&reports](TBlockSocket&, StatusReason r, const std::string& v) {
        reports.push_back({r, v});
    };
    sock_.ConnectTo("10.1.2.3", "25");
    // Cleared before Finish, whose drop may report as well; those entries would break the exact
    // list below.
    sock_.StatusHook = nullptr;
    // The first three reports name the proxy, and only the last one names the target. The sizes
    // are those of the messages: 3 for the offer, 2 for the choice, 10 for the request, and 4 + 6
    // for the parts of the ten-byte reply.
    const std::string proxy = "127.0.0.1:" + proxy_->portText();
    // The reply is read as its parts: VER REP RSV ATYP, then the address and port.
    EXPECT_THAT(reports, ::testing::ElementsAre(Report{StatusReason::ResolveStart, proxy},
                                                Report{StatusReason::ResolveDone, proxy},
                                                Report{StatusReason::ConnectDone, proxy},
                                                Report{StatusReason::BytesSent, "3"},
                                                Report{StatusReason::DataWaiting, ""},
                                                Report{StatusReason::BytesReceived, "2"},
                                                Report{StatusReason::BytesSent, "10"},
                                                Report{StatusReason::DataWaiting, ""},
                                                Report{StatusReason::BytesReceived, "4"},
                                                Report{StatusReason::DataWaiting, ""},
                                                Report{StatusReason::BytesReceived, "6"},
                                                Report{StatusReason::ConnectDone, "10.1.2.3:25"}));
    Finish();
}

TEST_F(ProxyTest, FailedExchangeStillReportsTargetConnectDone) {
    StartProxy({{kOfferNoAuth, Bytes({0x05, 0xFF})}});
    std::vector<std::string> done;
    sock_.StatusHook = [&done](TBlockSocket&, StatusReason r, const std::string& v) {
        if (r == StatusReason::ConnectDone) done.push_back(v);
    };
    sock_.ConnectTo("mailhost", "smtp");
    sock_.StatusHook = nullptr;
    EXPECT_EQ(sock_.LastErrorCode, 11003);
    // The second ConnectDone comes although the proxy turned the client away, so a hook cannot
    // take it for success; LastErrorCode has the outcome. It carries host and port as the caller
    // gave them, with smtp not turned into a number.
    EXPECT_THAT(done, ::testing::ElementsAre("127.0.0.1:" + proxy_->portText(), "mailhost:smtp"));
    Finish();
}

TEST_F(ProxyTest, RaiseOnErrorRaisesAtTheEndWithoutTheSecondConnectDone) {
    StartProxy({{kOfferUserPass, kChooseUserPass},
                {Bytes({0x01, 5}) + "alice" + Bytes({9}) + "hunter2!!", Bytes({0x01, 0x01})}});
    sock_.ProxyUser = "alice";
    sock_.ProxyPassword = "hunter2!!";
    // The refusal in the script now has to leave ConnectTo as an exception, once the exchange is
    // over.
    sock_.RaiseOnError = true;
    std::vector<Report> reports;
    sock_.StatusHook = [&reports](TBlockSocket&, StatusReason r, const std::string& v) {
        reports.push_back({r, v});
    };
    try {
        sock_.ConnectTo("10.1.2.3", "25");
        ADD_FAILURE() << "no exception";
    } catch (const EQuorvelError& e) {
        EXPECT_STREQ(e.what(), "TCP/IP Socket error 11003: Non recoverable error");
        EXPECT_EQ(e.SocketErrorCode, 11003);
        EXPECT_EQ(e.SocketErrorText, "Non recoverable error");
    }
    sock_.StatusHook = nullptr;
    // Switched off again so that the calls still to come, such as the drop in Finish, do not raise
    // outside the try block.
    sock_.RaiseOnError = false;
    EXPECT_FALSE(sock_.ViaProxy);
    // The endpoint fields are stored before the raise.
    EXPECT_EQ(sock_.ProxyRemoteHost, "10.1.2.3");
    int connectDone = 0;
    for (const Report& r : reports) {
        if (r.reason == StatusReason::ConnectDone) ++connectDone;
        // A hook may pass on what it hears, so no report may contain the password. Searching for
        // its first part also catches a piece of it.
        EXPECT_EQ(r.value.find("hunter2"), std::string::npos);
    }
    // Only the connection to the proxy was reported. The exception leaves before the target's
    // report, which does come in the test above, where nothing is raised.
    EXPECT_EQ(connectDone, 1);
    Finish();
}

TEST_F(ProxyTest, RaiseOnErrorRaisesTheConnectErrorAtOnce) {
    // Opened only to get a port number from the system and closed before use, so that nothing
    // listens there and the connect is refused with 10061.
    LoopbackListener closed;
    const std::string port = closed.portText();
    closed.Close();
    sock_.ProxyHost = "127.0.0.1";
    sock_.ProxyPort = port;
    sock_.RaiseOnError = true;
    try {
        sock_.ConnectTo("10.1.2.3", "25");
        ADD_FAILURE() << "no exception";
    } catch (const EQuorvelError& e) {
        EXPECT_EQ(e.SocketErrorCode, 10061);
    }
    sock_.RaiseOnError = false;
    // Nothing of the exchange ran.
    EXPECT_EQ(sock_.ProxyRemoteHost, "");
}

// --- endpoints ---

TEST_F(ProxyTest, EndpointsComeFromTheProxyFieldsWhileViaProxy) {
    StartProxy({{kOfferNoAuth, kChooseNoAuth},
                {Bytes({0x05, 0x01, 0x00, 0x03, 0x08}) + "mailhost" + Bytes({0x00, 0x19}),
                 kReplyOk}});
    sock_.ConnectTo("mailhost", "smtp");
    ASSERT_EQ(sock_.LastErrorCode, 0);
    EXPECT_EQ(sock_.RemoteIP(), "mailhost");
    // The request carried 00 19 for smtp, but the endpoint field keeps the text as it was given,
    // and a text that is no number reads as port 0. RemoteIP in the same way returns the name, as
    // the client never learnt an address.
    EXPECT_EQ(sock_.RemotePort(), 0);  // a service name is not a number
    EXPECT_EQ(sock_.LocalIP(), "192.168.0.1");
    EXPECT_EQ(sock_.LocalPort(), 1080);
    Finish();

    // A direct connection afterwards leaves ViaProxy and the proxy fields as they were, so
    // the endpoints still come from them.
    LoopbackListener direct;
    // An empty ProxyHost selects the direct way. A new socket has to be opened first, because
    // Finish dropped the one that went through the proxy.
    sock_.ProxyHost = "";
    sock_.OpenSocket();
    sock_.ConnectTo("127.0.0.1", direct.portText());
    ASSERT_EQ(sock_.LastErrorCode, 0);
    EXPECT_TRUE(sock_.ViaProxy);
    EXPECT_EQ(sock_.RemoteIP(), "mailhost");
    EXPECT_EQ(sock_.RemotePort(), 0);
    EXPECT_EQ(sock_.LocalIP(), "192.168.0.1");
    EXPECT_EQ(sock_.LocalPort(), 1080);
}

TEST_F(ProxyTest, DirectConnectionWritesNoProxyField) {
    LoopbackListener direct;
    // The fields get values that a direct connection would not produce, so a write to one of them
    // shows. ViaProxy stays false, and so the endpoints checked at the end come from the socket
    // and not from the preset texts.
    sock_.ProxyReplyCode = 42;
    sock_.ProxyBoundHost = "bound";
    sock_.ProxyBoundPort = "1";
    sock_.ProxyLocalHost = "local";
    sock_.ProxyLocalPort = "2";
    sock_.ProxyRemoteHost = "remote";
    sock_.ProxyRemotePort = "3";
    sock_.ConnectTo("127.0.0.1", direct.portText());
    ASSERT_EQ(sock_.LastErrorCode, 0);
    EXPECT_FALSE(sock_.ViaProxy);
    EXPECT_EQ(sock_.ProxyReplyCode, 42);
    EXPECT_EQ(sock_.ProxyBoundHost, "bound");
    EXPECT_EQ(sock_.ProxyBoundPort, "1");
    EXPECT_EQ(sock_.ProxyLocalHost, "local");
    EXPECT_EQ(sock_.ProxyLocalPort, "2");
    EXPECT_EQ(sock_.ProxyRemoteHost, "remote");
    EXPECT_EQ(sock_.ProxyRemotePort, "3");
    EXPECT_EQ(sock_.RemoteIP(), "127.0.0.1");
    EXPECT_EQ(sock_.RemotePort(), direct.port());
    EXPECT_EQ(sock_.LocalIP(), "127.0.0.1");
    EXPECT_NE(sock_.LocalPort(), 0);
}

// --- byte helpers ---

struct DottedQuadCase {
    const char* text;
    bool isDottedQuad;
    std::string bytes;
};

TEST(SocksBytes, IsDottedQuadAndDottedQuadToBytes) {
    const DottedQuadCase cases[] = {
        {"1.2.3.4", true, Bytes({1, 2, 3, 4})},
        {"10.1.2.3", true, Bytes({10, 1, 2, 3})},
        {"1.2.3", false, Bytes({1, 2, 3, 0})},
        {"1.2.3.4.5", false, Bytes({1, 2, 3, 0})},  // "4.5" is no number
        {"1.2.3.x", false, Bytes({1, 2, 3, 0})},
        {"...", true, Bytes({0, 0, 0, 0})},
        {"", false, Bytes({0, 0, 0, 0})},
        {"1.2.3.400", true, Bytes({0x01, 0x02, 0x03, 0x90})},  // 400 modulo 256
        {"256.257.65535.65536", true, Bytes({0x00, 0x01, 0xFF, 0x00})},
        {"4294967296.1.2.3", true, Bytes({0, 1, 2, 3})},  // does not fit in 32 bits
        {" 1.2.3.4", false, Bytes({0, 2, 3, 4})},
    };
    for (const DottedQuadCase& c : cases) {
        EXPECT_EQ(IsDottedQuad(c.text), c.isDottedQuad) << '"' << c.text << '"';
        EXPECT_EQ(Hex(DottedQuadToBytes(c.text)), Hex(c.bytes)) << '"' << c.text << '"';
    }
}

TEST(SocksBytes, BytesToWord16) {
    // A word needs two bytes from the position on; with only one left the result is 0 and not half
    // a value. Positions before 1 give 0 as well. From position 3 the bytes 04 38 make 4 * 256 +
    // 56 = 1080. A real value of 0 looks the same as a missing one, so a caller that cares must
    // check the length itself.
    const struct {
        std::string text;
        std::int32_t position;  // from 1
        std::uint16_t value;
    } cases[] = {
        {Bytes({0x12, 0x34}), 1, 0x1234},
        {Bytes({0x12, 0x34}), 2, 0},  // only one byte there
        {Bytes({0x12}), 1, 0},
        {"", 1, 0},
        {Bytes({0xFF, 0xFE}), 1, 0xFFFE},  // bytes above 0x7F are not negative
        {Bytes({0x00, 0x00, 0x04, 0x38, 0x99}), 3, 1080},
        {Bytes({0x12, 0x34}), 0, 0},
        {Bytes({0x12, 0x34}), -1, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BytesToWord16(c.text, c.position), c.value)
            << Hex(c.text) << " at " << c.position;
}

TEST(SocksBytes, Word16ToBytesIsHighByteFirst) {
    const struct {
        std::uint16_t value;
        std::string bytes;
    } cases[] = {
        {0, Bytes({0x00, 0x00})},
        {25, Bytes({0x00, 0x19})},
        {1080, Bytes({0x04, 0x38})},
        {0xFFFE, Bytes({0xFF, 0xFE})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Hex(Word16ToBytes(c.value)), Hex(c.bytes)) << c.value;
        // Reads back the bytes written out in the table and not those just produced, so a mistake
        // made alike in both directions cannot cancel itself out.
        EXPECT_EQ(BytesToWord16(c.bytes, 1), c.value);
    }
}

}  // namespace
}  // namespace ravenpost
