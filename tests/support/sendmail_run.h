// Runs the program as "sendmail" (a link in a private folder) with a message on standard input
// and a configuration file of the test's choosing.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_files.h"

namespace ravenpost::test {

// A [default] account for the server at "host:port", sending as from, with extra key lines.
inline std::string AccountFor(const std::string& hostAndPort,
                              const std::string& from = "Robot <robot@example.org>",
                              const std::string& extra = "") {
    const std::size_t colon = hostAndPort.rfind(':');
    return "[default]\nhost = " + hostAndPort.substr(0, colon) + "\nport = " +
           hostAndPort.substr(colon + 1) + "\nfrom = " + from + "\n" + extra;
}

class SendmailRun {
public:
    SendmailRun() { link_ok_ = ::symlink(RAVENPOST_BINARY, (dir_.path() + "/sendmail").c_str()) == 0; }

    const TempDir& dir() const { return dir_; }
    bool ready() const { return link_ok_; }

    // Writes the configuration file (private unless mode says otherwise); its path.
    std::string Config(const std::string& text, mode_t mode = 0600) const {
        return dir_.Write("config", text, mode);
    }

    // Runs "sendmail args..." with message on standard input; --config FILE goes first when
    // a configuration was written.
    ChildResult Run(std::vector<std::string> args, const std::string& message,
                    bool withConfig = true) const {
        if (withConfig) args.insert(args.begin(), {"--config", dir_.path() + "/config"});
        args.insert(args.begin(), dir_.path() + "/sendmail");
        const std::string input = dir_.Write("message", message);
        return RunChild(args, 30000, false, input);
    }

    // The same with standard input from a path of the caller's choosing.
    ChildResult RunWithInput(std::vector<std::string> args, const std::string& inputPath) const {
        args.insert(args.begin(), {dir_.path() + "/sendmail", "--config", dir_.path() + "/config"});
        return RunChild(args, 30000, false, inputPath);
    }

private:
    TempDir dir_;
    bool link_ok_ = false;
};

}  // namespace ravenpost::test
