/*
 * Decides from the text of a name service switch configuration whether a host look-up begins with
 * the hosts file and stays there once the name is found. HostsFileLeads takes the text line by
 * line, cuts off comments, has Words split the rest and then judges the first source after the
 * hosts key together with the word behind it.
 */
#include "platform/name_service.h"

#include <vector>

namespace ravenpost {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && IsBlank(line[at])) ++at;
        const std::size_t start = at;
        while (at < line.size() && !IsBlank(line[at])) ++at;
        if (at > start) words.push_back(line.substr(start, at - start));
    }
    return words;
}

}  // namespace

// "hosts: files dns" gives true; "hosts: dns files", "hosts: files [SUCCESS=continue] dns" and a
// text without a hosts line give false.
bool HostsFileLeads(std::string_view nsswitch) {
    bool leads = false;
    int hostsLines = 0;
    while (!nsswitch.empty()) {
        const std::size_t end = nsswitch.find('\n');
        std::string_view line = nsswitch.substr(0, end);
        nsswitch = end == std::string_view::npos ? std::string_view() : nsswitch.substr(end + 1);
        line = line.substr(0, line.find('#'));
        std::vector<std::string_view> words = Words(line);
        if (words.empty() || !words[0].starts_with("hosts")) continue;
        // "hosts:" or "hosts :"; the sources follow the colon.
        std::string_view first = words[0].substr(5);
        std::size_t next = 1;
        if (first.empty() && words.size() > 1 && words[1].starts_with(':')) first = words[next++];
        if (!first.starts_with(':')) continue;
        ++hostsLines;
        std::vector<std::string_view> sources;
        // "hosts:files" has no blank after the colon, so the first source is still attached to it.
        if (first.size() > 1) sources.push_back(first.substr(1));
        sources.insert(sources.end(), words.begin() + static_cast<std::ptrdiff_t>(next),
                       words.end());
        // An action after files ("[SUCCESS=continue]") may send even a name it has elsewhere.
        leads = !sources.empty() && sources[0] == "files" &&
                (sources.size() == 1 || !sources[1].starts_with('['));
    }
    // Two hosts lines leave it to the system which one counts.
    return hostsLines == 1 && leads;
}

}  // namespace ravenpost
