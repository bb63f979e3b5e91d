// Runs a program as a child process with its standard output and standard error captured,
// under a deadline after which it is killed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace ravenpost::test {

struct ChildResult {
    bool exited = false;  // ended by itself (not by a signal, not killed at the deadline)
    int exitCode = -1;
    bool timedOut = false;
    std::string out;  // standard output
    std::string err;  // standard error (what the terminal got, when it was one)
};

// Starts argv[0] with the arguments, standard input from the file stdinPath (/dev/null by
// default), and waits for it, at most timeoutMs. With stderrTerminal, standard error is a
// pseudo-terminal instead of a pipe.
inline ChildResult RunChild(const std::vector<std::string>& argv, int timeoutMs = 30000,
                            bool stderrTerminal = false,
                            const std::string& stdinPath = "/dev/null") {
    auto fail = [](const char* what) { throw std::runtime_error(what); };
    int outPipe[2], errPipe[2] = {-1, -1};
    if (::pipe2(outPipe, O_CLOEXEC) != 0) fail("pipe");
    int errRead = -1, errWrite = -1;
    if (stderrTerminal) {
        errRead = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (errRead < 0 || ::grantpt(errRead) != 0 || ::unlockpt(errRead) != 0) fail("pty");
        errWrite = ::open(::ptsname(errRead), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (errWrite < 0) fail("pty slave");
    } else {
        if (::pipe2(errPipe, O_CLOEXEC) != 0) fail("pipe");
        errRead = errPipe[0];
        errWrite = errPipe[1];
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, stdinPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errWrite, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errWrite);
    if (spawned != 0) {
        ::close(outPipe[0]);
        ::close(errRead);
        fail("posix_spawn");
    }

    ChildResult result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errRead, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // End of a pipe; a terminal whose last other user left reads EIO.
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (pollfd& p : fds)
        if (p.fd >= 0) ::close(p.fd);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!result.timedOut && WIFEXITED(status)) {
        result.exited = true;
        result.exitCode = WEXITSTATUS(status);
    }
    return result;
}

#ifdef RAVENPOST_BINARY
// This build's program with the arguments, standard input from the file stdinPath.
inline ChildResult RunProgram(std::vector<std::string> args,
                              const std::string& stdinPath = "/dev/null") {
    args.insert(args.begin(), RAVENPOST_BINARY);
    return RunChild(args, 30000, false, stdinPath);
}
#endif

}  // namespace ravenpost::test
