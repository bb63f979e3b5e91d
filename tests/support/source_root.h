// The source tree as the build was configured, for finding the tests' own scripts whatever the
// working folder: __FILE__ may be relative to the build folder (a compiler cache rewrites the
// paths it is given).
#pragma once

#include <string>

namespace ravenpost::test {

inline std::string SourceRoot() { return RAVENPOST_SOURCE_DIR; }

}  // namespace ravenpost::test
