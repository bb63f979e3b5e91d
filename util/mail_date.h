// The date of a mail header (RFC 822): English day and month names and a numeric zone,
// whatever the user's regional settings.
#pragma once

#include <cstdint>
#include <string>

#include "platform/date_time.h"

namespace ravenpost {

// "ddd, d mmm yyyy hh:nn:ss" with English names, a space and ZoneOffsetText, such as
// "Tue, 5 Mar 2024 09:07:03 +0100". The zone is the one in force now, not at the value.
// The platform's name tables hold the local names again afterwards, also when the formatter
// raises (EConvertError for a value outside the calendar). Not safe while another thread
// formats dates.
std::string FormatMailDate(const TDateTime& value);

// The zone offset in force now: a sign and four digits, hours then minutes ("+0545", "-0330").
std::string ZoneOffsetText();

// Minutes east of UTC now (60 for one hour east, -300 for five hours west).
std::int32_t ZoneBiasMinutes();

// Saves the platform's short day and month names and puts the English ones in their place.
// Always paired with RestoreLocalNames: a second call in between would save English over the
// local names.
void UseEnglishNames();
// Puts the names saved by UseEnglishNames back.
void RestoreLocalNames();

}  // namespace ravenpost
