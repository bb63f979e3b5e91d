// tests/e2e/smtpd.py started by a test on a port of its choosing, with a spool of its own, for
// a server that is down until the test wants it up.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/peer.h"
#include "tests/support/source_root.h"

extern char** environ;

namespace ravenpost::test {

// A loopback port where nothing listened a moment ago.
inline std::string FreePort() {
    LoopbackListener listener;
    const std::string port = listener.portText();
    listener.Close();
    return port;
}

inline bool CanConnect(const std::string& port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<::sockaddr*>(&address), sizeof address) == 0;
    ::close(s);
    return ok;
}

// The server, for as long as the object lives.
class OwnServer {
  public:
    OwnServer(const std::string& port, const std::string& spool) {
        std::filesystem::create_directories(spool);
        std::string script = SourceRoot() + "/tests/e2e/smtpd.py";
        std::vector<std::string> argv = {"/usr/bin/python3", script, "--port", port,
                                         "--spool",          spool};
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (::posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
        // Ready once it accepts a connection.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            if (CanConnect(port)) {
                ready_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling, with deadline
        }
    }
    ~OwnServer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    OwnServer(const OwnServer&) = delete;
    OwnServer& operator=(const OwnServer&) = delete;
    bool ready() const { return ready_; }

  private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace ravenpost::test
