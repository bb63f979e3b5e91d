#include "platform/random.h"

#include <unistd.h>

#include <chrono>

namespace ravenpost {

std::uint64_t SystemRandom64() {
    std::uint64_t value = 0;
    // getentropy fails only without a kernel source (very old systems): the clock then still
    // keeps two calls apart.
    if (::getentropy(&value, sizeof value) != 0)
        value = static_cast<std::uint64_t>(
                    std::chrono::steady_clock::now().time_since_epoch().count()) *
                0x9E3779B97F4A7C15ULL;
    return value;
}

}  // namespace ravenpost
