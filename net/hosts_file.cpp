#include "net/hosts_file.h"

#include <algorithm>

namespace ravenpost {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

// The address of a line as the system reads it, or nothing when this reader could read it
// differently: the C library takes "010.0.0.1" as octal, and a scope or brackets not at all.
std::optional<TEndpoint> LineAddress(std::string_view text, std::uint16_t port) {
    if (text.find_first_of("[]%") != std::string_view::npos) return std::nullopt;
    std::optional<TEndpoint> address = ParseIpLiteral(text, port);
    if (!address) return std::nullopt;
    if (text.find('.') != std::string_view::npos && !SameName(address->AddressText(), text))
        return std::nullopt;
    return address;
}

}  // namespace

std::optional<std::vector<TEndpoint>> HostsFileAnswer(std::string_view text,
                                                      std::string_view host, std::uint16_t port,
                                                      TIpFamily family) {
    std::vector<TEndpoint> v6, v4;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        line = line.substr(0, line.find('#'));
        std::vector<std::string_view> words;
        for (std::size_t at = 0; at < line.size();) {
            while (at < line.size() && IsBlank(line[at])) ++at;
            const std::size_t start = at;
            while (at < line.size() && !IsBlank(line[at])) ++at;
            if (at > start) words.push_back(line.substr(start, at - start));
        }
        if (words.size() < 2 ||
            std::none_of(words.begin() + 1, words.end(),
                         [&](std::string_view name) { return SameName(name, host); }))
            continue;
        const std::optional<TEndpoint> address = LineAddress(words[0], port);
        if (!address) return std::nullopt;
        if (!FamilyAllows(family, *address)) continue;
        std::vector<TEndpoint>& list = address->Family == TIpFamily::V6 ? v6 : v4;
        if (std::find(list.begin(), list.end(), *address) == list.end()) list.push_back(*address);
    }
    if (v6.size() > 1 || v4.size() > 1 || (v6.empty() && v4.empty())) return std::nullopt;
    std::vector<TEndpoint> answer = v6;
    answer.insert(answer.end(), v4.begin(), v4.end());
    return answer;
}

}  // namespace ravenpost
