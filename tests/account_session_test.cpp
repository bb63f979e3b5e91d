// An account's settings as the session and the command line take them: the proxy URL's host
// and port, and the connection keys that the command line may override.
#include "app/account_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/options.h"

namespace ravenpost {
namespace {

// A missing port becomes 1080, and ProxyResolves is true just for socks5h, in either case of
// letters. Brackets, a user name and a trailing slash stay out of the host. An IPv6 address
// without brackets is taken whole, so the 1 ending 2001:db8::1 is not read as a port.
TEST(AccountSession, ProxyUrlsGiveHostAndPort) {
    struct Case {
        std::string url, host, port;
        bool resolves;
    };
    const std::vector<Case> cases = {
        {"socks5://proxy.test", "proxy.test", "1080", false},
        {"socks5://proxy.test:1081/", "proxy.test", "1081", false},
        {"socks5h://192.0.2.1:1080", "192.0.2.1", "1080", true},
        {"socks5://[::1]:1080", "::1", "1080", false},
        {"socks5h://[2001:db8::1]", "2001:db8::1", "1080", true},
        {"SOCKS5H://user@[2001:db8::1]:9050", "2001:db8::1", "9050", true},
        {"socks5://2001:db8::1", "2001:db8::1", "1080", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        TSMTPSend smtp;
        std::string error;
        // A refused URL ends the test here, since the fields compared below would mean nothing.
        ASSERT_TRUE(ApplyProxyUrl(c.url, smtp, error)) << error;
        EXPECT_EQ(smtp.Sock.ProxyHost, c.host);
        EXPECT_EQ(smtp.Sock.ProxyPort, c.port);
        EXPECT_EQ(smtp.Sock.ProxyResolves, c.resolves);
    }
}

TEST(AccountSession, BrokenProxyUrlsAreRefused) {
    struct Case {
        std::string url, error;
    };
    // Mistakes in the brackets or the port quote the text after the scheme, while a missing host
    // quotes the whole URL. 65536 is one above the highest port. A lone trailing slash passes in
    // the test above, but a/b, with text after the slash, is refused.
    const std::vector<Case> cases = {
        {"socks5://[::1", "proxy \"[::1\" has no ] to end the address"},
        {"socks5://[::1]x", "proxy \"[::1]x\" has more than :PORT after the ]"},
        {"socks5://[]", "proxy socks5://[] names no host"},
        {"socks5://", "proxy socks5:// names no host"},
        {"socks5://[::1]:65536",
         "proxy \"[::1]:65536\" has a port out of range: give a number from 1 to 65535"},
        {"socks5://p.test:", "proxy \"p.test:\" has no port after the colon"},
        {"socks5://a/b", "proxy socks5://a/b names no host"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        TSMTPSend smtp;
        std::string error;
        EXPECT_FALSE(ApplyProxyUrl(c.url, smtp, error));
        EXPECT_EQ(error, c.error);
    }
}

// ip-version and source-address become -4/-6 and --source-address, which the command line
// overrides, as every option does.
TEST(AccountSession, ConnectionKeysAreOptionsTheCommandLineOverrides) {
    TAccount account;
    account.IpVersion = TIpChoice::V4;
    account.SourceAddress = "192.0.2.7";
    // Every row below parses on top of these options, so a row that leaves a key alone must get
    // the account's value back.
    TOptions start;
    AccountToOptions(account, start);
    EXPECT_EQ(start.IpChoice, TIpChoice::V4);
    EXPECT_EQ(start.SourceAddress, "192.0.2.7");

    struct Case {
        std::vector<std::string> args;
        TIpChoice family;
        std::string source;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{}, TIpChoice::V4, "192.0.2.7", ""},
        {{"-4"}, TIpChoice::V4, "192.0.2.7", ""},
        {{"--source-address", "198.51.100.1"}, TIpChoice::V4, "198.51.100.1", ""},
        {{"-6", "--source-address", "2001:db8::7"}, TIpChoice::V6, "2001:db8::7", ""},
        // The account's IPv4 source does not fit IPv6 alone: said, not dropped quietly.
        {{"-6"}, TIpChoice::V6, "192.0.2.7",
         "the source address 192.0.2.7 is IPv4, but IPv6 alone was asked for"},
    };
    for (const Case& c : cases) {
        // The pointers lead into c.args, which outlives the parse. Options go before the five
        // plain arguments, the fourth of which is the host.
        std::vector<const char*> argv = {"ravenpost"};
        for (const std::string& a : c.args) argv.push_back(a.c_str());
        for (const char* a : {"a@b.test", "c@d.test", "s", "[::1]:2525", "t"}) argv.push_back(a);
        const TParseResult r =
            ParseCommandLine(static_cast<int>(argv.size()), argv.data(), start);
        // front() on an empty vector is undefined, so the row without arguments needs its own
        // label.
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
        EXPECT_EQ(r.Error, c.error);
        // The options are compared on failure too: the lone -6 row must still report V6 beside the
        // IPv4 source that clashes with it.
        EXPECT_EQ(r.Options.IpChoice, c.family);
        EXPECT_EQ(r.Options.SourceAddress, c.source);
        if (c.error.empty()) {
            EXPECT_EQ(r.Options.Host, "[::1]:2525");
        }
    }
}

}  // namespace
}  // namespace ravenpost
