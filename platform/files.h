// Reading a whole file, with what its permission bits say about who else may read it.
#pragma once

#include <cstdint>
#include <string>

namespace ravenpost {

struct TFileRead {
    bool Found = false;            // false: no such file (Error says so too)
    bool Read = false;             // the whole content is in Content
    bool ReadableByOthers = false; // its group or everybody may read it
    std::string Content;
    std::string Error;             // why it could not be read, for a person ("Permission denied")
};

// Opens path and reads all of it, at most limit bytes (a longer file fails with an error).
// The permission bits come from the open file, so they are those of what was read.
TFileRead ReadWholeFile(const std::string& path, std::int64_t limit);

// The last part of a path, after its last separator: "/", and on Windows also "\\" and the
// ":" of a drive. Empty when the path ends in a separator.
std::string FileNameOfPath(const std::string& path);

// The folder where Windows keeps a user's application settings (%APPDATA%), to find the
// configuration file in; empty on systems without one (POSIX: the caller follows the XDG rules).
std::string ApplicationDataFolder();

}  // namespace ravenpost
