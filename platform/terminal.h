// The terminal, as far as the program needs it: whether standard input is one, and reading a
// secret from it without echo.
#pragma once

#include <string>

namespace ravenpost {

// Whether standard input is a terminal (a person who can answer a prompt).
bool StandardInputIsTerminal();

// Writes the prompt to standard error, reads one line from standard input with echo turned
// off, and turns echo back on (also when the process is interrupted meanwhile). The line
// break is not part of the result. False when standard input is no terminal or was closed
// before a line came.
bool ReadHiddenLine(const std::string& prompt, std::string& line);

}  // namespace ravenpost
