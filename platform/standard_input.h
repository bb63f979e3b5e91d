// Standard input read whole, as bytes.
#pragma once

#include <string>

namespace ravenpost {

// Appends every byte of standard input, to its end, to out. Empty text on success, else why
// it could not be read, for a person.
std::string ReadStandardInput(std::string& out);

}  // namespace ravenpost
