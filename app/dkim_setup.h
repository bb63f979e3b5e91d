// What the DKIM options and account keys ask for, turned into signatures: the keys are read
// and checked before anything is sent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "message/dkim_signer.h"

namespace ravenpost {

struct TDkimRequest {
    std::vector<std::string> Keys;       // key files, in order
    std::vector<std::string> Selectors;  // paired with Keys in order
    std::string Domain;                  // empty: the domain of the From address
    std::int64_t ExpireSeconds = 0;      // 0: the signatures do not expire

    bool Wanted() const { return !Keys.empty() || !Selectors.empty(); }
};

// Each part that given holds (keys, selectors, domain, lifetime) takes the place of that
// part of request.
void OverrideDkimRequest(TDkimRequest& request, const TDkimRequest& given);

// A DKIM lifetime: seconds, or a number with s, m, h or d ("3600", "90m", "12h", "7d"), above
// 0 and at most 3650 days. False when the text is not one.
bool ParseDkimExpiry(const std::string& text, std::int64_t& seconds);

// Reads each key and pairs it with its selector. fromDomain stands in for an empty Domain.
// False with error (one line for a person) when the counts differ, a key cannot be used (see
// TDkimKey::Load), or a selector or the domain cannot stand in a signature.
bool LoadDkimSignatures(const TDkimRequest& request, const std::string& fromDomain,
                        std::vector<TDkimSettings>& signatures, std::string& error);

}  // namespace ravenpost
