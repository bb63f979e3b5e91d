/*
 * Gives the fixed paths of the two look-up files here.
 */
#include "platform/name_service.h"

namespace ravenpost {

TNameServiceFiles NameServiceFiles() { return {"/etc/nsswitch.conf", "/etc/hosts"}; }

}  // namespace ravenpost
