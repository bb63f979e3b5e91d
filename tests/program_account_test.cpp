// The program's own form with an account: --config and --account supply options, the command
// line overrides them, HOST still names the server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/peer.h"
#include "tests/support/smtp_peer.h"
#include "tests/support/temp_files.h"

namespace ravenpost {
namespace {

using test::ChildResult;
using test::SmtpPeer;

using test::RunProgram;

std::string PortOf(const std::string& hostAndPort) {
    return hostAndPort.substr(hostAndPort.rfind(':') + 1);
}

// Each pair is the word that starts a client line and the answer to it. The last two stand for the
// user name and the password, which AUTH LOGIN sends in Base64 as bare lines.
const SmtpPeer::Replies kLogin = {{"EHLO", "250-mx.test\r\n250 AUTH LOGIN\r\n"},
                                  {"AUTH", "334 VXNlcm5hbWU6\r\n"},
                                  // the peer looks replies up by the upper-cased first word
                                  {"CM9IB3Q=", "334 UGFzc3dvcmQ6\r\n"},
                                  {"C2VZYW1LLTE=", "235 2.7.0 ok\r\n"}};

TEST(ProgramAccount, SuppliesOptionsAndThePortWhileTheCommandLineWins) {
    test::TempDir dir;
    SmtpPeer peer(kLogin);
    // Both accounts name a host under .invalid, which never resolves, so the run can succeed only
    // if HOST on the command line wins.
    const std::string config = dir.Write(
        "config", "[default]\nhost = elsewhere.invalid\n\n[work]\nhost = elsewhere.invalid\nport = " +
                      PortOf(peer.HostAndPort()) +
                      "\ntls = none\nallow-plain-auth = yes\nuser = robot\npassword-command = echo sesame-1\n"
                      "helo = account.example\n");
    // HOST has no port here, so the peer is reached only if the port comes from [work]. --helo is
    // given in both places to show which one counts.
    const ChildResult r = RunProgram({"--config", config, "-a", "work", "--helo", "cli.example",
                                      "a@x.test", "b@x.test", "s", "127.0.0.1", "text"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string>& t = peer.Transcript();
    // Fatal, since the checks below index the first five lines.
    ASSERT_GE(t.size(), 5u);
    EXPECT_EQ(t[0], "EHLO cli.example");
    EXPECT_EQ(t[1], "AUTH LOGIN");
    EXPECT_EQ(t[2], "cm9ib3Q=");
    // The password is the output of password-command without the line end that echo adds.
    EXPECT_EQ(t[3], "c2VzYW1lLTE=");
    // No EHLO again: the login set up no security layer.
    EXPECT_EQ(t[4], "MAIL FROM:<a@x.test>");
}

TEST(ProgramAccount, HostWithAPortAndTheDefaultAccount) {
    test::TempDir dir;
    SmtpPeer peer;
    // Port 1 must lose to the port written in HOST. No account is named, so the helo value can
    // only have come from [default].
    const std::string config =
        dir.Write("config", "[default]\nport = 1\nhelo = account.example\n");
    const ChildResult r = RunProgram(
        {"--config", config, "a@x.test", "b@x.test", "s", peer.HostAndPort(), "text"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string>& t = peer.Transcript();
    ASSERT_GE(t.size(), 1u);
    EXPECT_EQ(t[0], "EHLO account.example");
}

TEST(ProgramAccount, ConfigurationErrorsExitSeventyEight) {
    test::TempDir dir;
    // A real listener, so that a program that went on to connect despite the error would be
    // noticed.
    test::LoopbackListener listener;
    const std::string host = "127.0.0.1:" + listener.portText();
    const std::string bad = dir.Write("bad", "[default]\nhelo = a\nhelo = b\n");
    const std::string noDefault = dir.Write("nodefault", "[work]\nhelo = a\n");
    const std::string failing =
        dir.Write("failing", "[default]\nuser = u\ntls = none\nallow-plain-auth = yes\n"
                             "password-command = exit 2\n");
    const struct {
        std::vector<std::string> options;
        std::string error;
    } cases[] = {
        {{"--config", bad}, bad + ":3: key \"helo\" was already set on line 2"},
        {{"--config", noDefault}, noDefault + " has no [default] account: name one with --account"},
        {{"--config", noDefault, "--account", "home"}, "no account [home] in " + noDefault},
        {{"--config", dir.path() + "/none"},
         "cannot read the configuration file " + dir.path() + "/none: No such file or directory"},
        {{"--config", failing},
         failing + ":1: account [default]: password-command failed with exit status 2"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"a@x.test", "b@x.test", "s", host, "text"});
        const ChildResult r = RunProgram(args);
        // 78 is EX_CONFIG in sysexits.h, the code for a configuration error.
        EXPECT_EQ(r.exitCode, 78) << r.err;
        // The whole error output is compared, so an extra line would fail the test as well.
        EXPECT_EQ(r.err, "ravenpost: " + c.error + "\n");
        // No connection is waiting, so the program gave up before it contacted the server.
        EXPECT_FALSE(listener.Accept(0).valid());
    }
}

}  // namespace
}  // namespace ravenpost
