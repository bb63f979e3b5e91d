// The exit codes of sendmail-compatible programs (BSD's sysexits), which callers such as
// cron and mail(1) know.
#pragma once

namespace ravenpost {

inline constexpr int kExOk = 0;
inline constexpr int kExUsage = 64;        // the command line is wrong
inline constexpr int kExDataErr = 65;      // the input is no message we can send
inline constexpr int kExNoUser = 67;       // an address was refused
inline constexpr int kExUnavailable = 69;  // the server refused for good
inline constexpr int kExSoftware = 70;     // an internal failure (the signing library failed)
inline constexpr int kExIoErr = 74;        // the input could not be read
inline constexpr int kExTempFail = 75;     // worth trying again later
inline constexpr int kExNoPerm = 77;       // the login was refused
inline constexpr int kExConfig = 78;       // the configuration is wrong

}  // namespace ravenpost
