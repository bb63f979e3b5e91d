#include "platform/program_start.h"

namespace ravenpost {

// POSIX hands over the arguments' bytes as they are and translates no stream.
void PrepareProgramStart(int&, char**&) {}

}  // namespace ravenpost
