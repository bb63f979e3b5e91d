#include "platform/name_service.h"

namespace ravenpost {

// Windows answers "localhost" and the machine's own names itself and keeps the hosts file in
// its resolver cache; only its look-up gives its answer.
TNameServiceFiles NameServiceFiles() { return {}; }

}  // namespace ravenpost
