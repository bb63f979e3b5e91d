/*
 * Puts a message box's caption and text on standard error, and rings the bell of a terminal there.
 */
#include "platform/message_box.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace ravenpost {

int MessageBoxExA(void* /*owner*/, const char* text, const char* caption,
                  std::uint32_t /*style*/, std::uint16_t /*language*/) {
    std::string box;
    box += caption != nullptr ? caption : "Error";
    box += '\n';
    if (text != nullptr) box += text;
    box += '\n';
    // The box goes out in a single call, so that output of other threads through stderr cannot
    // land between its lines.
    std::fwrite(box.data(), 1, box.size(), stderr);
    std::fflush(stderr);
    return IDOK;
}

bool MessageBeep(std::uint32_t /*type*/) {
    if (::isatty(STDERR_FILENO) != 1) return false;
    // The bell bypasses stdio, so text still buffered is sent ahead of it.
    std::fflush(stderr);
    ssize_t written;
    do written = ::write(STDERR_FILENO, "\a", 1);
    while (written < 0 && errno == EINTR);
    return written == 1;
}

}  // namespace ravenpost
