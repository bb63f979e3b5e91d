#include "platform/name_service.h"

#include "platform/files.h"

namespace ravenpost {

namespace {

constexpr std::int64_t kMaxSwitchBytes = 1 << 16;

}  // namespace

std::string LeadingHostsFile() {
    // Without nsswitch.conf the C library asks the name server first.
    const TFileRead read = ReadWholeFile("/etc/nsswitch.conf", kMaxSwitchBytes);
    return read.Read && HostsFileLeads(read.Content) ? "/etc/hosts" : "";
}

}  // namespace ravenpost
