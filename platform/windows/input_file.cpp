// A file streamed from disk on Windows, through the C run-time's descriptors so that the
// class is the same on both systems. Paths are UTF-8, as everywhere in the program.
#include "platform/input_file.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/windows/system_text.h"

namespace ravenpost {

TInputFile::~TInputFile() { Close(); }

bool TInputFile::Open(const std::string& path) {
    Close();
    error_.clear();
    size_ = 0;
    const std::wstring wide = WideText(path);
    // A folder cannot be opened as a file here at all ("Permission denied"): say what it is.
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        error_ = "is a directory";
        return false;
    }
    // Binary, so that no byte is changed; not inherited by programs started later; read once
    // from start to end.
    fd_ = ::_wopen(wide.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT | _O_SEQUENTIAL);
    if (fd_ < 0) {
        error_ = std::strerror(errno);
        return false;
    }
    struct _stat64 st {};
    if (::_fstat64(fd_, &st) != 0) {
        error_ = std::strerror(errno);
        Close();
        return false;
    }
    if ((st.st_mode & _S_IFMT) != _S_IFREG) {
        error_ = "is not a regular file";
        Close();
        return false;
    }
    size_ = static_cast<std::int64_t>(st.st_size);
    return true;
}

std::int64_t TInputFile::Read(char* buffer, std::size_t max) {
    if (fd_ < 0) {
        error_ = std::strerror(EBADF);
        return -1;
    }
    // _read counts in an unsigned int.
    const unsigned count = max > INT_MAX ? INT_MAX : static_cast<unsigned>(max);
    const int n = ::_read(fd_, buffer, count);
    if (n < 0) error_ = std::strerror(errno);
    return n;
}

void TInputFile::Close() {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = -1;
}

}  // namespace ravenpost
