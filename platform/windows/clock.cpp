// The tick counter and sleep of Windows.
#include "platform/clock.h"

#include <windows.h>

namespace ravenpost {

// GetTickCount wraps after 2^32 ms, which is the contract.
std::uint32_t TickCount() { return ::GetTickCount(); }

// Sleep(0) gives up the rest of the time slice, as the contract says.
void Sleep(std::uint32_t milliseconds) { ::Sleep(milliseconds); }

}  // namespace ravenpost
