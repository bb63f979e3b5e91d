#pragma once

#include <string>

namespace ravenpost {

// Two lowercase hexadecimal digits for each byte of `data`, in order, without separators;
// empty data gives empty text.
std::string HexLower(const std::string& data);

}  // namespace ravenpost
