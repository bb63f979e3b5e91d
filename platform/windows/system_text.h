// Text conversions that the Windows platform files share: UTF-8 to the system's UTF-16, and a
// system error number to its message.
#pragma once

#include <cstdint>
#include <string>

namespace ravenpost {

// The UTF-8 text as UTF-16 for the system's wide calls.
std::wstring WideText(const std::string& text);
// The UTF-16 text as UTF-8.
std::string Utf8Text(const std::wstring& text);
// The system's message for an error number of GetLastError, in one line without the final
// full stop ("The system cannot find the file specified").
std::string SystemErrorText(std::uint32_t error);

}  // namespace ravenpost
