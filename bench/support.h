// Helpers the benchmarks share: where the peers' sources live, starting and waiting for child
// processes, a free loopback port and waiting until a server listens on it, the median, and
// the peak memory of a program's run.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/source_root.h"

extern char** environ;

namespace ravenpost::bench {

using Clock = std::chrono::steady_clock;

// RAVENPOST_SHARED, else <source root>/../shared.
inline std::string SharedDir() {
    if (const char* dir = std::getenv("RAVENPOST_SHARED")) return dir;
    return test::SourceRoot() + "/../shared";
}

inline bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Starts argv with standard input from stdinPath (/dev/null unless given), output and error
// on /dev/null; -1 when it cannot start.
inline pid_t Spawn(const std::vector<std::string>& argv,
                   const std::string& stdinPath = "/dev/null") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, fd == 0 ? stdinPath.c_str() : "/dev/null",
                                         fd == 0 ? O_RDONLY : O_WRONLY, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int r = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return r == 0 ? pid : -1;
}

// Exit code, or -1 when it did not start or did not exit by itself.
inline int Wait(pid_t pid) {
    if (pid < 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A loopback port that was free a moment ago.
inline int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<::sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<::sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Polls until a server accepts a connection on the loopback port, or the deadline has passed;
// given the server's process (sink >= 0), also stops early with false once it has exited.
inline bool WaitListening(int port, pid_t sink = -1) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        int status = 0;
        if (sink >= 0 && ::waitpid(sink, &status, WNOHANG) == sink) return false;
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ::sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool up = ::connect(fd, reinterpret_cast<::sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (up) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

inline long VmHwmKib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// The peak resident size of the program's own image, in KiB; -1 when it could not be read.
// It is the VmHWM read at the program's exit stop under ptrace: the ru_maxrss that wait4
// gives also counts the pages the child inherited from this process before exec, which
// would make any program look as large as the benchmark itself.
inline long PeakKib(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    if (pid < 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);  // stopped after exec
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
             reinterpret_cast<void*>(static_cast<long>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL)));
    ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    long peak = -1;
    for (;;) {
        if (::waitpid(pid, &status, 0) < 0 || WIFEXITED(status) || WIFSIGNALED(status)) break;
        long signal = 0;
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8)))
            peak = VmHwmKib(pid);
        else
            signal = WSTOPSIG(status);  // pass the child's own signals on
        ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(signal));
    }
    return peak;
}

// The wall time of one run of argv (standard input from stdinPath), in ms; exitCode gets its
// exit code.
inline double TimedMs(const std::vector<std::string>& argv, int& exitCode,
                      const std::string& stdinPath = "/dev/null") {
    const auto start = Clock::now();
    exitCode = Wait(Spawn(argv, stdinPath));
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A file of random bytes: nothing for a cache or a compressor to gain.
inline void WriteRandomFile(const std::string& path, std::size_t bytes, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::uint64_t> block(1 << 17);
    std::ofstream out(path, std::ios::binary);
    for (std::size_t written = 0; written < bytes;) {
        for (auto& word : block) word = rng();
        const std::size_t n = std::min(bytes - written, block.size() * 8);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        written += n;
    }
}

// fastsink (shared/peers) built into dir and listening on a free loopback port, stopped when
// the object goes. Error says why when it could not be had.
class FastSink {
public:
    explicit FastSink(const std::string& dir) {
        const std::string source = SharedDir() + "/peers/fastsink.c";
        binary_ = dir + "/fastsink";
        if (!Exists(source)) {
            Error = "no " + source + " (set RAVENPOST_SHARED)";
            return;
        }
        if (Wait(Spawn({"cc", "-O2", "-o", binary_, source})) != 0) {
            Error = "cc could not build fastsink";
            return;
        }
        const int port = FreePort();
        pid_ = Spawn({binary_, std::to_string(port)});
        if (pid_ < 0 || !WaitListening(port, pid_)) {
            Error = "fastsink did not start";
            return;
        }
        Where = "127.0.0.1:" + std::to_string(port);
    }
    ~FastSink() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            Wait(pid_);
        }
        ::unlink(binary_.c_str());
    }
    FastSink(const FastSink&) = delete;
    FastSink& operator=(const FastSink&) = delete;

    std::string Error;
    std::string Where;  // "127.0.0.1:PORT"

private:
    std::string binary_;
    pid_t pid_ = -1;
};

}  // namespace ravenpost::bench
