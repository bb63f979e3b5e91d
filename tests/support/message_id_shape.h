// Whether a text has the shape of the Message-ID values the library makes for a message that
// lacks one: "<" 32 hex digits "." seconds "@" domain ">".
#pragma once

#include <string>
#include <string_view>

namespace ravenpost::test {

inline bool IsNewMessageId(std::string_view id, std::string_view domain) {
    const std::string tail = "@" + std::string(domain) + ">";
    if (id.size() < 1 + 32 + 2 + tail.size() || id.front() != '<' || !id.ends_with(tail))
        return false;
    id = id.substr(1, id.size() - 1 - tail.size());
    for (std::size_t i = 0; i < 32; ++i)
        if (!((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f'))) return false;
    if (id[32] != '.') return false;
    for (std::size_t i = 33; i < id.size(); ++i)
        if (id[i] < '0' || id[i] > '9') return false;
    return id.size() > 33;
}

}  // namespace ravenpost::test
