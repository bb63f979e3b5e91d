// Where the system's look-up of a host name begins.
#pragma once

#include <string>

namespace ravenpost {

// The files that say whether the system's look-up of a name reads a hosts file before it
// asks anything else: the name service switch configuration and the hosts file. Both empty
// where the look-up answers some names by rules of its own (Windows answers "localhost"
// itself), so that only the system's look-up gives its answer.
struct TNameServiceFiles {
    std::string Switch;
    std::string Hosts;
};
TNameServiceFiles NameServiceFiles();

}  // namespace ravenpost
