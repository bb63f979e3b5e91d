#include "platform/terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace ravenpost {

namespace {

// The settings to restore when a signal ends the process while echo is off.
struct termios savedSettings;
volatile sig_atomic_t echoIsOff = 0;

void RestoreAndReraise(int signal) {
    if (echoIsOff != 0) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedSettings);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void WriteToError(const std::string& text) {
    std::fflush(stderr);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

bool StandardInputIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

bool ReadHiddenLine(const std::string& prompt, std::string& line) {
    line.clear();
    if (!StandardInputIsTerminal() || ::tcgetattr(STDIN_FILENO, &savedSettings) != 0)
        return false;
    struct termios quiet = savedSettings;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    quiet.c_lflag |= ECHONL;  // the person still sees the line end
    struct sigaction restore {};
    restore.sa_handler = RestoreAndReraise;
    sigemptyset(&restore.sa_mask);
    struct sigaction oldInt {}, oldTerm {}, oldQuit {}, oldHup {};
    ::sigaction(SIGINT, &restore, &oldInt);
    ::sigaction(SIGTERM, &restore, &oldTerm);
    ::sigaction(SIGQUIT, &restore, &oldQuit);
    ::sigaction(SIGHUP, &restore, &oldHup);

    WriteToError(prompt);
    echoIsOff = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0 ? 1 : 0;
    // Byte by byte straight from the descriptor: nothing after the line may be swallowed
    // into a buffer, since the message text may follow on the same input.
    bool complete = false;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (c == '\n') {
            complete = true;
            break;
        }
        line += c;
    }
    if (echoIsOff != 0) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedSettings);
    echoIsOff = 0;
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGTERM, &oldTerm, nullptr);
    ::sigaction(SIGQUIT, &oldQuit, nullptr);
    ::sigaction(SIGHUP, &oldHup, nullptr);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!complete) line.clear();
    return complete;
}

}  // namespace ravenpost
