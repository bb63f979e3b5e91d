// Mail addresses as header fields write them (RFC 5322 section 3.4): a mailbox is an
// addr-spec ("ann@example.org") or a display name and an addr-spec in angle brackets
// ("Ann Example <ann@example.org>", "\"Example, Ann\" <ann@example.org>"); a group is a name,
// a colon, mailboxes and a semicolon ("team: a@x.org, b@x.org;", "undisclosed-recipients:;").
// Comments in parentheses and folding white space may stand between any two parts.
//
// Accepted beyond the RFC, because real senders write them: an address without "@domain"
// (a local user such as "root", which cron puts in To:), empty list elements (", ,"), a route
// before the addr-spec ("<@relay:ann@x.org>", dropped), and a group without its ';' at the end.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ravenpost {

struct TMailbox {
    // The display name as written, quotes and backslash escapes removed; an encoded word
    // ("=?utf-8?q?...?=") is kept as it is. For "ann@x.org (Ann)", the comment's text.
    std::string DisplayName;
    // The addr-spec as it goes into MAIL FROM or RCPT TO: a quoted local part keeps its quotes.
    std::string Address;

    bool operator==(const TMailbox&) const = default;
};

// Parses an unfolded header value (no CR or LF) into the mailboxes it names, members of groups
// included, in order. False with error (a short reason with the offending part) when the text
// is not an address list; mailboxes then holds those read before the error.
bool ParseAddressList(std::string_view text, std::vector<TMailbox>& mailboxes,
                      std::string& error);

// Parses text that must be exactly one mailbox (no group, no list).
bool ParseMailbox(std::string_view text, TMailbox& mailbox, std::string& error);

// Where each address without "@domain" ends in text, a header value (folded or not): the
// offsets, in order, to put a domain at. False with error when text is no address list.
bool FindAddressesWithoutDomain(std::string_view text, std::vector<std::size_t>& ends,
                                std::string& error);

// Unfolds a header value: every CR LF or LF followed by a blank is removed (RFC 5322 3.2.2).
std::string UnfoldHeaderValue(std::string_view value);

}  // namespace ravenpost
