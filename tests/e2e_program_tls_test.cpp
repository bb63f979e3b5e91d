// The program logging in over TLS to the real server of scripts/servers.sh (aiosmtpd with
// STARTTLS, implicit TLS and certificates of a throwaway authority), the way a person runs it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/e2e.h"
#include "tests/support/spool.h"
#include "tests/support/temp_files.h"
#include "util/base64.h"

namespace ravenpost {
namespace {

using test::ChildResult;
using test::Need;

class ProgramOverTls : public test::TlsServerTest {
protected:
    void SetUp() override {
        test::TlsServerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        passwordFile_ = Need("RAVENPOST_SMTP_AUTH_PASSWORD_FILE");
        ASSERT_FALSE(passwordFile_.empty());
    }

    static std::string Host(const char* portVariable) { return "127.0.0.1:" + Need(portVariable); }

    // The program with the options, then the five arguments; the text carries the token.
    static ChildResult Run(std::vector<std::string> options, const std::string& host,
                           const std::string& token) {
        std::vector<std::string> args{RAVENPOST_BINARY};
        args.insert(args.end(), options.begin(), options.end());
        for (const std::string& a : {std::string("a@ravenpost.test"),
                                     std::string("b@example.test"), "s " + token, host,
                                     "text " + token})
            args.push_back(a);
        return test::RunChild(args);
    }

    // No form of the password in what the program printed.
    void ExpectNoSecretIn(const std::string& printed) const {
        for (const std::string& secret :
             {password_, Base64Encode(password_), Base64Encode(std::string(1, '\0') + user_ +
                                                               std::string(1, '\0') + password_)})
            EXPECT_EQ(printed.find(secret), std::string::npos) << printed;
    }

    std::string passwordFile_;
};

TEST_F(ProgramOverTls, LogsInWithThePasswordFromTheEnvironmentOrAFile) {
    struct Case {
        const char* name;
        const char* portVariable;
        std::vector<std::string> tlsOptions;
        bool fromFile;
        bool caFolder;  // the authority from a folder (--capath), not a file
    };
    const std::vector<Case> cases = {
        {"starttls, environment", "RAVENPOST_SMTP_STARTTLS_PORT", {}, false, false},
        {"starttls, file", "RAVENPOST_SMTP_STARTTLS_PORT", {"--starttls"}, true, false},
        {"implicit, file", "RAVENPOST_SMTPS_PORT", {"--tls"}, true, false},
        {"implicit, authority from a folder", "RAVENPOST_SMTPS_PORT", {"--tls"}, true, true},
    };
    const std::string caFolder = Need("RAVENPOST_TLS_CA_DIR");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string token = test::UniqueToken("tls-login");
        std::vector<std::string> options{"-v", c.caFolder ? "--capath" : "--cafile",
                                         c.caFolder ? caFolder : ca_, "-u", user_};
        options.insert(options.end(), c.tlsOptions.begin(), c.tlsOptions.end());
        if (c.fromFile) {
            options.push_back("--password-file");
            options.push_back(passwordFile_);
        }
        const test::ScopedEnv env("RAVENPOST_PASSWORD", c.fromFile ? nullptr : password_.c_str());
        const ChildResult r = Run(options, Host(c.portVariable), token);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const std::vector<test::SpooledMessage> stored = test::SpooledWith(spool_, token, 5000);
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].authLogin, user_);
        // The trace names the session's protection once the handshake is done.
        EXPECT_NE(r.err.find("*** TLS started: TLSv1.3, cipher "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(", certificate CN=trusted\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("<-- 235 "), std::string::npos) << r.err;
        ExpectNoSecretIn(r.err);
    }
}

// A certificate of an authority nobody named is refused before any login, for good (1);
// -k takes it and the trace says the certificate went unchecked.
TEST_F(ProgramOverTls, UntrustedCertificateIsRefusedUnlessCheckingIsOff) {
    const std::string host = Host("RAVENPOST_SMTP_TLS_UNKNOWN_PORT");
    const test::ScopedEnv env("RAVENPOST_PASSWORD", password_.c_str());

    std::string token = test::UniqueToken("tls-refused");
    ChildResult r = Run({"-v", "--cafile", ca_, "-u", user_}, host, token);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.ends_with(
        "ravenpost: tls failed: certificate is signed by an unknown authority (itself); trust "
        "its authority with --cafile FILE, or skip the check with -k\n"))
        << r.err;
    EXPECT_EQ(r.err.find("--> AUTH"), std::string::npos) << r.err;
    ExpectNoSecretIn(r.err);
    EXPECT_TRUE(test::SpooledWith(spool_, token, 0).empty());

    token = test::UniqueToken("tls-unchecked");
    r = Run({"-v", "-k", "-u", user_}, host, token);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("*** the server's certificate is not checked (verification is off)\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(test::SpooledWith(spool_, token, 5000).size(), 1u);
}

// A relay that admits clients by certificate: without one the program says so and gives up
// for good (exit 1, not 75: trying again changes nothing); with --cert and --key it sends.
TEST_F(ProgramOverTls, ARelayThatWantsAClientCertificateSaysSo) {
    const std::string host = Host("RAVENPOST_SMTPS_CLIENT_CERT_PORT");
    const std::string dir = Need("RAVENPOST_TLS_CERT_DIR");
    const test::ScopedEnv env("RAVENPOST_PASSWORD", password_.c_str());

    std::string token = test::UniqueToken("no-client-cert");
    ChildResult r = Run({"--tls", "--cafile", ca_, "-u", user_}, host, token);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.ends_with("the server asked for a client certificate and ended the "
                                "connection without one (give --cert and --key)\n"))
        << r.err;

    token = test::UniqueToken("client-cert");
    r = Run({"--tls", "--cafile", ca_, "--cert", dir + "/client.pem", "--key",
             dir + "/client.key", "-u", user_},
            host, token);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(test::SpooledWith(spool_, token, 5000).size(), 1u);
}

// With a user name, a server that offers no STARTTLS gets no password: the program says which
// options would do.
TEST_F(ProgramOverTls, NoPasswordToAServerWithoutTls) {
    const test::ScopedEnv env("RAVENPOST_PASSWORD", password_.c_str());
    const ChildResult r =
        Run({"-v", "-u", user_}, Host("RAVENPOST_SMTP_AUTH_PORT"), test::UniqueToken("clear"));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("--allow-plain-auth"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("--> AUTH"), std::string::npos) << r.err;
    ExpectNoSecretIn(r.err);
}

}  // namespace
}  // namespace ravenpost
