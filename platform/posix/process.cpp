#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace ravenpost {

namespace {

// Closes the descriptor when the owner goes.
class TFd {
public:
    explicit TFd(int fd = -1) : fd_(fd) {}
    ~TFd() { Reset(); }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return fd_; }
    void Reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

std::string SystemText(int code) { return std::strerror(code); }

// The controlling terminal when this process has its foreground, else -1. The command runs
// in a group of its own, which must be handed the foreground to read a prompt's answer:
// reading it from the background would stop the command (SIGTTIN) until its deadline.
int ForegroundTerminal() {
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty >= 0 && ::tcgetpgrp(tty) == ::getpgrp()) return tty;
    if (tty >= 0) ::close(tty);
    return -1;
}

void TakeTerminalBack(int tty) {
    // From the background, tcsetpgrp stops the caller with SIGTTOU unless it is blocked.
    sigset_t ttou, old;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    ::pthread_sigmask(SIG_BLOCK, &ttou, &old);
    ::tcsetpgrp(tty, ::getpgrp());
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

TCommandResult RunShellCommand(const std::string& command, std::size_t outputLimit,
                               std::int32_t deadlineMs) {
    TCommandResult result;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        result.Error = "pipe: " + SystemText(errno);
        return result;
    }
    TFd readEnd(ends[0]), writeEnd(ends[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), 1);
    // A group of its own, so that the deadline ends whatever the command has started too:
    // those would hold the output pipe open and run on unseen.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const TFd terminal(ForegroundTerminal());
    if (terminal.Get() >= 0) posix_spawn_file_actions_addtcsetpgrp_np(&actions, terminal.Get());
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, "/bin/sh", &actions, &attributes,
                                      const_cast<char* const*>(argv), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    writeEnd.Reset();  // the child holds its own copy; ours would keep the pipe open forever
    if (spawned != 0) {
        if (terminal.Get() >= 0) TakeTerminalBack(terminal.Get());  // a failed exec may have had it
        result.Error = "cannot start /bin/sh: " + SystemText(spawned);
        return result;
    }
    result.Started = true;

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(deadlineMs < 0 ? 0 : deadlineMs);
    bool killed = false;
    for (;;) {
        int wait = -1;
        if (deadlineMs >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                ::kill(-pid, SIGKILL);
                killed = true;
                break;
            }
            wait = static_cast<int>(left.count());
        }
        pollfd p{readEnd.Get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            result.Error = "poll: " + SystemText(errno);
            ::kill(-pid, SIGKILL);
            killed = true;
            break;
        }
        if (ready == 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(readEnd.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // every writer has closed its end
        const std::size_t room = outputLimit - result.Output.size();
        result.Output.append(buffer, static_cast<std::size_t>(n) < room
                                         ? static_cast<std::size_t>(n) : room);
    }
    // Once killed, the group is not read to its end: a process that left the group (a new
    // session) could hold the pipe open for as long as it likes.
    readEnd.Reset();

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (terminal.Get() >= 0) TakeTerminalBack(terminal.Get());
    result.Finished = !killed;
    if (!killed && WIFEXITED(status)) result.ExitStatus = WEXITSTATUS(status);
    return result;
}

}  // namespace ravenpost
