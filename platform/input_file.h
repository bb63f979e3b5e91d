// A file opened for reading from start to end, for content that is streamed from disk (an
// attachment): its size when opened, reads in large blocks, and the system's reason for a
// failure in words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ravenpost {

class TInputFile {
public:
    TInputFile() = default;
    ~TInputFile();
    TInputFile(const TInputFile&) = delete;
    TInputFile& operator=(const TInputFile&) = delete;

    // Opens a regular file (closing any file open before). False when it cannot be opened or
    // is not a regular file; Error() then says why ("No such file or directory",
    // "Permission denied", "is a directory").
    bool Open(const std::string& path);
    // The size when it was opened, in bytes.
    std::int64_t Size() const { return size_; }
    // Reads up to max bytes into buffer: the count, 0 at the end, -1 on a failure (Error()).
    std::int64_t Read(char* buffer, std::size_t max);
    void Close();
    const std::string& Error() const { return error_; }

private:
    int fd_ = -1;
    std::int64_t size_ = 0;
    std::string error_;
};

}  // namespace ravenpost
