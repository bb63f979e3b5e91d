// The file operations on Windows. Paths are UTF-8, as everywhere in the program.
#include "platform/file_system.h"

#include <windows.h>

#include <climits>
#include <cstring>
#include <vector>

#include "platform/windows/system_text.h"

namespace ravenpost {

namespace {

bool Fail(TFileError& error, DWORD code = ::GetLastError()) {
    error.Text = SystemErrorText(code);
    error.NotFound = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    return false;
}

HANDLE Handle(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

// Every open lets others read, write, rename and delete the file, as POSIX does: a message
// being sent can still be listed, and replaced by its own update.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Seconds since 1970 of a file time (100 ns units since 1601).
std::int64_t UnixSeconds(const FILETIME& time) {
    const std::int64_t ticks =
        (static_cast<std::int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return ticks / 10000000 - 11644473600LL;
}

bool MakeFolder(const std::string& path, TFileError& error) {
    const std::wstring wide = WideText(path);
    if (::CreateDirectoryW(wide.c_str(), nullptr)) return true;
    const DWORD code = ::GetLastError();
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (code == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return true;
    return Fail(error, code);
}

FileHandle Open(const std::string& path, DWORD access, DWORD disposition, TFileError& error) {
    const HANDLE file = ::CreateFileW(WideText(path).c_str(), access, kShareAll, nullptr,
                                      disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        Fail(error);
        return kNoFile;
    }
    return reinterpret_cast<FileHandle>(file);
}

FileHandle CreateExclusive(const std::string& path, TFileError& error) {
    return Open(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, error);
}

FileHandle OpenRead(const std::string& path, TFileError& error) {
    return Open(path, GENERIC_READ, OPEN_EXISTING, error);
}

bool Write(FileHandle file, const char* data, std::size_t size, TFileError& error) {
    while (size > 0) {
        const DWORD count = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD n = 0;
        if (!::WriteFile(Handle(file), data, count, &n, nullptr)) return Fail(error);
        data += n;
        size -= n;
    }
    return true;
}

std::int64_t ReadAt(FileHandle file, char* buffer, std::size_t max, std::int64_t offset,
                    TFileError& error) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD count = max > 0x40000000 ? 0x40000000 : static_cast<DWORD>(max);
    DWORD n = 0;
    if (!::ReadFile(Handle(file), buffer, count, &n, &at)) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_HANDLE_EOF) return 0;
        Fail(error, code);
        return -1;
    }
    return n;
}

bool FileSize(FileHandle file, std::int64_t& size, TFileError& error) {
    LARGE_INTEGER value{};
    if (!::GetFileSizeEx(Handle(file), &value)) return Fail(error);
    size = value.QuadPart;
    return true;
}

bool SyncFile(FileHandle file, TFileError& error) {
    return ::FlushFileBuffers(Handle(file)) || Fail(error);
}

bool SyncFolder(const std::string&, TFileError&) { return true; }

// Renames over a name that is held open, as POSIX does (Windows 10 1809 and later, on NTFS).
bool RenameOverOpenFile(const std::wstring& from, const std::wstring& to) {
    const HANDLE file = ::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    // FILE_RENAME_INFO with its flags word (replace if it exists, POSIX semantics), which
    // older headers declare as a BOOLEAN at the same place.
    constexpr DWORD kReplacePosix = 0x1 | 0x2;
    // FileRenameInfoEx, which older headers lack.
    constexpr auto kRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
    const std::size_t size = sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t);
    std::vector<char> buffer(size, 0);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    std::memcpy(buffer.data(), &kReplacePosix, sizeof kReplacePosix);
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, to.c_str(), (to.size() + 1) * sizeof(wchar_t));
    const bool renamed =
        ::SetFileInformationByHandle(file, kRenameInfoEx, info, static_cast<DWORD>(size));
    ::CloseHandle(file);
    return renamed;
}

bool Rename(const std::string& from, const std::string& to, TFileError& error) {
    const std::wstring wideFrom = WideText(from);
    const std::wstring wideTo = WideText(to);
    if (::MoveFileExW(wideFrom.c_str(), wideTo.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    const DWORD code = ::GetLastError();
    // A name that is open (the message an update rewrites is held by its lock) cannot be
    // replaced the classic way.
    if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) return Fail(error, code);
    if (RenameOverOpenFile(wideFrom, wideTo)) return true;
    // Where the system cannot, the open file is moved aside (every open here lets it), and
    // goes once its last handle closes.
    const std::wstring aside = wideTo + L".replaced";
    if (!::MoveFileExW(wideTo.c_str(), aside.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return Fail(error, code);
    if (!::MoveFileExW(wideFrom.c_str(), wideTo.c_str(), MOVEFILE_WRITE_THROUGH)) {
        const DWORD failure = ::GetLastError();
        ::MoveFileExW(aside.c_str(), wideTo.c_str(), MOVEFILE_WRITE_THROUGH);
        return Fail(error, failure);
    }
    ::DeleteFileW(aside.c_str());
    return true;
}

bool Remove(const std::string& path, TFileError& error) {
    return ::DeleteFileW(WideText(path).c_str()) || Fail(error);
}

bool ListFolder(const std::string& path, std::vector<std::string>& names, TFileError& error) {
    names.clear();
    WIN32_FIND_DATAW found{};
    const HANDLE search = ::FindFirstFileW(WideText(path + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return Fail(error);
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(Utf8Text(name));
    } while (::FindNextFileW(search, &found));
    const DWORD code = ::GetLastError();
    ::FindClose(search);
    return code == ERROR_NO_MORE_FILES || Fail(error, code);
}

bool Status(const std::string& path, TFileStatus& status, TFileError& error) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(WideText(path).c_str(), GetFileExInfoStandard, &data))
        return Fail(error);
    status.Size = (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    status.ModifiedAt = UnixSeconds(data.ftLastWriteTime);
    return true;
}

bool LockExclusive(FileHandle file, bool& busy, TFileError& error) {
    busy = false;
    // One byte far past any end: a lock of the bytes themselves would keep other processes
    // from reading the file (to list it).
    OVERLAPPED at{};
    at.OffsetHigh = 0x7FFFFFFF;
    if (::LockFileEx(Handle(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                     &at))
        return true;
    const DWORD code = ::GetLastError();
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
        busy = true;
        return false;
    }
    return Fail(error, code);
}

bool IsAtPath(FileHandle file, const std::string& path) {
    BY_HANDLE_FILE_INFORMATION open{}, named{};
    if (!::GetFileInformationByHandle(Handle(file), &open) || open.nNumberOfLinks == 0)
        return false;
    const HANDLE other = ::CreateFileW(WideText(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (other == INVALID_HANDLE_VALUE) return false;
    const bool got = ::GetFileInformationByHandle(other, &named);
    ::CloseHandle(other);
    return got && open.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
           open.nFileIndexHigh == named.nFileIndexHigh && open.nFileIndexLow == named.nFileIndexLow;
}

void Close(FileHandle file) {
    if (file != kNoFile) ::CloseHandle(Handle(file));
}

constexpr FileSystemApi kWindowsFileSystem{
    &MakeFolder, &CreateExclusive, &OpenRead,      &Write,    &ReadAt,
    &FileSize,   &SyncFile,        &SyncFolder,    &Rename,   &Remove,
    &ListFolder, &Status,          &LockExclusive, &IsAtPath, &Close,
};

}  // namespace

FileSystemApi fileSystemApi = kWindowsFileSystem;

const FileSystemApi& DefaultFileSystemApi() { return kWindowsFileSystem; }

}  // namespace ravenpost
