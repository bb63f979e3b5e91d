// What the platform does first in main, before the program looks at its arguments or streams.
#pragma once

namespace ravenpost {

// Makes the arguments UTF-8 and the standard streams byte streams, as they are on POSIX
// already. On Windows, argv is rebuilt from the wide command line (the C run-time's argv is
// in the ANSI code page, which loses characters), and standard input, output and error are
// set to binary mode (no CR LF translation). Call once, first thing in main; argv then points
// to storage that lives as long as the process.
void PrepareProgramStart(int& argc, char**& argv);

}  // namespace ravenpost
