// The Windows program under wine against the real servers of scripts/servers.sh, beside the
// Linux program: the same arguments must put the same bytes into the server's spool and give
// the same exit code and lines. Skipped unless scripts/windows_test.sh built the Windows
// program and named it (RAVENPOST_WINDOWS_PROGRAM) with the wine that runs it (RAVENPOST_WINE).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/e2e.h"
#include "tests/support/spool.h"

namespace ravenpost {
namespace {

class WindowsProgram : public ::testing::Test {
protected:
    void SetUp() override {
        RAVENPOST_SKIP_WITHOUT_E2E();
        const char* program = std::getenv("RAVENPOST_WINDOWS_PROGRAM");
        const char* wine = std::getenv("RAVENPOST_WINE");
        if (program == nullptr || wine == nullptr)
            GTEST_SKIP() << "RAVENPOST_WINDOWS_PROGRAM and RAVENPOST_WINE are not set: "
                            "scripts/windows_test.sh sets them after the Windows build";
        program_ = program;
        wine_ = wine;
        host_ = "127.0.0.1:" + test::Need("RAVENPOST_SMTP_PORT");
        spool_ = test::Need("RAVENPOST_SMTP_SPOOL");
        std::random_device seed;
        token_ = "w" + std::to_string(seed()) + std::to_string(seed());
    }

    test::ChildResult RunLinux(std::vector<std::string> args) const {
        args.insert(args.begin(), RAVENPOST_BINARY);
        return test::RunChild(args);
    }
    test::ChildResult RunWindows(std::vector<std::string> args) const {
        args.insert(args.begin(), {wine_, program_});
        return test::RunChild(args, 60000);
    }

    // The one stored message that holds the text, with the values of its date and
    // message-id lines taken out (into *id): the parts that differ from message to message.
    std::string StoredWithoutStamps(const std::string& text, std::string* id = nullptr) const {
        const std::vector<test::SpooledMessage> found = test::SpooledWith(spool_, text, 5000);
        if (found.size() != 1) {
            ADD_FAILURE() << found.size() << " stored messages hold " << text;
            return {};
        }
        std::string content = found[0].content;
        for (const std::string field : {"\r\ndate: ", "\r\nmessage-id: "}) {
            const std::size_t at = content.find(field);
            if (at == std::string::npos) continue;
            const std::size_t value = at + field.size();
            const std::size_t end = content.find("\r\n", value);
            if (id != nullptr && field == "\r\nmessage-id: ")
                *id = content.substr(value, end - value);
            content.erase(value, end - value);
        }
        return "MAIL FROM:<" + found[0].mailFrom + "> " + content;
    }

