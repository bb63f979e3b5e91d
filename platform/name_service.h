// Where the system's look-up of a host name begins.
#pragma once

#include <string>
#include <string_view>

namespace ravenpost {

// The hosts file that the system's look-up of a name reads before it asks anything else (a
// name server, a cache of its own), or empty text when it may ask something else first or
// answers some names by rules of its own (Windows answers "localhost" itself). Reads the
// system's configuration on each call; never fails.
std::string LeadingHostsFile();

// Whether a name service switch configuration (the text of nsswitch.conf) has the hosts
// database read the hosts file first and take its answer when the name is there: exactly one
// "hosts:" line, whose first source is "files" with no action of its own ("[...]") after it.
bool HostsFileLeads(std::string_view nsswitch);

}  // namespace ravenpost
