/*
 * Converts between UTF-8 and UTF-16 and turns system error numbers into messages. Both conversions
 * ask the system twice, first for the length and then for the text, and give an empty string when
 * no length comes back. SystemErrorText fetches its message as UTF-16 and passes it through
 * Utf8Text.
 */
#include "platform/windows/system_text.h"

#include <windows.h>

namespace ravenpost {

std::wstring WideText(const std::string& text) {
    if (text.empty()) return {};
    // The size is given, so the length counts no terminating null: the two UTF-8 bytes of "é" give
    // 1.
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(),
                                             static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
    if (length > 0)
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                              wide.data(), length);
    return wide;
}

std::string Utf8Text(const std::wstring& text) {
    if (text.empty()) return {};
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                             nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    if (length > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                              narrow.data(), length, nullptr, nullptr);
    return narrow;
}

std::string SystemErrorText(std::uint32_t error) {
    wchar_t* buffer = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = length > 0 ? Utf8Text(std::wstring(buffer, length)) : std::string();
    // FormatMessageW allocated this buffer itself, and LocalFree is its matching release.
    if (buffer != nullptr) ::LocalFree(buffer);
    // Messages usually end in a full stop and a line break: "Access is denied.\r\n" becomes
    // "Access is denied".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.'))
        text.pop_back();
    // A number without a message still gives text, so callers can take an empty string as success.
    if (text.empty()) text = "system error " + std::to_string(error);
    return text;
}

}  // namespace ravenpost
