// Running a command line through the system's shell and reading what it writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ravenpost {

struct TCommandResult {
    bool Started = false;    // the shell could be started at all
    bool Finished = false;   // it ended within the deadline (else it was killed)
    std::int32_t ExitStatus = -1;  // its exit status; -1 when a signal ended it
    std::string Output;      // standard output, at most the limit given
    std::string Error;       // why it could not be started or read, for a person
};

// Runs command with "/bin/sh -c" and captures its standard output, at most outputLimit bytes
// (the rest is read and dropped, so the command never blocks on a full pipe). Standard input
// is /dev/null; standard error is the caller's, so the command's own messages and prompts
// reach the user. The environment is inherited. After deadlineMs (-1: none) the shell is
// killed with every process it started (on POSIX systems: its process group, of which it is
// the first; it holds the terminal's foreground while it runs when this process held it; on
// Windows: its job), and what they wrote is not read further. Never raises.
TCommandResult RunShellCommand(const std::string& command, std::size_t outputLimit,
                               std::int32_t deadlineMs);

}  // namespace ravenpost
