// The ordered list of byte-string lines (without line ends) that messages, replies and
// address lists are kept in.
#pragma once

#include <string>
#include <vector>

namespace ravenpost {

using TStrings = std::vector<std::string>;
using TStringList = TStrings;

}  // namespace ravenpost
