/*
 * Loads a DLL by its UTF-8 name and looks up its exports by name; a failed load returns null with
 * the system's message in why, which a successful load leaves untouched.
 */
#include "platform/shared_library.h"

#include <windows.h>

#include "platform/windows/system_text.h"

namespace ravenpost {

void* LoadSharedLibrary(const std::string& name, std::string& why) {
    HMODULE library = ::LoadLibraryW(WideText(name).c_str());
    if (library == nullptr) why = SystemErrorText(::GetLastError());
    return reinterpret_cast<void*>(library);
}

void* SharedLibrarySymbol(void* library, const char* name) {
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

}  // namespace ravenpost
