#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ravenpost {

namespace {

std::string ReadDescriptor(int fd, std::string& out) {
    // Grown in large steps: a big input must not be copied over and over.
    constexpr std::size_t kChunk = 64 * 1024;
    constexpr std::size_t kWindow = 1024 * 1024;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
        out.reserve(out.size() + static_cast<std::size_t>(info.st_size));
    for (;;) {
        const std::size_t used = out.size();
        if (out.capacity() - used < kChunk) out.reserve(std::max(out.capacity() * 2, used + kChunk));
        // Only a bounded window is opened (and zero-filled) for each read, so reading stays
        // linear however small the pieces are that a pipe hands over.
        out.resize(used + std::min(out.capacity() - used, kWindow));
        const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n < 0 && errno == EINTR) {
            out.resize(used);
            continue;
        }
        if (n < 0) {
            const int error = errno;
            out.resize(used);
            return std::strerror(error);
        }
        out.resize(used + static_cast<std::size_t>(n));
        if (n == 0) return {};
    }
}

}  // namespace

std::string ReadWholeFile(const std::string& path, std::string& out) {
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::strerror(errno);
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        ::close(fd);
        return std::strerror(EISDIR);
    }
    std::string error = ReadDescriptor(fd, out);
    ::close(fd);
    return error;
}

std::string ReadStandardInput(std::string& out) { return ReadDescriptor(STDIN_FILENO, out); }

bool OthersMayRead(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    return (info.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

}  // namespace ravenpost
