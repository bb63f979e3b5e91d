// The platform's own reports on standard error: the message box, the beep and the report of
// an exception that nobody caught.
#include "platform/message_box.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>

#include "net/quorvel_error.h"
#include "platform/unhandled.h"

namespace ravenpost {
namespace {

// Points standard error at a pipe while it lives; Take() ends that and gives what came.
class CapturedStderr {
public:
    // Flushes first, so text buffered earlier still goes to the real standard error and not into
    // the capture. Nothing reads the pipe before Take(), so the captured output has to fit into
    // the pipe's own buffer or the writer would block.
    CapturedStderr() {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        if (::pipe2(pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        ::dup2(pipe_[1], STDERR_FILENO);
        ::close(pipe_[1]);
    }
    ~CapturedStderr() { Take(); }
    // A second call returns the same text without touching the descriptors, because saved_ is -1
    // by then. The destructor relies on this, and restores standard error when a test ends without
    // calling Take().
    std::string Take() {
        if (saved_ < 0) return text_;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);  // the pipe's last writer goes: reading ends
        ::close(saved_);
        saved_ = -1;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(pipe_[0], buf, sizeof buf)) > 0) text_.append(buf, static_cast<std::size_t>(n));
        ::close(pipe_[0]);
        return text_;
    }

private:
    int saved_ = -1;
    int pipe_[2] = {-1, -1};
    std::string text_;
};

TEST(MessageBox, CaptionThenTextOnStandardError) {
    CapturedStderr err;
    EXPECT_EQ(MessageBoxExA(nullptr, "the text", "the caption", MB_OK | MB_ICONEXCLAMATION, 0), IDOK);
    EXPECT_EQ(err.Take(), "the caption\nthe text\n");
}

TEST(MessageBeep, NothingWhenStandardErrorIsNoTerminal) {
    CapturedStderr err;
    // Standard error is a pipe during the capture, so the terminal check fails and nothing may be
    // written.
    EXPECT_FALSE(MessageBeep(0));
    EXPECT_EQ(err.Take(), "");
}

TEST(UnhandledException, NamesClassAndMessageAndGivesExitCodeOne) {
    struct Case {
        const char* name;
        std::function<int()> report;
        std::string line;
    };
    const Case cases[] = {
        {"own class",
         [] { return ReportUnhandledException(EQuorvelError("Socket library cannot be bound", 0, "x")); },
         "Exception EQuorvelError: Socket library cannot be bound\n"},
        {"base class", [] { return ReportUnhandledException(Exception("plain")); },
         "Exception Exception: plain\n"},
        {"no std::exception", [] { return ReportUnknownException(); },
         "Exception (unknown): an exception of a type that is no std::exception\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedStderr err;
        EXPECT_EQ(c.report(), 1);
        EXPECT_EQ(err.Take(), "Application Error\n" + c.line);
    }
    CapturedStderr err;
    EXPECT_EQ(ReportUnhandledException(std::runtime_error("boom")), 1);
    // Checks only the tail, since the class name printed for a library exception is not fixed
    // here.
    EXPECT_NE(err.Take().find(": boom\n"), std::string::npos);
}

}  // namespace
}  // namespace ravenpost
