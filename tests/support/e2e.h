// What the end-to-end tests against the servers of scripts/servers.sh share: skipping unless
// RAVENPOST_E2E is set, the variables they need (a missing one fails the test), a text unique
// to the run, and finding the messages the SMTP server stored in its spool.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ravenpost::test {

// Skips the test (from its body or SetUp) unless RAVENPOST_E2E is set.
#define RAVENPOST_SKIP_WITHOUT_E2E()                                                 \
    do {                                                                             \
        if (std::getenv("RAVENPOST_E2E") == nullptr)                                 \
            GTEST_SKIP() << "RAVENPOST_E2E is not set: start the servers with "      \
                            "scripts/servers.sh start DIR and source DIR/env";       \
    } while (0)

// The variable's value; empty with a recorded failure when it is missing.
inline std::string Need(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        ADD_FAILURE() << name << " is not set although RAVENPOST_E2E is";
        return {};
    }
    return value;
}

// A text no other test run puts into the spool.
inline std::string UniqueToken(const std::string& prefix) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return prefix + "-" + std::to_string(now);
}

// The spool files (one JSON object per accepted message) that contain every one of the texts.
inline std::vector<std::string> SpoolFilesWith(const std::string& spool,
                                               const std::vector<std::string>& texts) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(spool)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".incoming-")) continue;  // still being written
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        bool all = true;
        for (const std::string& t : texts) all = all && content.str().find(t) != std::string::npos;
        if (all) found.push_back(name);
    }
    return found;
}

// A test against the TLS server of scripts/servers.sh: the authority that signed its
// certificates, the spool it stores messages in, and the account it takes.
class TlsServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        RAVENPOST_SKIP_WITHOUT_E2E();
        ca_ = Need("RAVENPOST_TLS_CA");
        spool_ = Need("RAVENPOST_SMTP_TLS_SPOOL");
        user_ = Need("RAVENPOST_SMTP_AUTH_USER");
        password_ = Need("RAVENPOST_SMTP_AUTH_PASSWORD");
        ASSERT_FALSE(ca_.empty() || spool_.empty() || user_.empty() || password_.empty());
    }

    std::string ca_, spool_, user_, password_;
};

}  // namespace ravenpost::test
