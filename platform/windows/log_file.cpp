// A log file on Windows. Paths are UTF-8, as everywhere in the program.
#include "platform/log_file.h"

#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/windows/system_text.h"

namespace ravenpost {

std::string AppendToLogFile(const std::string& path, std::string_view bytes) {
    // Opened for appending only, every write goes to the end of the file as it is then; read
    // access is asked too because LockFileEx wants it or full write access.
    const HANDLE file = ::CreateFileW(WideText(path).c_str(), GENERIC_READ | FILE_APPEND_DATA,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return SystemErrorText(::GetLastError());
    std::string error;
    OVERLAPPED whole{};
    if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole))
        error = SystemErrorText(::GetLastError());
    std::size_t done = 0;
    while (error.empty() && done < bytes.size()) {
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(file, bytes.data() + done, chunk, &written, nullptr))
            error = SystemErrorText(::GetLastError());
        done += written;
    }
    // Closing the handle releases the lock.
    ::CloseHandle(file);
    return error;
}

// Windows has no system log of this kind (its event log wants a registered message source,
// which a program run from a folder does not have): the line is dropped. The file log works.
void WriteSystemLog(TSystemLogLevel, const std::string&) {}

}  // namespace ravenpost
