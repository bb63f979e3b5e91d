#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
    // A file of known size is read straight into one allocation: a large message text is
    // held once and copied once. Whatever the size said, the reads go on to the end.
    std::size_t expected = 0;
    if (S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= limit)
        expected = static_cast<std::size_t>(st.st_size);
    // One byte more, so that the read that finds the end needs no larger allocation.
    result.Content.resize(expected + 1);
    std::size_t have = 0;
    for (;;) {
        if (have == result.Content.size())
            result.Content.resize(have + std::max<std::size_t>(16384, have / 8));
        const ssize_t n = ::read(fd, result.Content.data() + have, result.Content.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result.Error = std::strerror(errno);
            break;
        }
        if (n == 0) {
            result.Read = true;
            break;
        }
        have += static_cast<std::size_t>(n);
        if (static_cast<std::int64_t>(have) > limit) {
            result.Error = "larger than " + std::to_string(limit) + " bytes";
            break;
        }
    }
    result.Content.resize(have);
    ::close(fd);
    if (!result.Read) result.Content.clear();
    return result;
}

std::string ApplicationDataFolder() { return {}; }

std::string FileNameOfPath(const std::string& path) {
    const std::size_t separator = path.find_last_of("/");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

}  // namespace ravenpost
