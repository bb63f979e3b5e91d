// The file operations over POSIX.
#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace ravenpost {

namespace {

// Turns errno into the error record, so it has to run before any other call can change errno. The
// result is false in every case, which lets callers write "call == 0 || Fail(error)".
bool Fail(TFileError& error) {
    const int code = errno;
    error.Text = std::strerror(code);
    // ENOTDIR means that a parent in the path is not a folder, so nothing can exist under that
    // name either.
    error.NotFound = code == ENOENT || code == ENOTDIR;
    return false;
}

int Fd(FileHandle file) { return static_cast<int>(file); }

bool MakeFolder(const std::string& path, TFileError& error) {
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    if (errno != EEXIST) return Fail(error);
    struct stat st {};
    // An existing entry is good enough if it is a folder; stat follows links, so a link to a
    // folder passes too.
    if (::stat(path.c_str(), &st) != 0) return Fail(error);
    if (S_ISDIR(st.st_mode)) return true;
    // The stat succeeded and left no reason in errno, so one is put there for Fail to report.
    errno = ENOTDIR;
    return Fail(error);
}

FileHandle CreateExclusive(const std::string& path, TFileError& error) {
    int fd;
    // With O_EXCL an existing name is an error, so of several processes creating the same file
    // just one succeeds.
    do fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) Fail(error);
    return fd < 0 ? kNoFile : fd;
}

FileHandle OpenRead(const std::string& path, TFileError& error) {
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) Fail(error);
    return fd < 0 ? kNoFile : fd;
}

// One write may take fewer bytes than asked, hence the loop. After a failure the first part of the
// data may already be in the file.
bool Write(FileHandle file, const char* data, std::size_t size, TFileError& error) {
    while (size > 0) {
        const ssize_t n = ::write(Fd(file), data, size > SSIZE_MAX ? SSIZE_MAX : size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(error);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads at the offset without moving the file's own position. The count may be less than max, and
// 0 means the offset is at or past the end.
std::int64_t ReadAt(FileHandle file, char* buffer, std::size_t max, std::int64_t offset,
                    TFileError& error) {
    for (;;) {
        const ssize_t n = ::pread(Fd(file), buffer, max > SSIZE_MAX ? SSIZE_MAX : max, offset);
        if (n >= 0) return n;
        if (errno != EINTR) {
            Fail(error);
            return -1;
        }
    }
}

bool FileSize(FileHandle file, std::int64_t& size, TFileError& error) {
    struct stat st {};
    if (::fstat(Fd(file), &st) != 0) return Fail(error);
    size = st.st_size;
    return true;
}

bool SyncFile(FileHandle file, TFileError& error) { return ::fsync(Fd(file)) == 0 || Fail(error); }

// Syncing a file does not cover its name: a creation or rename is only sure to outlast a crash
// once the folder is synced as well.
bool SyncFolder(const std::string& path, TFileError& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(error);
    // Fail has to read errno before the close below can replace it.
    const bool synced = ::fsync(fd) == 0 || Fail(error);
    ::close(fd);
    return synced;
}

bool Rename(const std::string& from, const std::string& to, TFileError& error) {
    return ::rename(from.c_str(), to.c_str()) == 0 || Fail(error);
}

bool Remove(const std::string& path, TFileError& error) {
    return ::unlink(path.c_str()) == 0 || Fail(error);
}

bool ListFolder(const std::string& path, std::vector<std::string>& names, TFileError& error) {
    names.clear();
    DIR* folder = ::opendir(path.c_str());
    if (folder == nullptr) return Fail(error);
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart, so
        // it is cleared before each call.
        errno = 0;
        const dirent* item = ::readdir(folder);
        if (item == nullptr) break;
        if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0)
            names.emplace_back(item->d_name);
    }
    const bool listed = errno == 0 || Fail(error);
    ::closedir(folder);
    return listed;
}

bool Status(const std::string& path, TFileStatus& status, TFileError& error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Fail(error);
    status.Size = st.st_size;
    status.ModifiedAt = st.st_mtime;
    return true;
}

// False with busy set means someone else holds the lock, and error is then left alone. False
// without busy is a real failure.
bool LockExclusive(FileHandle file, bool& busy, TFileError& error) {
    busy = false;
    for (;;) {
        if (::flock(Fd(file), LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EWOULDBLOCK) {
            busy = true;
            return false;
        }
        if (errno != EINTR) return Fail(error);
    }
}

// Tells whether the path still names the open file, which may have been renamed, replaced or
// deleted since it was opened. Inode and device together identify a file; a link count of 0 means
// its last name is gone.
bool IsAtPath(FileHandle file, const std::string& path) {
    struct stat open {};
    struct stat named {};
    if (::fstat(Fd(file), &open) != 0 || ::stat(path.c_str(), &named) != 0) return false;
    return open.st_nlink > 0 && open.st_ino == named.st_ino && open.st_dev == named.st_dev;
}

void Close(FileHandle file) {
    if (file != kNoFile) ::close(Fd(file));
}

// The entries are matched to the table's members by position, so both orders must change together.
constexpr FileSystemApi kPosixFileSystem{
    &MakeFolder, &CreateExclusive, &OpenRead,      &Write,    &ReadAt,
    &FileSize,   &SyncFile,        &SyncFolder,    &Rename,   &Remove,
    &ListFolder, &Status,          &LockExclusive, &IsAtPath, &Close,
};

}  // namespace

// This copy can be changed at run time, while DefaultFileSystemApi keeps giving the unchanged
// table.
FileSystemApi fileSystemApi = kPosixFileSystem;

const FileSystemApi& DefaultFileSystemApi() { return kPosixFileSystem; }

}  // namespace ravenpost
