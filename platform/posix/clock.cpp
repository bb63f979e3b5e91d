/*
 * Supplies a millisecond tick counter that ignores changes of the wall clock, and a pause for the
 * calling thread.
 */
#include "platform/clock.h"

#include <chrono>
#include <thread>

namespace ravenpost {

std::uint32_t TickCount() {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    // Keeping the low 32 bits makes the count wrap to 0 after 2^32 ms, about 49.7 days.
    return static_cast<std::uint32_t>(ms);
}

void Sleep(std::uint32_t milliseconds) {
    if (milliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace ravenpost