    std::string program_, wine_, host_, spool_, token_;
};

TEST_F(WindowsProgram, SendsTheSameMessageAsTheLinuxProgram) {
    // An attachment whose bytes a text-mode read would change: CR LF, a lone LF, ^Z, NUL.
    const std::filesystem::path attachment =
        std::filesystem::temp_directory_path() / ("ravenpost-windows-" + token_ + ".bin");
    const char bytes[] = "a\r\nb\nc\x1a" "d\0\xff\r\n.\r\n";
    const std::string attached(bytes, sizeof bytes - 1);
    std::ofstream(attachment, std::ios::binary) << attached;
    struct Remove {
        std::filesystem::path path;
        ~Remove() { std::filesystem::remove(path); }
    } removeAtEnd{attachment};

    // Line breaks of each kind, dots to stuff, bytes beyond ASCII, a tab; a file attached.
    struct Case {
        std::string name, text;
        std::vector<std::string> options;
    };
    const std::vector<Case> cases = {
        {"plain", "hello from both", {}},
        {"lines", "one\n.two\r\n..three\rfour\r\n\tfive \xC3\xA4\xE2\x82\xAC", {}},
        {"attached", "see the file", {"--attach", attachment.string()}},
    };
    std::vector<std::string> windowsIds;
    for (const auto& [name, text, options] : cases) {
        SCOPED_TRACE(name);
        const std::string linuxToken = token_ + name + "l", windowsToken = token_ + name + "w";
        const auto args = [&](const std::string& token) {
            std::vector<std::string> a = options;
            a.insert(a.end(), {"from-" + token + "@ravenpost.test", "to@example.test",
                               "Subject " + name, host_, text + " " + token});
            return a;
        };
        const test::ChildResult onLinux = RunLinux(args(linuxToken));
        const test::ChildResult onWindows = RunWindows(args(windowsToken));
        ASSERT_TRUE(onWindows.exited) << onWindows.err;
        EXPECT_EQ(onWindows.exitCode, onLinux.exitCode) << onWindows.err;
        EXPECT_EQ(onWindows.out, onLinux.out);
        EXPECT_EQ(onWindows.err, onLinux.err);
        std::string linuxMessage = StoredWithoutStamps(linuxToken);
        std::string windowsId;
        std::string windowsMessage = StoredWithoutStamps(windowsToken, &windowsId);
        windowsIds.push_back(windowsId);
        // The tokens differ by their last letter only; a multipart boundary is random.
        for (std::string* m : {&linuxMessage, &windowsMessage}) {
            std::vector<std::pair<std::string, std::string>> varying = {
                {linuxToken, "TOKEN"}, {windowsToken, "TOKEN"}};
            const std::string boundaryAt = "boundary=\"";
            if (const std::size_t b = m->find(boundaryAt); b != std::string::npos) {
                const std::size_t from = b + boundaryAt.size();
                varying.emplace_back(m->substr(from, m->find('"', from) - from), "BOUNDARY");
            }
            for (const auto& [was, is] : varying)
                for (std::size_t at; !was.empty() && (at = m->find(was)) != std::string::npos;)
                    m->replace(at, was.size(), is);
        }
        EXPECT_EQ(windowsMessage, linuxMessage);
        EXPECT_NE(windowsMessage.find("TOKEN"), std::string::npos);
    }
    // Each message gets an identifier of its own on Windows too (its randomness is real).
    ASSERT_EQ(windowsIds.size(), cases.size());
    EXPECT_NE(windowsIds[0], "");
    EXPECT_NE(windowsIds[0], windowsIds[1]);
}

TEST_F(WindowsProgram, FailuresGiveTheSameExitCodeAndLine) {
    // No server on the port: the system's own refusal (10061 on Windows) reads the same.
    const std::vector<std::vector<std::string>> runs = {
        {"a@ravenpost.test", "b@example.test", "s", "127.0.0.1:1", "x"},
        {"a@ravenpost.test"},
        {"--no-such-option", "a", "b", "c", "d", "e"},
    };
    for (const std::vector<std::string>& args : runs) {
        SCOPED_TRACE(args.front());
        const test::ChildResult onLinux = RunLinux(args);
        const test::ChildResult onWindows = RunWindows(args);
        ASSERT_TRUE(onWindows.exited) << onWindows.err;
        EXPECT_EQ(onWindows.exitCode, onLinux.exitCode);
        EXPECT_EQ(onWindows.out, onLinux.out);
        EXPECT_EQ(onWindows.err, onLinux.err);
    }
}

// STARTTLS with a login through SChannel: the test authority's server takes the message when
// the CA file is named, and the servers whose certificates are not to be trusted are refused
// before the login, with the same words as on Linux.
TEST_F(WindowsProgram, StartTlsWithALoginTrustsTheCaFileAndRefusesTheRest) {
    if (std::getenv("RAVENPOST_SMTP_STARTTLS_PORT") == nullptr)
        GTEST_SKIP() << "no TLS servers (RAVENPOST_SMTP_STARTTLS_PORT) in this run";
    const std::string ca = test::Need("RAVENPOST_TLS_CA");
    // The password reaches both programs in a file that only its owner may read.
    const std::filesystem::path passwordPath =
        std::filesystem::temp_directory_path() / ("ravenpost-windows-" + token_ + ".pw");
    {
        std::ofstream out(passwordPath, std::ios::binary);
        out << test::Need("RAVENPOST_SMTP_AUTH_PASSWORD");
    }
    std::filesystem::permissions(passwordPath, std::filesystem::perms::owner_read |
                                                   std::filesystem::perms::owner_write);
    const std::string passwordFile = passwordPath.string();
    struct Remove {
        std::filesystem::path path;
        ~Remove() { std::filesystem::remove(path); }
    } removeAtEnd{passwordPath};
    const std::string user = test::Need("RAVENPOST_SMTP_AUTH_USER");
    const std::string tlsSpool = test::Need("RAVENPOST_SMTP_TLS_SPOOL");
    const auto args = [&](const char* portVariable, const std::string& token, bool withCa) {
        std::vector<std::string> a = {"--starttls", "--user", user, "--password-file",
                                      passwordFile};
        if (withCa) a.insert(a.end(), {"--cafile", ca});
        a.insert(a.end(), {"from-" + token + "@ravenpost.test", "to@example.test", "TLS",
                           "127.0.0.1:" + test::Need(portVariable), "over TLS " + token});
        return a;
    };

    const std::string token = token_ + "tls";
    const test::ChildResult sent = RunWindows(args("RAVENPOST_SMTP_STARTTLS_PORT", token, true));
    ASSERT_TRUE(sent.exited) << sent.err;
    EXPECT_EQ(sent.exitCode, 0) << sent.err;
    const std::vector<test::SpooledMessage> stored = test::SpooledWith(tlsSpool, token, 5000);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].authLogin, user);

    for (const char* refused : {"RAVENPOST_SMTP_STARTTLS_PORT", "RAVENPOST_SMTP_TLS_UNKNOWN_PORT",
                                "RAVENPOST_SMTP_TLS_WRONG_NAME_PORT",
                                "RAVENPOST_SMTP_TLS_EXPIRED_PORT"}) {
        SCOPED_TRACE(refused);
        // The trusted server too, when the CA file is not named: its authority is the test's.
        const bool withCa = std::string(refused) != "RAVENPOST_SMTP_STARTTLS_PORT";
        const test::ChildResult onLinux = RunLinux(args(refused, token_ + "l", withCa));
        const test::ChildResult onWindows = RunWindows(args(refused, token_ + "w", withCa));
        ASSERT_TRUE(onWindows.exited) << onWindows.err;
        EXPECT_NE(onLinux.exitCode, 0);
        EXPECT_EQ(onWindows.exitCode, onLinux.exitCode);
        EXPECT_EQ(onWindows.err, onLinux.err);
    }
    EXPECT_TRUE(test::SpooledWith(tlsSpool, token_ + "w", 0).empty());
}

}  // namespace
}  // namespace ravenpost
