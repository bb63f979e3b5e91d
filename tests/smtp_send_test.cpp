/*
 * Drives an SMTP client against scripted peers on the local machine and checks both ends of the
 * talk: the client's reply fields, socket error and failed step, and the lines the peer received.
 * The tests go from reading single replies, through the greeting, hello and capabilities, to
 * message data and the one-call send. A typical test builds a peer, points a client at it, starts
 * a session, runs the step in question, ends or drops the connection and then compares the
 * transcript. The host name test also swaps entries of the global socketApi and counts calls in
 * namespace-level counters, which it resets itself.
 */
#include "smtp/smtp_send.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/peer.h"
#include "tests/support/smtp_peer.h"
#include "tests/support/socket_seam.h"
#include "util/text.h"

namespace ravenpost {
namespace {

using namespace std::string_literals;
using Lines = std::vector<std::string>;

constexpr char kHeloName[] = "client.test";

using test::SmtpPeer;
using Replies = SmtpPeer::Replies;

// Relies on SplitHostPort, which has its own test at the end, so a fault there also shows up as
// failed connections in the session tests.
std::string PortOf(SmtpPeer& peer) { return SplitHostPort(peer.HostAndPort()).Port; }

// Aims the session at a peer on this machine, with a hello name fixed so transcripts are exact.
void Aim(TSMTPSend& smtp, const std::string& port) {
    smtp.TargetHost = "127.0.0.1";
    smtp.TargetPort = port;
    smtp.HeloName = kHeloName;
    smtp.Timeout = 5000;  // a fault ends the test, not the default five minutes
}

// A peer that sends fixed bytes, then waits until the client closes (or closes first itself).
test::ScriptedPeer RawPeer(std::string bytes, bool closeAfter = false) {
    // The lambda owns the bytes it sends, so the returned peer does not depend on the argument's
    // lifetime.
    return test::ScriptedPeer([bytes = std::move(bytes), closeAfter](test::PeerConnection& c) {
        c.Send(bytes);
        // Closing just the sending side lets the client read the bytes first and then meet the end
        // of the stream, while the peer can still wait for the client's own close.
        if (closeAfter) c.ShutdownWrite();
        c.ReadToClose();
    });
}

std::string Repeat(const std::string& line, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += line;
    return out;
}

// ---------------------------------------------------------------------------------------------
// Replies

struct ReplyCase {
    const char* name;
    std::string sent;
    bool closeAfter;
    // Lines as stored, without CR LF. A read that fails by close, time-out or an overlong line
    // leaves an empty string as the last entry.
    Lines lines;
    // Taken from the first line; 0 if that line does not start with a number of three digits, and
    // also 0 if the reply passed a limit.
    std::int32_t code;
    // The last stored line with its code still in front, so it is empty after a failed read that
    // stored an empty line.
    std::string text;
    // 0 for a complete reply, 10054 if the peer closed before the reply ended, 10055 if the reply
    // passed a limit.
    std::int32_t socketError;
    // Class, subject and detail of the enhanced status code, in that order; zeros if the first
    // line has none or the reply was refused.
    std::int32_t status[3];
};

// 71680 characters, past the line limit: the longest accepted line in the table has 4 + 65531 =
// 65535. It must stay above kReplyCases, which copies it while being initialised in order of
// definition.
const std::string kLongLine(70 * 1024, 'x');

const std::vector<ReplyCase> kReplyCases = {
    {"multi-line", "250-a\r\n250-b\r\n250 c\r\n", false, {"250-a", "250-b", "250 c"}, 250, "250 c",
     0, {0, 0, 0}},
    {"dash after the fourth place ends the reply", "250 up-to-date\r\n", false,
     {"250 up-to-date"}, 250, "250 up-to-date", 0, {0, 0, 0}},
    {"code and status from the first line", "550-5.1.1 first\r\n550 5.7.1 second\r\n", false,
     {"550-5.1.1 first", "550 5.7.1 second"}, 550, "550 5.7.1 second", 0, {5, 1, 1}},
    {"short first line", "25\r\n", false, {"25"}, 0, "25", 0, {0, 0, 0}},
    {"non-numeric code", "2x0 hi\r\n", false, {"2x0 hi"}, 0, "2x0 hi", 0, {0, 0, 0}},
    {"words, no code", "hello there\r\n", false, {"hello there"}, 0, "hello there", 0, {0, 0, 0}},
    {"leading dash is no continuation", "-250 x\r\n", false, {"-250 x"}, 0, "-250 x", 0,
     {0, 0, 0}},
    {"peer closes after a continuation line", "250-a\r\n", true, {"250-a", ""}, 250, "", 10054,
     {0, 0, 0}},
    {"peer closes before any line", "", true, {""}, 0, "", 10054, {0, 0, 0}},
    {"line just under the limit", "250 " + std::string(65531, 'y') + "\r\n", false,
     {"250 " + std::string(65531, 'y')}, 250, "250 " + std::string(65531, 'y'), 0, {0, 0, 0}},
    {"first line over the limit", "250 " + kLongLine + "\r\n", false, {""}, 0, "", 10055,
     {0, 0, 0}},
    {"later line over the limit", "250-2.0.0 a\r\n250-" + kLongLine + "\r\n250 c\r\n", false,
     {"250-2.0.0 a", ""}, 0, "", 10055, {0, 0, 0}},
    {"1000 lines are a reply", Repeat("250-x\r\n", 999) + "250 end\r\n", false,
     [] {
         // Parentheses matter here: they ask for 999 copies of the text. With the closing line
         // that makes 1000, the largest count accepted.
         Lines l(999, "250-x");
         l.push_back("250 end");
         return l;
     }(),
     250, "250 end", 0, {0, 0, 0}},
    {"1001 lines are too many", Repeat("250-2.0.0 x\r\n", 1001) + "250 end\r\n", false,
     Lines(1000, "250-2.0.0 x"), 0, "250-2.0.0 x", 10055, {0, 0, 0}},
};

TEST(SmtpReply, ReadsRepliesAndBoundsThem) {
    for (const ReplyCase& c : kReplyCases) {
        SCOPED_TRACE(c.name);
        test::ScriptedPeer peer = RawPeer(c.sent, c.closeAfter);
        TSMTPSend smtp;
        Aim(smtp, peer.portText());
        // OpenConnection connects without reading a greeting, so the peer's bytes are still unread
        // and ReadReply gets them from the first one.
        ASSERT_TRUE(smtp.OpenConnection());
        EXPECT_EQ(smtp.ReadReply(), c.code);
        EXPECT_EQ(smtp.ReplyCode, c.code);
        EXPECT_EQ(smtp.ReplyLines, c.lines);
        EXPECT_EQ(smtp.ReplyText, c.text);
        EXPECT_EQ(smtp.Sock.LastErrorCode, c.socketError);
        EXPECT_EQ(smtp.StatusClass, c.status[0]);
        EXPECT_EQ(smtp.StatusSubject, c.status[1]);
        EXPECT_EQ(smtp.StatusDetail, c.status[2]);
        // Ends the peer's wait in ReadToClose. It is also called after replies whose refusal has
        // already closed the socket.
        smtp.Sock.DropSocket();
    }
}

// A whole reply is bounded at 1 MiB (its lines' CR LF counted), refused as a line over the
// limit is; one of exactly 1 MiB is a reply.
TEST(SmtpReply, AWholeReplyIsBoundedAtOneMebibyte) {
    const std::string body(65530, 'z');  // "250-" and CR LF make 64 KiB
    struct Case {
        const char* name;
        int lines;          // of 64 KiB each, the last one ending the reply
        std::string extra;  // added to the last line
        std::size_t read;   // lines read
        std::int32_t code, socketError;
    };
    // Just the total can fail here: the longest line has 4 + 65530 + 1 = 65535 characters, which
    // the line limit allows, and 40 lines are far below 1000. The total is checked after a line is
    // stored. With one byte too many, all 16 lines are therefore kept though the code is 0, and of
    // 40 lines the 17th is the one that passes 1 MiB, so reading stops with 17 stored.
    const std::vector<Case> cases = {
        {"exactly 1 MiB", 16, "", 16, 250, 0},
        {"a byte more", 16, "z", 16, 0, 10055},
        {"more lines", 40, "", 17, 0, 10055},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string sent;
        // Starts at 1 because the last line is added separately, with a blank after the code to
        // end the reply.
        for (int i = 1; i < c.lines; ++i) sent += "250-" + body + "\r\n";
        sent += "250 " + body + c.extra + "\r\n";
        test::ScriptedPeer peer = RawPeer(sent);
        TSMTPSend smtp;
        Aim(smtp, peer.portText());
        ASSERT_TRUE(smtp.OpenConnection());
        EXPECT_EQ(smtp.ReadReply(), c.code);
        EXPECT_EQ(smtp.ReplyLines.size(), c.read);
        EXPECT_EQ(smtp.Sock.LastErrorCode, c.socketError);
        // A refused reply closes the socket, and an accepted one leaves it open for the next
        // command.
        EXPECT_EQ(smtp.Sock.Handle == INVALID_SOCKET, c.socketError != 0);
        smtp.Sock.DropSocket();
    }
}

// The peer sends a continuation line and then stays silent with the connection open. The second
// read gives up after the time-out, which has the same effect on the fields as a close in
// mid-reply: the code stays and an empty line is added. The error number, 10060, is what tells the
// two apart.
TEST(SmtpReply, TimeOutAfterContinuationLineKeepsTheCode) {
    test::ScriptedPeer peer = RawPeer("250-a\r\n");
    TSMTPSend smtp;
    Aim(smtp, peer.portText());
    // Must follow Aim, which sets 5000.
    smtp.Timeout = 200;
    ASSERT_TRUE(smtp.OpenConnection());
    EXPECT_EQ(smtp.ReadReply(), 250);
    EXPECT_EQ(smtp.ReplyLines, (Lines{"250-a", ""}));
    EXPECT_EQ(smtp.ReplyText, "");
    EXPECT_EQ(smtp.Sock.LastErrorCode, 10060);
}

TEST(SmtpReply, ParsesEnhancedStatusCodes) {
    struct Case {
        std::string line;
        std::int32_t cls, subject, detail;
    };
    // Errors come in two grades. A class that is not a single digit from 1 up, or a subject or
    // detail of more than three characters, clears all three numbers. A short part that is not
    // plain digits just becomes 0 itself: "4.-4.1" gives 4, 0, 1.
    const std::vector<Case> cases = {
        {"250 2.1.0 Sender ok", 2, 1, 0},
        {"550 5.7.1", 5, 7, 1},
        {"250 OK", 0, 0, 0},
        {"250 0.1.0 x", 0, 0, 0},     // class 0 is no class
        {"250 2.1000.0 x", 0, 0, 0},  // subject longer than three digits
        {"250 2.x.0 y", 2, 0, 0},     // a subject that is no number reads as 0
        {"250 5", 5, 5, 5},           // no "." at all: before and after are the whole text
        {"452 4.3.1 full", 4, 3, 1},
        {"250 2.1.5. x", 2, 1, 0},    // the detail runs to the blank: "5." is no number
        {"250 2.1.1234 x", 0, 0, 0},  // detail longer than three digits
        {"421 4.-4.1 x", 4, 0, 1},    // a signed subject is no number either
        {"250 2.+1.-0 x", 2, 0, 0},
        {"250 25.1.0 x", 0, 0, 0},    // class of two digits
        {"250", 0, 0, 0},
        {"", 0, 0, 0},
    };
    TSMTPSend smtp;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // 9 is not expected in any case, so a field that ParseStatusCode forgot to write would
        // show, as would a value left over from the previous case, since one client serves them
        // all.
        smtp.StatusClass = smtp.StatusSubject = smtp.StatusDetail = 9;
        smtp.ParseStatusCode(c.line);
        EXPECT_EQ(smtp.StatusClass, c.cls);
        EXPECT_EQ(smtp.StatusSubject, c.subject);
        EXPECT_EQ(smtp.StatusDetail, c.detail);
    }
}

TEST(SmtpText, TextBeforeAndAfter) {
    struct Case {
        std::string value, delimiter, before, after;
    };
    // The s suffix on the value with NULs is needed: it starts with a NUL, so as a plain literal
    // it would convert to an empty string.
    const std::vector<Case> cases = {
        {" ab . cd ", ".", "ab", "cd"},
        {" ab ", ".", "ab", "ab"},  // no delimiter: the whole value, trimmed
        {"a.b.c", ".", "a", "b.c"},  // the first occurrence counts
        {"x -- y", "--", "x", "y"},  // after the delimiter's last character
        {"\0\t a.b \x1f\0"s, ".", "a", "b"},  // codes 0 to 32 are trimmed
        {"a\x7f.b", ".", "a\x7f", "b"},       // 127 is not
        {".", ".", "", ""},
        {"", ".", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(TextBefore(c.value, c.delimiter), c.before);
        EXPECT_EQ(TextAfter(c.value, c.delimiter), c.after);
    }
}

// ---------------------------------------------------------------------------------------------
// Starting a session

TEST(SmtpSession, GreetingOtherThan220StopsBeforeHello) {
    struct Case {
        std::string greeting;
        bool started;
    };
    // 221 shows that the exact code counts, not its first digit, and the last case that a greeting
    // may span several lines.
    const std::vector<Case> cases = {
        {"554 5.3.2 busy\r\n", false},
        {"221 bye\r\n", false},
        {"", false},  // the peer never greets: the read times out
        {"220-mx.test\r\n220 ready\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.greeting);
        SmtpPeer peer({}, c.greeting);
        TSMTPSend smtp;
        Aim(smtp, PortOf(peer));
        if (c.greeting.empty()) smtp.Timeout = 300;  // the wait that is to end without a reply
        EXPECT_EQ(smtp.StartSession(), c.started);
        EXPECT_EQ(smtp.FailedStep, c.started ? "" : "greeting");
        smtp.Sock.DropSocket();
        // Read after the client has dropped its connection and can send nothing more. An empty
        // transcript proves that a refused greeting was not followed by a hello.
        EXPECT_EQ(peer.Transcript(), c.started ? Lines{"EHLO client.test"} : Lines{});
    }
}

TEST(SmtpSession, HelloCodesAndFallback) {
    struct Case {
        std::string ehlo, helo;
        bool started, extended;
        Lines sent;
    };
    const Lines ehloOnly = {"EHLO client.test"};
    const Lines both = {"EHLO client.test", "HELO client.test"};
    // Codes 250 to 259 accept either hello. Any other answer to EHLO leads to one try with HELO:
    // 260 falls through, HELO gets 250, and the session starts but is not extended. If HELO is
    // refused too, the start fails at step "hello".
    const std::vector<Case> cases = {
        {"250 mx\r\n", "", true, true, ehloOnly},
        {"251 mx\r\n", "", true, true, ehloOnly},
        {"259 mx\r\n", "", true, true, ehloOnly},
        {"260 mx\r\n", "250 mx\r\n", true, false, both},
        {"249 mx\r\n", "259 mx\r\n", true, false, both},
        {"500 5.5.1 no\r\n", "251 mx\r\n", true, false, both},
        {"500 5.5.1 no\r\n", "260 mx\r\n", false, false, both},
        {"502 5.5.1 no\r\n", "502 5.5.1 no\r\n", false, false, both},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ehlo + " / " + c.helo);
        SmtpPeer peer(Replies{{"EHLO", c.ehlo}, {"HELO", c.helo}});
        TSMTPSend smtp;
        Aim(smtp, PortOf(peer));
        EXPECT_EQ(smtp.StartSession(), c.started);
        EXPECT_EQ(smtp.Extended, c.extended);
        EXPECT_EQ(smtp.FailedStep, c.started ? "" : "hello");
        smtp.Sock.DropSocket();
        EXPECT_EQ(peer.Transcript(), c.sent);
    }
}

// Gives the name expected in the hello of a client that was given none, by asking a bare socket in
// the same way.
std::string LocalHello() {
    TTCPBlockSocket sock;
    return sock.LocalHostName();
}

// Only LocalHostName asks for the machine's name, so these calls count its lookups.
int hostNameCalls = 0;
// Calls DefaultSocketApi rather than socketApi, because socketApi.gethostname is this very
// function while the swap is in place and the call would recurse without end.
int CountingHostName(char* name, int length) {
    ++hostNameCalls;
    return DefaultSocketApi().gethostname(name, length);
}

int socketCalls = 0;
// Forwards to the default table for the same reason as CountingHostName.
SOCKET CountingSocket(int family, int type, int protocol) {
    ++socketCalls;
    return DefaultSocketApi().socket(family, type, protocol);
}

// The default constructor opens a socket and looks the name up at once; the one that takes
// a name leaves both to StartSession, which needs a socket of its own anyway.
TEST(SmtpSession, HelloNameTakenAtCreationGivenOrLookedUpOnceConnected) {
    struct Case {
        const char* name;
        std::optional<std::string> given;  // the constructor's name; none: the default one
        std::string setBeforeStart;
        std::string atCreation;
        int lookupsAtCreation, lookupsInStart, socketsAtCreation;
        std::string sent;
    };
    const std::string local = LocalHello();
    // An absent name and an empty one are different cases: absent picks the default constructor,
    // while empty picks the one taking a name and leaves the lookup to StartSession, unless
    // HeloName is filled in before that.
    const std::vector<Case> cases = {
        {"default: looked up at creation", std::nullopt, "", local, 1, 0, 1, local},
        {"a name given: never looked up", "given.test", "", "given.test", 0, 0, 0, "given.test"},
        {"none given: looked up once connected", "", "", "", 0, 1, 0, local},
        {"none given, then set: the set name", "", "set.test", "", 0, 0, 0, "set.test"},
    };
    test::ApiSwap counting(socketApi.gethostname, CountingHostName);
    test::ApiSwap countingSockets(socketApi.socket, CountingSocket);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpPeer peer(Replies{});
        // Reset after the peer is built, so that calls made by its set-up are not charged to the
        // client, and before the constructor under test runs.
        hostNameCalls = 0;
        socketCalls = 0;
        // The optional lets one variable be built in place by either constructor.
        std::optional<TSMTPSend> smtp;
        if (c.given)
            smtp.emplace(*c.given);
        else
            smtp.emplace();
        EXPECT_EQ(smtp->HeloName, c.atCreation);
        EXPECT_EQ(hostNameCalls, c.lookupsAtCreation);
        EXPECT_EQ(socketCalls, c.socketsAtCreation);
        smtp->TargetHost = "127.0.0.1";
        smtp->TargetPort = PortOf(peer);
        smtp->Timeout = 5000;
        if (!c.setBeforeStart.empty()) smtp->HeloName = c.setBeforeStart;
        // Reset again so that lookups made by StartSession are counted apart from those made at
        // creation.
        hostNameCalls = 0;
        EXPECT_TRUE(smtp->StartSession());
        EXPECT_EQ(hostNameCalls, c.lookupsInStart);
        // A name looked up during the start is stored in HeloName, so it can be read there
        // afterwards.
        EXPECT_EQ(smtp->HeloName, c.sent);
        smtp->Sock.DropSocket();
        EXPECT_EQ(peer.Transcript(), Lines{"EHLO " + c.sent});
    }
}

TEST(SmtpSession, AfterHeloThereAreNoCapabilitiesAuthenticationOrSize) {
    SmtpPeer peer(Replies{{"EHLO", "500 5.5.1 no\r\n"}});
    TSMTPSend smtp;
    Aim(smtp, PortOf(peer));
    // Having credentials but no AUTH capability to use them with does not fail the start. A caller
    // that needs a login has to look at Authenticated.
    smtp.User = "user";
    smtp.Password = "secret";
    ASSERT_TRUE(smtp.StartSession());
    EXPECT_FALSE(smtp.Extended);
    EXPECT_TRUE(smtp.Capabilities.empty());
    EXPECT_FALSE(smtp.Authenticated);
    EXPECT_FALSE(smtp.SizeAdvertised);
    EXPECT_TRUE(smtp.SetSender("a@x", 120));
    smtp.EndSession();
    EXPECT_EQ(peer.Transcript(),
              (Lines{"EHLO client.test", "HELO client.test", "MAIL FROM:<a@x>", "QUIT"}));
}

TEST(SmtpSession, CapabilitiesAndSize) {
    struct Case {
        const char* name;
        std::string ehlo;
        Lines capabilities;
        bool sizeAdvertised;
        std::int32_t maxSize;
        std::int32_t size;
        std::string mailFrom;
    };
    // The first line of the EHLO reply names the server and is not a capability, even when it is
    // the whole reply. SIZE is declared in MAIL if the server advertised it and the size is above
    // 0; the limit need not be known. "SIZE -1270" therefore counts as advertised with a limit of
    // 0, and 120 is still declared.
    const std::vector<Case> cases = {
        {"size with a limit", "250-mail.host\r\n250-SIZE 500\r\n250 AUTH LOGIN PLAIN\r\n",
         {"SIZE 500", "AUTH LOGIN PLAIN"}, true, 500, 120, "MAIL FROM:<a@x> SIZE=120"},
        {"size alone", "250-mail.host\r\n250 SIZE\r\n", {"SIZE"}, true, 0, 120,
         "MAIL FROM:<a@x> SIZE=120"},
        {"size in lower case", "250-mail.host\r\n250-8BITMIME\r\n250 size 10485760\r\n",
         {"8BITMIME", "size 10485760"}, true, 10485760, 7, "MAIL FROM:<a@x> SIZE=7"},
        {"size 0 is not declared", "250-mail.host\r\n250 SIZE 500\r\n", {"SIZE 500"}, true, 500, 0,
         "MAIL FROM:<a@x>"},
        {"negative size", "250-mail.host\r\n250 SIZE -1270\r\n", {"SIZE -1270"}, true, 0, 120,
         "MAIL FROM:<a@x> SIZE=120"},
        {"no size", "250-mail.host\r\n250 PIPELINING\r\n", {"PIPELINING"}, false, 0, 120,
         "MAIL FROM:<a@x>"},
        {"name only", "250 mail.host\r\n", {}, false, 0, 120, "MAIL FROM:<a@x>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpPeer peer(Replies{{"EHLO", c.ehlo}});
        TSMTPSend smtp;
        Aim(smtp, PortOf(peer));
        ASSERT_TRUE(smtp.StartSession());
        EXPECT_TRUE(smtp.Extended);
        EXPECT_EQ(smtp.Capabilities, c.capabilities);
        EXPECT_EQ(smtp.SizeAdvertised, c.sizeAdvertised);
        EXPECT_EQ(smtp.MaxMessageSize, c.maxSize);
        EXPECT_TRUE(smtp.SetSender("a@x", c.size));
        smtp.EndSession();
        EXPECT_EQ(peer.Transcript(), (Lines{"EHLO client.test", c.mailFrom, "QUIT"}));
    }
}

// The capabilities are the EHLO reply's own lines, not a copy of them, and stay when later
// replies (or the caller) replace the reply fields.
TEST(SmtpSession, CapabilitiesShareTheEhloReplyAndOutliveIt) {
    SmtpPeer peer(Replies{{"EHLO", "250-mx.test\r\n250-SIZE 500\r\n250 8BITMIME\r\n"}});
    TSMTPSend smtp;
    Aim(smtp, PortOf(peer));
    ASSERT_TRUE(smtp.StartSession());
    ASSERT_EQ(smtp.ReplyLines.size(), 3u);
    EXPECT_EQ(smtp.ReplyLines, (Lines{"250-mx.test", "250-SIZE 500", "250 8BITMIME"}));
    ASSERT_EQ(smtp.Capabilities.size(), 2u);
    // Equal addresses show that the capability is a view into the reply line, starting 4
    // characters in, past "250-". The comparison has to come before the next command, whose reply
    // replaces ReplyLines.
    EXPECT_EQ(smtp.Capabilities[0].data(), smtp.ReplyLines[1].data() + 4);
    EXPECT_TRUE(smtp.SetSender("a@x", 0));
    EXPECT_EQ(smtp.ReplyLines, Lines{"250 2.1.0 ok"});
    // The views must survive this as well, so the client has to keep the EHLO text alive apart
    // from the public ReplyLines field.
    smtp.ReplyLines.clear();
    EXPECT_EQ(smtp.Capabilities, (Lines{"SIZE 500", "8BITMIME"}));
    EXPECT_EQ(smtp.FindCapability("8bitmime"), "8BITMIME");
    smtp.EndSession();
}

TEST(SmtpSession, NewSessionForgetsTheLastServersExtensions) {
    TSMTPSend smtp;
    {
        SmtpPeer first(Replies{{"EHLO", "250-first\r\n250 SIZE 500\r\n"}});
        Aim(smtp, PortOf(first));
        ASSERT_TRUE(smtp.StartSession());
        ASSERT_TRUE(smtp.SizeAdvertised);
        smtp.EndSession();
    }
    // This server refuses EHLO, so no new capability list arrives to overwrite the old one. The
    // first server's SIZE 500 is gone only if the start itself clears it.
    SmtpPeer second(Replies{{"EHLO", "500 no\r\n"}});
    smtp.TargetPort = PortOf(second);
    ASSERT_TRUE(smtp.StartSession());
    EXPECT_FALSE(smtp.Extended);
    EXPECT_TRUE(smtp.Capabilities.empty());
    EXPECT_FALSE(smtp.SizeAdvertised);
    EXPECT_EQ(smtp.MaxMessageSize, 0);
    smtp.EndSession();
    EXPECT_EQ(second.Transcript(), (Lines{"EHLO client.test", "HELO client.test", "QUIT"}));
}

TEST(SmtpSession, FindCapabilityIgnoresCaseAndKeepsTheLine) {
    TSMTPSend smtp;
    // A lookup matches the start of a line and returns the whole line in its own spelling, or an
    // empty string. The delimiter belongs in the search text: "auth " skips "AUTH=PLAIN" and finds
    // "Auth login" ahead of "auth cram-md5".
    smtp.Capabilities = {"SIZE 10", "Auth login", "AUTH=PLAIN", "auth cram-md5"};
    EXPECT_EQ(smtp.FindCapability("auth "), "Auth login");  // the first match
    EXPECT_EQ(smtp.FindCapability("AUTH="), "AUTH=PLAIN");
    EXPECT_EQ(smtp.FindCapability("size"), "SIZE 10");
    EXPECT_EQ(smtp.FindCapability("8BITMIME"), "");
    EXPECT_EQ(smtp.FindCapability("SIZE 100"), "");  // longer than the line
}

// ---------------------------------------------------------------------------------------------
// Values that would add commands

const std::vector<std::string> kInjections = {
    "b@y>\r\nRCPT TO:<x",
    "a\rb",
    "a\nb",
    "a\0b"s,
};

TEST(SmtpSession, RefusesCommandValuesWithLineEndsOrNul) {
    using Operation = bool (*)(TSMTPSend&, const std::string&);
    // The hello operations change HeloName after the session has started, so the start itself
    // still goes out with the good name.
    const std::vector<std::pair<const char*, Operation>> operations = {
        {"SetSender", [](TSMTPSend& s, const std::string& v) { return s.SetSender(v, 10); }},
        {"AddRecipient", [](TSMTPSend& s, const std::string& v) { return s.AddRecipient(v); }},
        {"SayEhlo",
         [](TSMTPSend& s, const std::string& v) {
             s.HeloName = v;
             return s.SayEhlo();
         }},
        {"SayHelo",
         [](TSMTPSend& s, const std::string& v) {
             s.HeloName = v;
             return s.SayHelo();
         }},
    };
    for (const auto& [name, operation] : operations) {
        for (const std::string& value : kInjections) {
            SCOPED_TRACE(std::string(name) + " with " + ::testing::PrintToString(value));
            SmtpPeer peer;
            TSMTPSend smtp;
            Aim(smtp, PortOf(peer));
            ASSERT_TRUE(smtp.StartSession());
            EXPECT_FALSE(operation(smtp, value));
            // A refused value is caught before anything is written. No new reply is read, and the
            // connection remains in step for the QUIT that follows.
            EXPECT_EQ(smtp.ReplyCode, 250);  // still the reply to EHLO
            smtp.EndSession();
            EXPECT_EQ(peer.Transcript(), (Lines{"EHLO client.test", "QUIT"}));
        }
    }
}

TEST(SmtpSession, HelloNameWithLineEndFailsTheStartAndSendsNothing) {
    SmtpPeer peer;
    TSMTPSend smtp;
    Aim(smtp, PortOf(peer));
    // Set after Aim, which would overwrite it. The greeting is still read; EHLO and the HELO
    // fallback both refuse the name, so the peer receives nothing.
    smtp.HeloName = "client.test\r\nMAIL FROM:<evil>";
    EXPECT_FALSE(smtp.StartSession());
    EXPECT_EQ(smtp.FailedStep, "hello");
    smtp.Sock.DropSocket();
    EXPECT_EQ(peer.Transcript(), Lines{});
}

// ---------------------------------------------------------------------------------------------
// Data

TEST(SmtpData, SplitsLineEndsAndStuffsDots) {
    struct Case {
        const char* name;
        Lines message;
        Lines onWire;
    };
    // Lines are split first and stuffed afterwards, so a "." that becomes a line of its own
    // through an embedded CR LF still goes out as "..". A break separates two lines, so n breaks
    // in an entry give n + 1 lines: "g\n" gives "g" and "", "\r" gives two empty lines, and "\n.x"
    // gives "" and "..x". An empty message sends no line before the final ".", unlike one empty
    // line.
    const std::vector<Case> cases = {
        {"dot-stuffing", {".", ".x", "a.b", "..", ". "}, {"..", "..x", "a.b", "...", ".. "}},
        {"empty message", {}, {}},
        {"one empty line", {""}, {""}},
        {"bare CR, bare LF, CR LF", {"a\rb", "c\nd", "e\r\nf"}, {"a", "b", "c", "d", "e", "f"}},
        {"early end of data smuggled in a line",
         {"x\r\n.\r\nMAIL FROM:<evil>"},
         {"x", "..", "MAIL FROM:<evil>"}},
        {"line ends at the edges", {"g\n", "\r", "\n.x"}, {"g", "", "", "", "", "..x"}},
        {"LF CR is two breaks", {"a\n\rb"}, {"a", "", "b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpPeer peer;
        TSMTPSend smtp;
        Aim(smtp, PortOf(peer));
        ASSERT_TRUE(smtp.StartSession());
        EXPECT_TRUE(smtp.TransmitData(c.message));
        EXPECT_EQ(smtp.ReplyText, "250 2.0.0 queued");
        smtp.EndSession();
        Lines expected = {"EHLO client.test", "DATA"};
        expected.insert(expected.end(), c.onWire.begin(), c.onWire.end());
        expected.insert(expected.end(), {".", "QUIT"});
        EXPECT_EQ(peer.Transcript(), expected);
    }
}

TEST(SmtpData, RefusedDataSendsNoLines) {
    SmtpPeer peer(Replies{{"DATA", "503 5.5.1 no recipients\r\n"}});
    TSMTPSend smtp;
    Aim(smtp, PortOf(peer));
    ASSERT_TRUE(smtp.StartSession());
    // After a refusal the server is still reading commands, so message lines sent now would be
    // taken as such. The session stays usable, and QUIT still goes out.
    EXPECT_FALSE(smtp.TransmitData({"never sent"}));
    EXPECT_EQ(smtp.FailedStep, "data");
    smtp.EndSession();
    EXPECT_EQ(peer.Transcript(), (Lines{"EHLO client.test", "DATA", "QUIT"}));
}

// Many lines go out in few writes of at most 64 KiB, the end of data with the last of them,
// and the bytes stay those of one line at a time.
TEST(SmtpData, GathersLinesIntoLargeWrites) {
    Lines message;
    std::string expected;
    for (int i = 0; i < 3000; ++i) {
        // Appended, not added: g++ 12 at -O3 raises a false -Wrestrict on "text" + temporary.
        std::string line = i % 100 == 0 ? "." : "";
        line += std::to_string(i);
        line += std::string(72, 'm');
        message.push_back(line);
        // Every hundredth line starts with a dot, which puts stuffed lines into the middle of
        // large writes. The prefix added before the number keeps line non-empty, so front() is
        // valid.
        expected += (line.front() == '.' ? "." : "") + line + "\r\n";
    }
    const std::string longLine(100 * 1024, 'L');  // longer than one write
    message.push_back(longLine);
    expected += longLine + "\r\n";

    for (const Lines& sent : {Lines{"hello"}, message}) {
        // Tells the two messages apart by their number of lines; the large one has 3001.
        const std::string wire = sent.size() == 1 ? "hello\r\n" : expected;
        SCOPED_TRACE(wire.size());
        SmtpPeer peer;
        TSMTPSend smtp;
        Aim(smtp, PortOf(peer));
        ASSERT_TRUE(smtp.StartSession());
        std::vector<std::int64_t> writes;
        // Installed after StartSession so that EHLO is not counted. The hook reports the size of
        // each write as decimal text.
        smtp.Sock.StatusHook = [&writes](TBlockSocket&, StatusReason reason, const std::string& v) {
            if (reason == StatusReason::BytesSent) writes.push_back(std::stoll(v));
        };
        EXPECT_TRUE(smtp.TransmitData(sent));
        // Removed before QUIT would be counted, and before writes goes out of scope, since the
        // lambda holds a reference to it and writes is destroyed before smtp.
        smtp.Sock.StatusHook = nullptr;
        smtp.EndSession();

        ASSERT_GE(writes.size(), 2u);
        EXPECT_EQ(writes.front(), 6);  // "DATA" CR LF
        const std::vector<std::int64_t> data(writes.begin() + 1, writes.end());
        std::int64_t total = 0;
        for (std::int64_t w : data) {
            EXPECT_GT(w, 0);
            EXPECT_LE(w, 64 * 1024);
            total += w;
        }
        // wire already includes the stuffed dots; the 3 are the final "." with CR LF.
        EXPECT_EQ(total, static_cast<std::int64_t>(wire.size() + 3));
        EXPECT_GT(data.back(), 3);  // the "." left with the last lines
        // Bounds the number of writes near the least possible. The large message has 335352 bytes,
        // and 335352 / 65536 is 5, so up to 7 writes pass where 6 are the minimum; "hello" may
        // take 2.
        EXPECT_LE(data.size(), wire.size() / (64 * 1024) + 2);

        std::string received;
        const Lines& transcript = peer.Transcript();
        ASSERT_GE(transcript.size(), 4u);
        ASSERT_EQ(transcript[1], "DATA");
        // Skips EHLO and DATA at the front and "." and QUIT at the end, then puts back the CR LF
        // that the transcript leaves out.
        for (std::size_t i = 2; i + 2 < transcript.size(); ++i) received += transcript[i] + "\r\n";
        // Compared as a bool so that a mismatch prints the short note and not two texts of some
        // 327 KiB.
        EXPECT_TRUE(received == wire) << "data bytes differ";
        EXPECT_EQ(transcript[transcript.size() - 2], ".");
    }
}

// ---------------------------------------------------------------------------------------------
// The one-call transaction

TEST(SmtpSendMailRaw, ReportsWhereTheTransactionStopped) {
    // SendMailRaw takes no hello name, so the transcripts carry this machine's own.
    const std::string ehlo = "EHLO " + LocalHello();
    struct Case {
        const char* name;
        // Answers that replace the peer's defaults, keyed by command; "." stands for the answer to
        // the end of the data.
        Replies replies;
        std::string greeting;
        bool sent;
        std::string step;
        std::int32_t socketError, replyCode;
        std::string replyText;
        Lines transcript;
    };
    const std::string ok = "220 mx.test\r\n";
    // QUIT is sent if the session had started and its socket is still open, so a refused greeting
    // or hello goes without it, as does a reply over a limit. The report holds the reply that
    // stopped the transaction, not the one to QUIT. A recipient must be answered with 250: even
    // 251 stops the send.
    const std::vector<Case> cases = {
        {"accepted", {}, ok, true, "", 0, 250, "250 2.0.0 queued",
         {ehlo, "MAIL FROM:<a@x>", "RCPT TO:<b@y>", "DATA", "hello", ".", "QUIT"}},
        {"greeting refused: no QUIT", {}, "554 5.3.2 busy\r\n", false, "greeting", 0, 554,
         "554 5.3.2 busy", {}},
        {"hello refused: no QUIT", {{"EHLO", "500 no\r\n"}, {"HELO", "501 5.5.4 no\r\n"}}, ok,
         false, "hello", 0, 501, "501 5.5.4 no", {ehlo, "HELO " + LocalHello()}},
        {"sender refused", {{"MAIL", "550 5.1.0 unknown sender\r\n"}}, ok, false, "sender", 0,
         550, "550 5.1.0 unknown sender", {ehlo, "MAIL FROM:<a@x>", "QUIT"}},
        {"recipient answered 251", {{"RCPT", "251 2.1.5 will forward\r\n"}}, ok, false,
         "recipient", 0, 251, "251 2.1.5 will forward",
         {ehlo, "MAIL FROM:<a@x>", "RCPT TO:<b@y>", "QUIT"}},
        {"data refused", {{"DATA", "451 4.3.0 later\r\n"}}, ok, false, "data", 0, 451,
         "451 4.3.0 later", {ehlo, "MAIL FROM:<a@x>", "RCPT TO:<b@y>", "DATA", "QUIT"}},
        {"message refused", {{".", "554 5.6.0 spam\r\n"}}, ok, false, "message", 0, 554,
         "554 5.6.0 spam",
         {ehlo, "MAIL FROM:<a@x>", "RCPT TO:<b@y>", "DATA", "hello", ".", "QUIT"}},
        {"greeting line over the limit", {}, "220 " + kLongLine + "\r\n", false, "greeting",
         10055, 0, "", {}},
        // The rest of that reply would be read as the next answers: the session ends there.
        {"sender reply of too many lines", {{"MAIL", Repeat("250-x\r\n", 1001) + "250 ok\r\n"}},
         ok, false, "sender", 10055, 0, "250-x", {ehlo, "MAIL FROM:<a@x>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpPeer peer(c.replies, c.greeting);
        TSendReport report;
        // Shows that a successful send also writes the report, clearing the step.
        report.Step = "stale";
        EXPECT_EQ(SendMailRaw("a@x", "b@y", peer.HostAndPort(), {"hello"}, "", "", &report),
                  c.sent);
        EXPECT_EQ(report.Step, c.step);
        EXPECT_EQ(report.SocketError, c.socketError);
        EXPECT_EQ(report.ReplyCode, c.replyCode);
        EXPECT_EQ(report.ReplyText, c.replyText);
        EXPECT_EQ(peer.Transcript(), c.transcript);
    }
}

TEST(SmtpSendMailRaw, RefusedValuesReportNoReply) {
    const std::string ehlo = "EHLO " + LocalHello();
    struct Case {
        std::string from, to, step;
        Lines transcript;
    };
    // Both addresses are checked before MAIL is sent, so a bad recipient gives the same transcript
    // as a bad sender and differs in the reported step alone.
    const std::vector<Case> cases = {
        {"a@x>\r\nRCPT TO:<evil", "b@y", "sender", {ehlo, "QUIT"}},
        {"a@x", "b@y\nDATA", "recipient", {ehlo, "QUIT"}},  // checked before MAIL goes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        SmtpPeer peer;
        TSendReport report;
        EXPECT_FALSE(SendMailRaw(c.from, c.to, peer.HostAndPort(), {"hello"}, "", "", &report));
        EXPECT_EQ(report.Step, c.step);
        EXPECT_EQ(report.SocketError, 0);
        // The last reply actually read was the 250 to EHLO. It is left out of the report, since no
        // server reply caused the failure.
        EXPECT_EQ(report.ReplyCode, 0);
        EXPECT_EQ(report.ReplyText, "");
        EXPECT_EQ(peer.Transcript(), c.transcript);
    }
}

TEST(SmtpSendMailRaw, ConnectFailureReportsTheSocketError) {
    std::string port;
    {
        test::LoopbackListener listener;  // a port the system gave out, closed again
        port = listener.portText();
    }
    TSendReport report;
    EXPECT_FALSE(SendMailRaw("a@x", "b@y", "127.0.0.1:" + port, {"hello"}, "", "", &report));
    EXPECT_EQ(report.Step, "connect");
    // The refused connection, unlike a refused value, is reported through the socket error, with
    // the reply fields left empty.
    EXPECT_EQ(report.SocketError, 10061);
    EXPECT_EQ(report.ReplyCode, 0);
    EXPECT_EQ(report.ReplyText, "");
}

TEST(SmtpSendMailRaw, DeclaresTheSizeOfWhatIsSent) {
    SmtpPeer peer(Replies{{"EHLO", "250-mx.test\r\n250 SIZE 1000\r\n"}});
    // 3+2, 2+2 (counted before stuffing), 1+2 and 1+2 (split at CR LF), 0+2, then 1+2 and
    // 0+2 (a trailing LF is a break of its own).
    const Lines message = {"abc", ".x", "a\r\nb", "", "c\n"};
    EXPECT_TRUE(SendMailRaw("a@x", "b@y", peer.HostAndPort(), message, "", ""));
    const Lines& transcript = peer.Transcript();
    ASSERT_GE(transcript.size(), 2u);
    EXPECT_EQ(transcript[1], "MAIL FROM:<a@x> SIZE=22");
    // Cuts off the EHLO, MAIL, RCPT and DATA lines in front and "." and QUIT behind, leaving the
    // message as it was received.
    const Lines data(transcript.begin() + 4, transcript.end() - 2);
    EXPECT_EQ(data, (Lines{"abc", "..x", "a", "b", "", "c", ""}));
}

TEST(SmtpSendMailRaw, SplitsHostAndPort) {
    struct Case {
        std::string text, host, port;
    };
    // The text is split just when it has a single colon with something on both sides. Otherwise
    // the whole text, colons included, becomes the host and the port is the service name "smtp",
    // which keeps "::1" in one piece.
    const std::vector<Case> cases = {
        {"mail.example", "mail.example", "smtp"},
        {"mail.example:2525", "mail.example", "2525"},
        {"mail.example:submission", "mail.example", "submission"},
        {"10.0.0.1:25", "10.0.0.1", "25"},
        {"mail.example:", "mail.example:", "smtp"},  // no port after the colon
        {":25", ":25", "smtp"},                      // no host before it
        {"::1", "::1", "smtp"},
        {"a:b:25", "a:b:25", "smtp"},  // more than one colon
        {"", "", "smtp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const THostPort split = SplitHostPort(c.text);
        EXPECT_EQ(split.Host, c.host);
        EXPECT_EQ(split.Port, c.port);
    }
}

}  // namespace
}  // namespace ravenpost
