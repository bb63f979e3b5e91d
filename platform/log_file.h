// The system calls under a log: appending a record to a log file that other processes append
// to at the same time, and the system's own log.
#pragma once

#include <string>
#include <string_view>

namespace ravenpost {

// Appends bytes to the file at path, creating it (readable by its owner only) when missing:
// the whole of them in one write at the file's end, under an exclusive lock on the file that
// every other writer through this call also takes, so records of processes writing at once
// never mix. Empty when all was written; else why not, for a person ("Permission denied").
std::string AppendToLogFile(const std::string& path, std::string_view bytes);

enum class TSystemLogLevel { Info, Warning };

// Sends one line (without a line end) to the system's log as ravenpost's, of the mail
// facility, with the process id; the log adds the time. Never fails: a log that is not
// running loses the line.
void WriteSystemLog(TSystemLogLevel level, const std::string& line);

}  // namespace ravenpost
