// rand_s is declared only when this is defined before the C run-time's headers.
#define _CRT_RAND_S
#include <stdlib.h>

#include "platform/random.h"

namespace ravenpost {

std::uint64_t SystemRandom64() {
    unsigned int high = 0, low = 0;
    rand_s(&high);
    rand_s(&low);
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

}  // namespace ravenpost
