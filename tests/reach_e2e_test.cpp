// Reaching a server as users meet it: IPv6 loopback against the real servers of the test
// script, and names of a hosts file of the test's own (in a private mount namespace): one
// with two addresses whose first is silent, refused or answering, and names with one.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/e2e.h"
#include "tests/support/own_smtpd.h"
#include "tests/support/silent_ipv6.h"
#include "tests/support/spool.h"
#include "tests/support/temp_files.h"

namespace ravenpost {
namespace {

using test::ChildResult;

ChildResult Program(std::vector<std::string> args) {
    args.insert(args.begin(), RAVENPOST_BINARY);
    return test::RunChild(args);
}

class OverIpv6 : public ::testing::Test {
protected:
    void SetUp() override {
        RAVENPOST_SKIP_WITHOUT_E2E();
        if (const char* why = std::getenv("RAVENPOST_IPV6_SKIP")) GTEST_SKIP() << why;
        token_ = test::UniqueToken("ipv6");
    }
    std::string token_;
};

TEST_F(OverIpv6, APlainSendToTheLoopbackAddress) {
    const ChildResult r = Program({"-v", "a@example.org", "b@example.net", "s " + token_,
                                   "[::1]:" + test::Need("RAVENPOST_SMTP_PORT"), "over IPv6"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("*** connected to [::1]:"), std::string::npos) << r.err;
    EXPECT_EQ(test::SpooledWith(test::Need("RAVENPOST_SMTP_SPOOL"), token_, 5000).size(), 1u);
}

// The certificate names IP ::1: the check matches the address, not a name.
TEST_F(OverIpv6, StartTlsChecksTheCertificatesAddress) {
    const ChildResult r =
        Program({"--starttls", "--cafile", test::Need("RAVENPOST_TLS_CA"), "-u",
                 test::Need("RAVENPOST_SMTP_AUTH_USER"), "--password-file",
                 test::Need("RAVENPOST_SMTP_AUTH_PASSWORD_FILE"), "a@example.org",
                 "b@example.net", "s " + token_,
                 "[::1]:" + test::Need("RAVENPOST_SMTP_STARTTLS_PORT"), "over IPv6 and TLS"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(test::SpooledWith(test::Need("RAVENPOST_SMTP_TLS_SPOOL"), token_, 5000).size(), 1u);
}

// A proxy on ::1, asked for a server named by its IPv6 address (address type 4).
TEST_F(OverIpv6, ThroughAProxyToAnIpv6Address) {
    const ChildResult r =
        Program({"--proxy", "socks5://[::1]:" + test::Need("RAVENPOST_SOCKS6_PORT"),
                 "a@example.org", "b@example.net", "s " + token_,
                 "[::1]:" + test::Need("RAVENPOST_SMTP_PORT"), "through the proxy"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(test::SpooledWith(test::Need("RAVENPOST_SMTP_SPOOL"), token_, 5000).size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// A name with two addresses, and names with one

class TwoAddresses : public ::testing::Test {
protected:
    void SetUp() override {
        RAVENPOST_SKIP_WITHOUT_E2E();
        if (const char* why = std::getenv("RAVENPOST_IPV6_SKIP")) GTEST_SKIP() << why;
        // Names of the test's own: mx.test is ::1 first, then 127.0.0.1; v4.test and
        // v6.test have one address each.
        if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0)
            GTEST_SKIP() << "a hosts file of the test's own needs root and unshare";
        hosts_ = dir_.Write("hosts",
                            "::1 mx.test\n127.0.0.1 mx.test v4.test\n::1 v6.test\n", 0644);
        port_ = test::FreePort();
        token_ = test::UniqueToken("race");
    }

    // The program with the test's hosts file in place of /etc/hosts, sending to host.
    ChildResult Run(std::vector<std::string> options,
                    const std::string& host = "mx.test") const {
        std::vector<std::string> args = {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                         "mount --bind \"$0\" /etc/hosts && exec \"$@\"", hosts_,
                                         RAVENPOST_BINARY, "-v", "--connect-timeout", "10"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"a@example.org", "b@example.net", "s " + token_,
                                 host + ":" + port_, "raced"});
        return test::RunChild(args);
    }

    test::TempDir dir_;
    std::string hosts_, port_, token_;
};

TEST_F(TwoAddresses, ASilentFirstAddressLosesToTheSecond) {
    test::SilentIpv6 silent(static_cast<std::uint16_t>(std::stoi(port_)));
    if (!silent.full()) GTEST_SKIP() << "the system would not fill a listener's queue";
    test::OwnServer server(port_, dir_.path() + "/spool");
    ASSERT_TRUE(server.ready());
    const ChildResult r = Run({});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("*** connected to 127.0.0.1:" + port_ + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(test::SpooledWith(dir_.path() + "/spool", token_, 5000).size(), 1u);
}

struct FailCase {
    const char* name;
    std::vector<std::string> options;
    std::string host;
    int exitCode;
    std::string line;  // after "ravenpost: "; PORT stands for the port
};

// Nothing listens on any address. A name does not show which address it gave, so the line
// names each address tried, also when there was one; a literal names itself.
TEST_F(TwoAddresses, EveryFailureIsNamed) {
    const std::vector<FailCase> cases = {
        {"both refused", {}, "mx.test", 75,
         "connect to mx.test:PORT failed: [::1]:PORT Connection refused; 127.0.0.1:PORT "
         "Connection refused"},
        {"IPv4 only", {"-4"}, "mx.test", 75,
         "connect to mx.test:PORT failed: 127.0.0.1:PORT Connection refused"},
        {"IPv6 only", {"-6"}, "mx.test", 75,
         "connect to mx.test:PORT failed: [::1]:PORT Connection refused"},
        {"a name with one IPv4 address", {}, "v4.test", 75,
         "connect to v4.test:PORT failed: 127.0.0.1:PORT Connection refused"},
        {"a name with one IPv6 address", {}, "v6.test", 75,
         "connect to v6.test:PORT failed: [::1]:PORT Connection refused"},
        {"an IPv4 literal", {}, "127.0.0.1", 75,
         "connect to 127.0.0.1:PORT failed: Connection refused"},
        {"an IPv6 literal", {}, "[::1]", 75, "connect to [::1]:PORT failed: Connection refused"},
        {"a source address this machine lacks", {"--source-address", "192.0.2.9"}, "mx.test", 1,
         "connect to mx.test:PORT failed: the source address 192.0.2.9 is not an address of "
         "this machine"},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildResult r = Run(c.options, c.host);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        std::string line = c.line;
        for (std::size_t at; (at = line.find("PORT")) != std::string::npos;) line.replace(at, 4, port_);
        EXPECT_NE(r.err.find("ravenpost: " + line + "\n"), std::string::npos) << r.err;
    }
}

// One family only: -4 never tries ::1 (silent here), -6 never tries 127.0.0.1.
TEST_F(TwoAddresses, OneFamilyOnly) {
    test::SilentIpv6 silent(static_cast<std::uint16_t>(std::stoi(port_)));
    if (!silent.full()) GTEST_SKIP() << "the system would not fill a listener's queue";
    test::OwnServer server(port_, dir_.path() + "/spool");
    ASSERT_TRUE(server.ready());
    const ChildResult four = Run({"-4"});
    EXPECT_EQ(four.exitCode, 0) << four.err;
    EXPECT_EQ(four.err.find("[::1]"), std::string::npos) << four.err;
    const ChildResult six = Run({"-6", "--connect-timeout", "1"});
    EXPECT_EQ(six.exitCode, 75) << six.err;
    EXPECT_EQ(six.err.find("127.0.0.1"), std::string::npos) << six.err;
}

}  // namespace
}  // namespace ravenpost
