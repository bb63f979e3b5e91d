// Standard input read whole, as bytes, on Windows.
#include "platform/standard_input.h"

#include <windows.h>

#include <algorithm>

#include "platform/windows/system_text.h"

namespace ravenpost {

std::string ReadStandardInput(std::string& out) {
    constexpr std::size_t kChunk = 64 * 1024;
    constexpr DWORD kWindow = 1024 * 1024;
    // Straight from the handle: no C run-time text mode that would drop CR bytes.
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE) return {};
    LARGE_INTEGER size{};
    if (::GetFileType(input) == FILE_TYPE_DISK && ::GetFileSizeEx(input, &size) && size.QuadPart > 0)
        out.reserve(out.size() + static_cast<std::size_t>(size.QuadPart) + 1);
    for (;;) {
        const std::size_t used = out.size();
        if (out.capacity() - used < kChunk) out.reserve(std::max(out.capacity() * 2, used + kChunk));
        out.resize(used + std::min<std::size_t>(out.capacity() - used, kWindow));
        DWORD n = 0;
        const BOOL ok = ::ReadFile(input, out.data() + used, static_cast<DWORD>(out.size() - used),
                                   &n, nullptr);
        const DWORD error = ok ? 0 : ::GetLastError();
        out.resize(used + n);
        // The writer of a pipe closing is the end of the input, as is a read of nothing.
        if ((ok && n == 0) || error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return {};
        if (!ok) return SystemErrorText(error);
    }
}

}  // namespace ravenpost
