// Loading a shared library while the program runs, for a dependency that only some runs need:
// a large one bound at every start costs a short run more than all its own work.
#pragma once

#include <string>

namespace ravenpost {

// Loads the library by file name (found as the system finds libraries) for the rest of the
// process: it is never unloaded. Null with why filled, in words, when it cannot be loaded.
void* LoadSharedLibrary(const std::string& name, std::string& why);

// The address of the named function in a loaded library (and what that library itself
// loaded); null when there is none.
void* SharedLibrarySymbol(void* library, const char* name);

}  // namespace ravenpost
