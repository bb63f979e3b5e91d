// Random numbers from the system, for names that must not repeat (a Message-ID, a MIME
// boundary); one call costs one system call, nothing to set up.
#pragma once

#include <cstdint>

namespace ravenpost {

// 64 bits from the system's random source.
std::uint64_t SystemRandom64();

}  // namespace ravenpost
