// Whole files and standard input read as bytes, and the one question about a file's access
// rights that the program asks.
#pragma once

#include <string>

namespace ravenpost {

// Appends the file's bytes to out. Empty text on success, else why it could not be read
// (the system's words, e.g. "No such file or directory").
std::string ReadWholeFile(const std::string& path, std::string& out);

// Appends every byte of standard input, to its end, to out. Empty text on success, else why.
std::string ReadStandardInput(std::string& out);

// Whether the file's owner lets its group or anybody else read it. False when it cannot be
// told (the read that follows says why).
bool OthersMayRead(const std::string& path);

}  // namespace ravenpost
