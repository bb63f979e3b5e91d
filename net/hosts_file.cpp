#include "net/hosts_file.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/files.h"
#include "platform/name_service.h"

namespace ravenpost {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

bool IsIpv4Mapped(const TEndpoint& e) {
    constexpr std::array<std::uint8_t, 12> kPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return e.Family == TIpFamily::V6 && std::equal(kPrefix.begin(), kPrefix.end(), e.Address.begin());
}

// The address of a line as the system reads it, or nothing when this reader could read it
// differently: the C library takes "010.0.0.1" as octal, a scope or brackets not at all, and
// "::ffff:192.0.2.1" as IPv4 or IPv6 depending on the family asked for.
std::optional<TEndpoint> LineAddress(std::string_view text, std::uint16_t port) {
    if (text.find_first_of("[]%") != std::string_view::npos) return std::nullopt;
    std::optional<TEndpoint> address = ParseIpLiteral(text, port);
    if (!address || IsIpv4Mapped(*address)) return std::nullopt;
    if (text.find('.') != std::string_view::npos && !SameName(address->AddressText(), text))
        return std::nullopt;
    return address;
}

// A line of a hosts or switch file without its comment, as words.
std::vector<std::string_view> LineWords(std::string_view line) {
    line = line.substr(0, line.find('#'));
    std::vector<std::string_view> words;
    for (std::size_t at = 0; at < line.size();) {
        while (at < line.size() && IsBlank(line[at])) ++at;
        const std::size_t start = at;
        while (at < line.size() && !IsBlank(line[at])) ++at;
        if (at > start) words.push_back(line.substr(start, at - start));
    }
    return words;
}

// The line at the start of text, without its LF; text moves past it.
std::string_view NextLine(std::string_view& text) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    return line;
}

// Calls take(address, words) for each line that names host, in order, until it returns
// false; false when a line that names host has an address this reader does not take.
template <typename Take>
bool EachLineNaming(std::string_view text, std::string_view host, Take take) {
    while (!text.empty()) {
        const std::vector<std::string_view> words = LineWords(NextLine(text));
        if (words.size() < 2 ||
            std::none_of(words.begin() + 1, words.end(),
                         [&](std::string_view name) { return SameName(name, host); }))
            continue;
        const std::optional<TEndpoint> address = LineAddress(words[0], 0);
        if (!address) return false;
        if (!take(*address, words)) break;
    }
    return true;
}

// A larger file (a list of blocked names) is left to the system.
constexpr std::int64_t kMaxHostsFileBytes = 1 << 20;
constexpr std::int64_t kMaxSwitchBytes = 1 << 16;

}  // namespace

std::optional<std::vector<TEndpoint>> HostsFileAnswer(std::string_view text,
                                                      std::string_view host, std::uint16_t port,
                                                      TIpFamily family) {
    std::vector<TEndpoint> v6, v4;
    const bool readable = EachLineNaming(text, host, [&](TEndpoint address, const auto&) {
        if (FamilyAllows(family, address)) {
            address.Port = port;
            std::vector<TEndpoint>& list = address.Family == TIpFamily::V6 ? v6 : v4;
            if (std::find(list.begin(), list.end(), address) == list.end())
                list.push_back(address);
        }
        return true;
    });
    if (!readable) return std::nullopt;
    if (v6.size() > 1 || v4.size() > 1 || (v6.empty() && v4.empty())) return std::nullopt;
    std::vector<TEndpoint> answer = v6;
    answer.insert(answer.end(), v4.begin(), v4.end());
    return answer;
}

std::optional<std::string> HostsFileOfficialName(std::string_view text, std::string_view host) {
    std::optional<std::string> name;
    const bool readable = EachLineNaming(
        text, host, [&](const TEndpoint& address, const std::vector<std::string_view>& words) {
            if (address.Family != TIpFamily::V4) return true;
            name = std::string(words[1]);
            return false;
        });
    if (!readable) return std::nullopt;
    return name;
}

bool HostsFileLeads(std::string_view nsswitch) {
    bool leads = false;
    int hostsLines = 0;
    while (!nsswitch.empty()) {
        const std::vector<std::string_view> words = LineWords(NextLine(nsswitch));
        if (words.empty() || !words[0].starts_with("hosts")) continue;
        // "hosts:" or "hosts :"; the sources follow the colon.
        std::string_view first = words[0].substr(5);
        std::size_t next = 1;
        if (first.empty() && words.size() > 1 && words[1].starts_with(':')) first = words[next++];
        if (!first.starts_with(':')) continue;
        ++hostsLines;
        std::vector<std::string_view> sources;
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

std::optional<std::string> LeadingHostsText() {
    const TNameServiceFiles files = NameServiceFiles();
    if (files.Switch.empty()) return std::nullopt;
    // Without the switch configuration the C library asks the name server first.
    const TFileRead config = ReadWholeFile(files.Switch, kMaxSwitchBytes);
    if (!config.Read || !HostsFileLeads(config.Content)) return std::nullopt;
    TFileRead read = ReadWholeFile(files.Hosts, kMaxHostsFileBytes);
    if (!read.Read) return std::nullopt;
    return std::move(read.Content);
}

}  // namespace ravenpost
