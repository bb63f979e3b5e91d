// The program against a real SMTP server (aiosmtpd, started by scripts/servers.sh), which
// stores each message it accepts as JSON in its spool directory.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ravenpost/version.h"
#include "tests/support/child_process.h"
#include "tests/support/e2e.h"
#include "tests/support/mail_date_shape.h"
#include "tests/support/peer.h"

namespace ravenpost {
namespace {

using test::ChildResult;

// The value of "key": "..." in the spool's JSON; only the escapes the writer makes for
// ASCII text are undone (\uXXXX below 0x80).
std::optional<std::string> JsonString(const std::string& json, std::size_t from) {
    if (from >= json.size() || json[from] != '"') return std::nullopt;
    std::string out;
    for (std::size_t i = from + 1; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '"') return out;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= json.size()) return std::nullopt;
        switch (json[i]) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                if (i + 4 >= json.size()) return std::nullopt;
                const long code = std::strtol(json.substr(i + 1, 4).c_str(), nullptr, 16);
                if (code >= 0x80) return std::nullopt;
                out += static_cast<char>(code);
                i += 4;
                break;
            }
            default: out += json[i];
        }
    }
    return std::nullopt;
}

std::size_t ValueStart(const std::string& json, const std::string& key) {
    const std::string marker = "\"" + key + "\": ";
    const std::size_t at = json.find(marker);
    return at == std::string::npos ? std::string::npos : at + marker.size();
}

std::optional<std::string> JsonField(const std::string& json, const std::string& key) {
    const std::size_t at = ValueStart(json, key);
    return at == std::string::npos ? std::nullopt : JsonString(json, at);
}

// The strings of "key": ["...", "..."].
std::vector<std::string> JsonStrings(const std::string& json, const std::string& key) {
    std::vector<std::string> out;
    std::size_t at = ValueStart(json, key);
    if (at == std::string::npos || json[at] != '[') return out;
    ++at;
    while (at < json.size() && json[at] == '"') {
        const std::optional<std::string> s = JsonString(json, at);
        if (!s) break;
        out.push_back(*s);
        at = json.find_first_of(",]", at + s->size() + 2);
        if (at == std::string::npos || json[at] == ']') break;
        at = json.find('"', at);
    }
    return out;
}

std::string FromHex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

struct StoredMessage {
    std::string mailFrom;
    std::vector<std::string> rcptTos;
    std::string content;
};

class EndToEndSmtp : public ::testing::Test {
protected:
    void SetUp() override {
        RAVENPOST_SKIP_WITHOUT_E2E();
        const char* port = std::getenv("RAVENPOST_SMTP_PORT");
        const char* spool = std::getenv("RAVENPOST_SMTP_SPOOL");
        ASSERT_TRUE(port != nullptr && spool != nullptr)
            << "RAVENPOST_E2E is set but RAVENPOST_SMTP_PORT or RAVENPOST_SMTP_SPOOL is missing";
        host_ = std::string("127.0.0.1:") + port;
        spool_ = spool;
        std::random_device seed;
        token_ = "t" + std::to_string(seed()) + std::to_string(seed());
    }

    static ChildResult RunProgram(std::vector<std::string> args) {
        args.insert(args.begin(), RAVENPOST_BINARY);
        return test::RunChild(args);
    }

    // Every stored message whose bytes hold the text. The server stores before it answers,
    // so what the program was told is there; the short wait only covers a slow file system.
    std::vector<StoredMessage> StoredWith(const std::string& text, int waitMs) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        for (;;) {
            std::vector<StoredMessage> found;
            if (DIR* dir = ::opendir(spool_.c_str())) {
                while (const dirent* entry = ::readdir(dir)) {
                    const std::string name = entry->d_name;
                    if (!name.ends_with(".json") || name.starts_with(".")) continue;
                    std::ifstream in(spool_ + "/" + name, std::ios::binary);
                    std::stringstream json;
                    json << in.rdbuf();
                    const std::string record = json.str();
                    StoredMessage m;
                    m.content = FromHex(JsonField(record, "content_hex").value_or(""));
                    if (m.content.find(text) == std::string::npos) continue;
                    m.mailFrom = JsonField(record, "mail_from").value_or("");
                    m.rcptTos = JsonStrings(record, "rcpt_tos");
                    found.push_back(std::move(m));
                }
                ::closedir(dir);
            }
            if (!found.empty() || std::chrono::steady_clock::now() >= deadline) return found;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling, with deadline
        }
    }

    std::string host_, spool_, token_;
};

