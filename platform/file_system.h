// The file operations of a store that must survive a crash, as one table.
//
// Every call of the outbox to the file system goes through the table `fileSystemApi`, so a
// test can replace one entry (a write that finds the disk full, an fsync or a rename that
// fails) and put it back with DefaultFileSystemApi(). Paths are UTF-8 on every system.
//
// A failed call fills a TFileError: the system's reason in words for a person ("No space left
// on device", "Permission denied"), and whether it failed because the file (or a folder on its
// path) does not exist.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ravenpost {

// A descriptor on POSIX, a HANDLE on Windows; kNoFile is none.
using FileHandle = std::intptr_t;
inline constexpr FileHandle kNoFile = -1;

struct TFileError {
    std::string Text;       // the system's reason, without the path
    bool NotFound = false;  // no such file or folder
};

struct TFileStatus {
    std::int64_t Size = 0;
    std::int64_t ModifiedAt = 0;  // seconds since 1970, UTC
};

struct FileSystemApi {
    // Creates one folder, readable by its owner only (0700); one that exists already is success.
    bool (*makeFolder)(const std::string& path, TFileError& error);
    // Creates a new file for reading and writing, readable by its owner only (0600); fails when
    // the name exists.
    FileHandle (*createExclusive)(const std::string& path, TFileError& error);
    // Opens an existing file for reading.
    FileHandle (*openRead)(const std::string& path, TFileError& error);
    // Writes all of the bytes at the file's position (short writes are continued).
    bool (*write)(FileHandle file, const char* data, std::size_t size, TFileError& error);
    // Reads up to max bytes at offset, without moving the position: the count, 0 at the end,
    // -1 on a failure.
    std::int64_t (*readAt)(FileHandle file, char* buffer, std::size_t max, std::int64_t offset,
                           TFileError& error);
    // The open file's size now.
    bool (*fileSize)(FileHandle file, std::int64_t& size, TFileError& error);
    // Puts the file's bytes on the disk.
    bool (*syncFile)(FileHandle file, TFileError& error);
    // Puts the folder's names on the disk (a rename or removal in it); nothing to do on Windows,
    // where the rename itself is written through.
    bool (*syncFolder)(const std::string& path, TFileError& error);
    // Renames a file, replacing what the new name held, in one step.
    bool (*rename)(const std::string& from, const std::string& to, TFileError& error);
    bool (*remove)(const std::string& path, TFileError& error);
    // The names in a folder, without "." and "..", in no particular order.
    bool (*listFolder)(const std::string& path, std::vector<std::string>& names, TFileError& error);
    bool (*status)(const std::string& path, TFileStatus& status, TFileError& error);
    // Takes the exclusive lock of the open file without waiting: false with busy set when
    // another open of the file holds it (in this process or another), false with error on a
    // failure. The lock ends when the handle is closed or its process ends.
    bool (*lockExclusive)(FileHandle file, bool& busy, TFileError& error);
    // Whether the open file is still the one at path: not removed, not replaced by a rename.
    bool (*isAtPath)(FileHandle file, const std::string& path);
    void (*close)(FileHandle file);
};

// The process-wide table, filled with the system's own calls; tests may swap single entries.
extern FileSystemApi fileSystemApi;

// The system's own entries, for a test that puts an entry back.
const FileSystemApi& DefaultFileSystemApi();

}  // namespace ravenpost
