#include "platform/standard_input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ravenpost {

std::string ReadStandardInput(std::string& out) {
    constexpr std::size_t kChunk = 64 * 1024;
    constexpr std::size_t kWindow = 1024 * 1024;
    // A redirected file says its size: one allocation for all of it.
    struct stat info {};
    if (::fstat(STDIN_FILENO, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
        out.reserve(out.size() + static_cast<std::size_t>(info.st_size) + 1);
    for (;;) {
        const std::size_t used = out.size();
        if (out.capacity() - used < kChunk) out.reserve(std::max(out.capacity() * 2, used + kChunk));
        // Only a bounded window is opened (and zero-filled) for each read, so reading stays
        // linear however small the pieces are that a pipe hands over.
        out.resize(used + std::min(out.capacity() - used, kWindow));
        const ssize_t n = ::read(STDIN_FILENO, out.data() + used, out.size() - used);
        const int error = errno;
        out.resize(used + (n > 0 ? static_cast<std::size_t>(n) : 0));
        if (n == 0) return {};
        if (n < 0 && error != EINTR) return std::strerror(error);
    }
}

}  // namespace ravenpost
