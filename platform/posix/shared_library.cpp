#include "platform/shared_library.h"

#include <dlfcn.h>

namespace ravenpost {

void* LoadSharedLibrary(const std::string& name, std::string& why) {
    // Bound at once and kept to itself: a missing function shows here, not in the middle of
    // a session, and its names do not mix with the program's.
    void* library = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* error = ::dlerror();
        why = error != nullptr ? error : "cannot be loaded";
    }
    return library;
}

void* SharedLibrarySymbol(void* library, const char* name) { return ::dlsym(library, name); }

}  // namespace ravenpost
