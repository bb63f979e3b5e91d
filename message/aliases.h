// Local names (a user such as "root" or "www-data", which cron and system daemons address mail
// to) and the aliases file that maps them to real addresses, in the form of /etc/aliases:
//
//   # comment
//   root: ann@example.org, ops
//   ops: bob@example.org,
//     carol@example.org            (a line that starts with a blank continues the entry)
//   default: admin@example.org     (every local name without an entry of its own)
//
// Names are matched with ASCII case ignored. An address of an entry may be another local name,
// which is looked up again. Only text is handled here: the caller reads the file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ravenpost {

struct TAliasTable {
    std::string File;  // named in errors
    // Lower-case name to the addresses it stands for, as written; "default" among them.
    std::map<std::string, std::vector<std::string>> Entries;
};

// Reads the text of an aliases file. False with error ("FILE:LINE: reason") when a line is no
// entry, a name is given twice, or an entry names no address, a command or a file.
bool ParseAliases(std::string_view text, const std::string& file, TAliasTable& table,
                  std::string& error);

// The name an alias is looked up by when address is a local one (isLocalDomain tells which
// domains are this machine's): the address without a domain, or its local part at such a
// domain. Empty when the address goes elsewhere.
std::string LocalNameOf(const std::string& address,
                        const std::function<bool(std::string_view domain)>& isLocalDomain);

enum class TAliasOutcome {
    Done,
    Unknown,  // a local name with no entry and no default
    Loop,     // entries that lead back to themselves
};

struct TAliasExpansion {
    TAliasOutcome Outcome = TAliasOutcome::Done;
    // Done: every address to send to, each once, in the order first met.
    std::vector<std::string> Addresses;
    // Unknown: the local name; Loop: "aliases FILE: a loop: a -> b -> a".
    std::string Error;
    // Unknown: the names whose entries led to it ("root -> ops"), empty for a recipient.
    std::string Via;
};

// What recipients go to: every local name replaced by the addresses of its entry (or of
// default), those looked up again while they are local names; other addresses as they are.
TAliasExpansion ExpandAliases(const std::vector<std::string>& recipients,
                              const TAliasTable& table,
                              const std::function<bool(std::string_view domain)>& isLocalDomain);

}  // namespace ravenpost
