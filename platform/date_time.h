// A calendar date and a time of day, as the local wall clock shows them.
#pragma once

#include <cstdint>

namespace ravenpost {

struct TDateTime {
    std::int32_t Year = 1970;
    std::int32_t Month = 1;  // 1 to 12
    std::int32_t Day = 1;    // 1 to the month's last day
    std::int32_t Hour = 0;   // 0 to 23
    std::int32_t Minute = 0;
    std::int32_t Second = 0;
    std::int32_t Millisecond = 0;
};

}  // namespace ravenpost
