// Host texts split into host and port (HOST, the proxy URL's host), and IP literal shapes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/host_port.h"

namespace ravenpost {
namespace {

// Runs one table through SplitHostAndPort and HostPortErrorText, so the error code, the parts left
// behind and the message are held together for the same text.
TEST(HostPort, SplitsEveryFormAndRefusesTheBrokenOnes) {
    using E = THostPortError;
    struct Case {
        std::string text;
        E error;
        // On an error these are the parts read before it: "mail.example:" still yields its host,
        // "[::1" yields nothing, and a port out of range is kept as written.
        std::string host, port;
    };
    // A single colon splits host from port, while a text with several and no brackets is taken
    // whole as an IPv6 address: "a:b:25" is therefore NotIpv6 and not host "a:b" with port 25.
    // Ports may be service names. Numeric ones are judged by value but returned as text, so a long
    // run of zeros ending in 1 is in range and keeps its zeros.
    const std::vector<Case> cases = {
        // The forms that worked before, unchanged.
        {"mail.example", E::None, "mail.example", ""},
        {"mail.example:2525", E::None, "mail.example", "2525"},
        {"mail.example:submission", E::None, "mail.example", "submission"},
        {"10.0.0.1", E::None, "10.0.0.1", ""},
        {"10.0.0.1:25", E::None, "10.0.0.1", "25"},
        {"localhost:65535", E::None, "localhost", "65535"},
        // IPv6 in brackets, with or without a port; bare without one.
        {"[::1]:2525", E::None, "::1", "2525"},
        {"[2001:db8::1]", E::None, "2001:db8::1", ""},
        {"[::1]:smtp", E::None, "::1", "smtp"},
        {"[fe80::1%eth0]:25", E::None, "fe80::1%eth0", "25"},
        {"[::ffff:192.0.2.1]:25", E::None, "::ffff:192.0.2.1", "25"},
        {"2001:db8::1", E::None, "2001:db8::1", ""},
        {"::1", E::None, "::1", ""},
        {"::", E::None, "::", ""},
        {"1:2:3:4:5:6:7:8", E::None, "1:2:3:4:5:6:7:8", ""},
        // Broken.
        {"", E::NoHost, "", ""},
        {":25", E::NoHost, "", ""},
        {"[]", E::NoHost, "", ""},
        {"[]:25", E::NoHost, "", ""},
        {"mail.example:", E::NoPort, "mail.example", ""},
        {"[::1]:", E::NoPort, "::1", ""},
        {"[::1", E::UnclosedBracket, "", ""},
        {"[", E::UnclosedBracket, "", ""},
        {"[::1]x", E::AfterBracket, "::1", ""},
        {"[::1]]:25", E::AfterBracket, "::1", ""},
        {"[::1]25", E::AfterBracket, "::1", ""},
        {"[mail.example]:25", E::NotIpv6, "mail.example", ""},
        {"[10.0.0.1]", E::NotIpv6, "10.0.0.1", ""},
        {"a:b:25", E::NotIpv6, "a:b:25", ""},  // a host with a port of its own, or a typo
        {"::1:2525:", E::NotIpv6, "::1:2525:", ""},
        {"mail.example:0", E::PortRange, "mail.example", "0"},
        {"mail.example:65536", E::PortRange, "mail.example", "65536"},
        {"[::1]:99999", E::PortRange, "::1", "99999"},
        {"[::1]:000000000000000000001", E::None, "::1", "000000000000000000001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A new object for each row, so that parts left from the row before cannot satisfy the
        // checks.
        THostAndPort split;
        EXPECT_EQ(SplitHostAndPort(c.text, split), c.error);
        EXPECT_EQ(split.Host, c.host);
        EXPECT_EQ(split.Port, c.port);
        // An empty message stands for success, so an error without words of its own would fail
        // here.
        EXPECT_EQ(HostPortErrorText(c.error, c.text).empty(), c.error == E::None);
    }
}

// The caller's whole text is quoted, not the split host: for "[::1" the host is empty, and for
// "[::1]x" it would lack the part that is wrong.
TEST(HostPort, ErrorsQuoteTheText) {
    EXPECT_EQ(HostPortErrorText(THostPortError::UnclosedBracket, "[::1"),
              "\"[::1\" has no ] to end the address");
    EXPECT_EQ(HostPortErrorText(THostPortError::AfterBracket, "[::1]x"),
              "\"[::1]x\" has more than :PORT after the ]");
}

// The reverse of the split: an IPv6 host needs its brackets, or its last group could not be told
// from the port. Names and IPv4 addresses go without, and the port is copied as text, number or
// service name.
TEST(HostPort, JoinsWithBracketsAroundIpv6) {
    EXPECT_EQ(JoinHostPort("::1", "25"), "[::1]:25");
    EXPECT_EQ(JoinHostPort("mx.test", "smtp"), "mx.test:smtp");
    EXPECT_EQ(JoinHostPort("192.0.2.1", "1080"), "192.0.2.1:1080");
}

TEST(HostPort, KnowsTheShapesOfIpLiterals) {
    struct Case {
        std::string text;
        // No row sets both; a row with neither is a name or a malformed address.
        bool v4, v6;
    };
    const std::vector<Case> cases = {
        {"192.0.2.1", true, false},
        {"0.0.0.0", true, false},
        {"255.255.255.255", true, false},
        {"256.0.0.1", false, false},
        {"1.2.3", false, false},
        {"1.2.3.4.5", false, false},
        {"01.2.3.4", false, false},  // octal to some readers
        {"1..3.4", false, false},
        {"1.2.3.4.", false, false},
        {"mail.example", false, false},
        {"", false, false},
        {"::", false, true},
        {"::1", false, true},
        {"1::", false, true},
        {"2001:db8::1", false, true},
        {"2001:DB8:0:0:8:800:200C:417A", false, true},
        {"::ffff:192.0.2.1", false, true},
        {"64:ff9b::192.0.2.1", false, true},
        {"1:2:3:4:5:6:192.0.2.1", false, true},
        {"fe80::1%eth0", false, true},
        {"fe80::1%", false, false},
        {"1:2:3:4:5:6:7:8:9", false, false},
        {"1:2:3:4:5:6:7", false, false},
        {"1:2:3:4:5:6:7::8", false, false},  // the gap must stand for a group at least
        {"1::2::3", false, false},
        {":::", false, false},
        {":1::2", false, false},
        {"1::2:", false, false},
        {"12345::1", false, false},
        {"g::1", false, false},
        {"::192.0.2.1:1", false, false},  // IPv4 only at the end
        {"::256.0.0.1", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Both functions see each text, so one that accepted the other's family would be caught.
        EXPECT_EQ(IsIpv4Literal(c.text), c.v4);
        EXPECT_EQ(IsIpv6Literal(c.text), c.v6);
    }
}

}  // namespace
}  // namespace ravenpost
