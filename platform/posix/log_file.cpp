#include "platform/log_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ravenpost {

std::string AppendToLogFile(const std::string& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::strerror(errno);
    // O_APPEND alone keeps one write whole on a local file; the lock also keeps records whole
    // where a write may be cut short (a full disk, a network file system) and the rest follows.
    int locked;
    do locked = ::flock(fd, LOCK_EX);
    while (locked != 0 && errno == EINTR);
    std::string error;
    if (locked != 0) error = std::strerror(errno);
    std::size_t done = 0;
    while (error.empty() && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            error = std::strerror(errno);
        else
            done += static_cast<std::size_t>(n);
    }
    // Closing the descriptor releases the lock.
    if (::close(fd) != 0 && error.empty()) error = std::strerror(errno);
    return error;
}

void WriteSystemLog(TSystemLogLevel level, const std::string& line) {
    // The identity is set once; the log's connection is made by the first line.
    static const bool opened = [] {
        ::openlog("ravenpost", LOG_PID, LOG_MAIL);
        return true;
    }();
    (void)opened;
    ::syslog(level == TSystemLogLevel::Warning ? LOG_WARNING : LOG_INFO, "%s", line.c_str());
}

}  // namespace ravenpost
