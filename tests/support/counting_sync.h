// A folder flush for the file table that records each folder it is asked to flush and fails
// when told to (EIO), for tests that count the outbox's flushes.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace ravenpost::test {

// The folder flushes seen, and whether they fail.
inline std::vector<std::string> folderSyncs;
inline bool failFolderSyncs = false;

inline bool CountingSyncFolder(const std::string& path, TFileError& error) {
    folderSyncs.push_back(path);
    if (!failFolderSyncs) return true;
    error.Text = std::strerror(EIO);
    return false;
}

}  // namespace ravenpost::test
