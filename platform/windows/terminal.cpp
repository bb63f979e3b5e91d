// The console of Windows: whether standard input is one, and a line read without echo.
#include "platform/terminal.h"

#include <windows.h>

#include <cstdio>

namespace ravenpost {

namespace {

HANDLE consoleInput = nullptr;
DWORD savedMode = 0;
volatile LONG echoIsOff = 0;

// Ctrl+C or closing the window while echo is off: echo comes back before the process ends.
BOOL WINAPI RestoreEcho(DWORD) {
    if (::InterlockedExchange(&echoIsOff, 0) != 0) ::SetConsoleMode(consoleInput, savedMode);
    return FALSE;  // the default handling (ending the process) follows
}

void WriteToError(const std::string& text) {
    std::fflush(stderr);
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()),
                &written, nullptr);
}

}  // namespace

bool StandardInputIsTerminal() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

bool ReadHiddenLine(const std::string& prompt, std::string& line) {
    line.clear();
    consoleInput = ::GetStdHandle(STD_INPUT_HANDLE);
    if (!::GetConsoleMode(consoleInput, &savedMode)) return false;
    ::SetConsoleCtrlHandler(RestoreEcho, TRUE);
    WriteToError(prompt);
    const DWORD quiet = (savedMode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT;
    if (::SetConsoleMode(consoleInput, quiet)) ::InterlockedExchange(&echoIsOff, 1);
    // Byte by byte: nothing after the line may be swallowed, since the message text may
    // follow on the same input.
    bool complete = false;
    for (;;) {
        char c = 0;
        DWORD n = 0;
        if (!::ReadFile(consoleInput, &c, 1, &n, nullptr) || n == 0) break;
        if (c == '\n') {
            complete = true;
            break;
        }
        line += c;
    }
    if (::InterlockedExchange(&echoIsOff, 0) != 0) ::SetConsoleMode(consoleInput, savedMode);
    ::SetConsoleCtrlHandler(RestoreEcho, FALSE);
    WriteToError("\r\n");  // the person still sees the line end
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!complete) line.clear();
    return complete;
}

}  // namespace ravenpost
