// The millisecond tick counter and the sleep call.
#pragma once

#include <cstdint>

namespace ravenpost {

// Milliseconds from a monotonic clock, as 32 bits that wrap around after 2^32 ms. Only
// differences taken as signed 32-bit values are meaningful.
std::uint32_t TickCount();

// Blocks the calling thread for the given milliseconds; 0 gives up the rest of the time slice.
void Sleep(std::uint32_t milliseconds);

}  // namespace ravenpost
