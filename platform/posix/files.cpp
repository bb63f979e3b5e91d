#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ravenpost {

TFileRead ReadWholeFile(const std::string& path, std::int64_t limit) {
    TFileRead result;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        result.Found = errno != ENOENT && errno != ENOTDIR;
        result.Error = std::strerror(errno);
        return result;
    }
    result.Found = true;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        result.Error = std::strerror(errno);
        ::close(fd);
        return result;
    }
    if (S_ISDIR(st.st_mode)) {
        result.Error = "is a directory";
        ::close(fd);
        return result;
    }
    result.ReadableByOthers = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
    // One allocation for a file of known size: a large message text is held once, not grown
    // through copies.
    if (S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= limit)
        result.Content.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result.Error = std::strerror(errno);
            break;
        }
        if (n == 0) {
            result.Read = true;
            break;
        }
        if (static_cast<std::int64_t>(result.Content.size()) + n > limit) {
            result.Error = "larger than " + std::to_string(limit) + " bytes";
            break;
        }
        result.Content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!result.Read) result.Content.clear();
    return result;
}

std::string ApplicationDataFolder() { return {}; }

}  // namespace ravenpost
