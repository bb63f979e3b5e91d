/*
 * Prepares DKIM signing: it lays one request over another, reads a lifetime from text, and builds
 * one TDkimSettings for each key and selector pair. Functions that can fail return false, and
 * their results count only after true.
 */
#include "app/dkim_setup.h"

namespace ravenpost {

void OverrideDkimRequest(TDkimRequest& request, const TDkimRequest& given) {
    // Lists are replaced whole, and keys apart from selectors, so overriding just one can leave
    // unequal counts, which LoadDkimSignatures rejects.
    if (!given.Keys.empty()) request.Keys = given.Keys;
    if (!given.Selectors.empty()) request.Selectors = given.Selectors;
    if (!given.Domain.empty()) request.Domain = given.Domain;
    // Zero means not given, so an override cannot remove a lifetime already set.
    if (given.ExpireSeconds != 0) request.ExpireSeconds = given.ExpireSeconds;
}

bool ParseDkimExpiry(const std::string& text, std::int64_t& seconds) {
    constexpr std::int64_t kDay = 24 * 60 * 60;
    if (text.empty()) return false;
    std::int64_t unit = 1;
    std::string digits = text;
    switch (text.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 60 * 60; break;
    case 'd': unit = kDay; break;
    default: unit = 0;
    }
    // Zero marks a last character that is no unit letter: it stays with the digits and the text
    // counts as seconds. "90m" gives 90 times 60.
    if (unit != 0)
        digits.pop_back();
    else
        unit = 1;
    // Nine digits at most keep the product, below 10^9 times 86400, well within 64 bits, so the
    // range check sees a true value.
    if (digits.empty() || digits.size() > 9) return false;
    std::int64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    value *= unit;
    if (value <= 0 || value > 3650 * kDay) return false;
    seconds = value;
    return true;
}

bool LoadDkimSignatures(const TDkimRequest& request, const std::string& fromDomain,
                        std::vector<TDkimSettings>& signatures, std::string& error) {
    // Signatures built before a later key fails stay in the list.
    signatures.clear();
    if (request.Keys.size() != request.Selectors.size()) {
        error = "each DKIM key needs its selector, paired in order: " +
                std::to_string(request.Keys.size()) + " key(s) and " +
                std::to_string(request.Selectors.size()) + " selector(s) are given";
        return false;
    }
    for (std::size_t i = 0; i < request.Keys.size(); ++i) {
        TDkimSettings settings;
        settings.Key = TDkimKey::Load(request.Keys[i], error);
        if (!settings.Key) return false;
        settings.Selector = request.Selectors[i];
        settings.Domain = request.Domain.empty() ? fromDomain : request.Domain;
        settings.ExpireAfter = request.ExpireSeconds;
        if (settings.Domain.empty()) {
            error = "no DKIM domain: the sender has no domain; give one with --dkim-domain";
            return false;
        }
        if (error = DkimSettingsError(settings); !error.empty()) return false;
        signatures.push_back(std::move(settings));
    }
    return true;
}

}  // namespace ravenpost