TEST_F(EndToEndSmtp, ServerStoresEnvelopeHeaderBlockAndBody) {
    const std::string from = "sender-" + token_ + "@ravenpost.test";
    const std::string to = "rcpt-" + token_ + "@example.test";
    const std::string subject = "e2e " + token_;
    // A line that begins with "." arrives with a single dot after the server's un-stuffing.
    const std::string text = ".dot first " + token_;
    const ChildResult r = RunProgram({from, to, subject, host_, text, "ignored"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    const std::vector<StoredMessage> stored = StoredWith(token_, 5000);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].mailFrom, from);
    EXPECT_EQ(stored[0].rcptTos, std::vector<std::string>{to});
    // The header block, with the date and the message-id in their places; then the empty
    // line and the body.
    const std::string& content = stored[0].content;
    const std::string head = "from: " + from + "\r\nto: " + to + "\r\ndate: ";
    const std::string middle = "\r\nsubject: " + subject +
                               "\r\nx-mailer: Ravenpost " RAVENPOST_VERSION "\r\nmessage-id: <";
    const std::string tail = "@ravenpost.test>\r\n\r\n" + text + "\r\n";
    ASSERT_TRUE(content.starts_with(head) && content.ends_with(tail)) << content;
    const std::size_t at = content.find(middle);
    ASSERT_NE(at, std::string::npos) << content;
    EXPECT_TRUE(test::IsMailDate(content.substr(head.size(), at - head.size()))) << content;
}

// A text written with line breaks becomes lines of its own, each dot-stuffed on the way;
// the server (which checks the declared SIZE) takes it as its writer meant.
TEST_F(EndToEndSmtp, LineBreaksInTheTextBecomeLines) {
    const std::string text = "one " + token_ + "\n.two\r\n..three\rfour";
    const ChildResult r = RunProgram({"a@ravenpost.test", "b@example.test", "s", host_, text});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::vector<StoredMessage> stored = StoredWith(token_, 5000);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(stored[0].content.ends_with("\r\n\r\none " + token_ + "\r\n.two\r\n..three\r\nfour\r\n"))
        << stored[0].content;
}

TEST_F(EndToEndSmtp, RefusedRecipientExitsOneWithTheServersReply) {
    const ChildResult r = RunProgram(
        {"a@ravenpost.test", "nobody@refuse.invalid", "s " + token_, host_, "text " + token_});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ravenpost: recipient nobody@refuse.invalid refused: 550 5.1.1 no such user\n");
    EXPECT_TRUE(StoredWith(token_, 0).empty());
}

// No connection is worth trying again later (EX_TEMPFAIL).
TEST_F(EndToEndSmtp, ServerNotThereExitsSeventyFive) {
    test::LoopbackListener listener;
    const std::string host = "127.0.0.1:" + listener.portText();
    listener.Close();
    const ChildResult r = RunProgram({"a@ravenpost.test", "b@example.test", "s", host, "t"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 75);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ravenpost: connect to " + host + " failed: Connection refused\n");
}

// Through microsocks with a user name and password: the password comes from the
// environment, never from the command line; a wrong one is refused for good.
TEST_F(EndToEndSmtp, ThroughAProxyWithUserAndPassword) {
    const std::string port = test::Need("RAVENPOST_SOCKS_AUTH_PORT");
    const std::string user = test::Need("RAVENPOST_SOCKS_USER");
    const std::string password = test::Need("RAVENPOST_SOCKS_PASSWORD");
    const std::string proxy = "socks5://" + user + "@127.0.0.1:" + port;
    const char* saved = std::getenv("RAVENPOST_PROXY_PASSWORD");
    const std::string savedValue = saved != nullptr ? saved : "";

    ::setenv("RAVENPOST_PROXY_PASSWORD", password.c_str(), 1);
    ChildResult r = RunProgram({"--proxy", proxy, "a@ravenpost.test", "b@example.test",
                                "s " + token_, host_, "via proxy " + token_});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(StoredWith(token_, 5000).size(), 1u);

    ::setenv("RAVENPOST_PROXY_PASSWORD", "wrong", 1);
    r = RunProgram({"--proxy", proxy, "a@ravenpost.test", "b@example.test", "s", host_, "t"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "ravenpost: connect to " + host_ + " through the proxy 127.0.0.1:" + port +
                         " failed: the proxy refused the user name or password\n");
    saved != nullptr ? ::setenv("RAVENPOST_PROXY_PASSWORD", savedValue.c_str(), 1)
                     : ::unsetenv("RAVENPOST_PROXY_PASSWORD");
}

// socks5h: the proxy is handed the server's name; without a proxy user none is offered.
TEST_F(EndToEndSmtp, ThroughAProxyThatResolves) {
    const std::string port = test::Need("RAVENPOST_SOCKS_PORT");
    const ChildResult r =
        RunProgram({"-v", "--proxy", "socks5h://127.0.0.1:" + port, "a@ravenpost.test",
                    "b@example.test", "s " + token_, host_, "resolved " + token_});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.err.starts_with("*** connecting to " + host_ + " through 127.0.0.1:" + port +
                                  "\n"))
        << r.err;
    EXPECT_EQ(StoredWith(token_, 5000).size(), 1u);
}

}  // namespace
}  // namespace ravenpost
