#include "platform/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ravenpost {

TInputFile::~TInputFile() { Close(); }

bool TInputFile::Open(const std::string& path) {
    Close();
    error_.clear();
    size_ = 0;
    // Non-blocking, so that a FIFO given by mistake is refused instead of waited on; a
    // regular file ignores the flag.
    do fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
        error_ = std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        error_ = std::strerror(errno);
        Close();
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error_ = S_ISDIR(st.st_mode) ? "is a directory" : "is not a regular file";
        Close();
        return false;
    }
    size_ = static_cast<std::int64_t>(st.st_size);
    // Read once from start to end: let the kernel read ahead further.
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    return true;
}

std::int64_t TInputFile::Read(char* buffer, std::size_t max) {
    if (fd_ < 0) {
        error_ = std::strerror(EBADF);
        return -1;
    }
    ssize_t n;
    do n = ::read(fd_, buffer, max);
    while (n < 0 && errno == EINTR);
    if (n < 0) error_ = std::strerror(errno);
    return n;
}

void TInputFile::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace ravenpost
