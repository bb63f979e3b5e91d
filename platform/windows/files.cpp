// Reading a whole file on Windows. Paths are UTF-8, as everywhere in the program.
#include "platform/files.h"

#include <windows.h>

#include <string>

#include "platform/windows/system_text.h"

namespace ravenpost {

TFileRead ReadWholeFile(const std::string& path, std::int64_t limit) {
    TFileRead result;
    const HANDLE file = ::CreateFileW(WideText(path).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        result.Found = error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
        // A folder opened as a file is refused with "access denied"; say what it is.
        const DWORD attributes = ::GetFileAttributesW(WideText(path).c_str());
        result.Error = attributes != INVALID_FILE_ATTRIBUTES &&
                               (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                           ? "is a directory"
                           : SystemErrorText(error);
        return result;
    }
    result.Found = true;
    // Who else may read the file is a matter of its access list, which this does not judge;
    // a user's profile folders are private by default.
    result.ReadableByOthers = false;
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart <= limit)
        result.Content.reserve(static_cast<std::size_t>(size.QuadPart));
    char buffer[16384];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(file, buffer, sizeof buffer, &n, nullptr)) {
            result.Error = SystemErrorText(::GetLastError());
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
        result.Content.append(buffer, n);
    }
    ::CloseHandle(file);
    if (!result.Read) result.Content.clear();
    return result;
}

std::string ApplicationDataFolder() {
    wchar_t folder[MAX_PATH];
    const DWORD n = ::GetEnvironmentVariableW(L"APPDATA", folder, MAX_PATH);
    return n > 0 && n < MAX_PATH ? Utf8Text(std::wstring(folder, n)) : std::string();
}

std::string FileNameOfPath(const std::string& path) {
    const std::size_t separator = path.find_last_of("/\\:");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

}  // namespace ravenpost
