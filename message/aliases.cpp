/*
 * Reads an aliases file into a table and replaces local names by the addresses the table gives
 * them. ParseAliases gathers each entry with its continuation lines and hands it to AddEntry,
 * which checks it and stores it under its lower-case name. ExpandAliases runs one TExpander over
 * all recipients, depth first, so names already expanded and addresses already listed are
 * remembered from one recipient to the next. LocalNameOf decides at every step whether an address
 * is looked up again or kept.
 */
#include "message/aliases.h"

#include <algorithm>
#include <set>

#include "message/address_list.h"

namespace ravenpost {

namespace {

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// One entry as read: its name, the line it starts on, and its value with continuations.
struct TRawEntry {
    std::string Name;
    std::int64_t Line = 0;
    std::string Value;
};

// Errors name the line the entry starts on, even when a continuation line is at fault. Nothing is
// stored until every check has passed, and only the addresses are kept: display names are dropped.
bool AddEntry(const TRawEntry& raw, const std::string& file, TAliasTable& table,
              std::map<std::string, std::int64_t>& lines, std::string& error) {
    const std::string at = file + ":" + std::to_string(raw.Line) + ": ";
    const std::string key = Lower(raw.Name);
    if (const auto first = lines.find(key); first != lines.end()) {
        error = at + raw.Name + " is given twice (first on line " +
                std::to_string(first->second) + ")";
        return false;
    }
    // Mail to programs, files and included lists is for a mail server to deliver, not us.
    if (raw.Value.find(":include:") != std::string::npos) {
        error = at + raw.Name + ": an :include: list is not read; write the addresses here";
        return false;
    }
    std::vector<TMailbox> boxes;
    std::string why;
    if (!ParseAddressList(raw.Value, boxes, why)) {
        error = at + raw.Name + ": " + why;
        return false;
    }
    if (boxes.empty()) {
        error = at + raw.Name + " names no address";
        return false;
    }
    std::vector<std::string> addresses;
    for (const TMailbox& box : boxes) {
        if (box.Address.starts_with('|') || box.Address.starts_with('/')) {
            error = at + raw.Name + ": " + box.Address +
                    " is a command or a file, which only a mail server can deliver to";
            return false;
        }
        addresses.push_back(box.Address);
    }
    lines[key] = raw.Line;
    table.Entries[key] = std::move(addresses);
    return true;
}

class TExpander {
public:
    TExpander(const TAliasTable& table,
              const std::function<bool(std::string_view)>& isLocalDomain, TAliasExpansion& out)
        : table_(table), isLocalDomain_(isLocalDomain), out_(out) {}

    bool Expand(const std::string& address) {
        const std::string name = LocalNameOf(address, isLocalDomain_);
        if (name.empty()) {
            Add(address);
            return true;
        }
        const std::string key = Lower(name);
        if (done_.contains(key)) return true;  // its addresses are in already
        if (InPath(key)) return LoopBackTo(key, {});
        auto entry = table_.Entries.find(key);
        // What goes on the path for this name: the name, and "default" too when that entry stands
        // in for it. With only "default: root" in the file, root puts both there, and meeting root
        // again reports "root -> default -> root".
        std::vector<std::string> pushed = {key};
        if (entry == table_.Entries.end()) {
            entry = table_.Entries.find("default");
            if (entry == table_.Entries.end()) {
                out_.Outcome = TAliasOutcome::Unknown;
                out_.Error = name;
                for (const std::string& step : path_)
                    if (step != "default") out_.Via += (out_.Via.empty() ? "" : " -> ") + step;
                return false;
            }
            // A target of default that has no entry would fall back to default again without end.
            // The name is not on the path yet, so it is passed along to appear in the message.
            if (InPath("default")) return LoopBackTo("default", key);
            pushed.push_back("default");
        }
        path_.insert(path_.end(), pushed.begin(), pushed.end());
        for (const std::string& target : entry->second)
            if (!Expand(target)) return false;
        // Reached on success only; after a failure the path stays as it was, and the expander must
        // not be used again.
        path_.resize(path_.size() - pushed.size());
        // Only the name is marked, not "default", so a second name without an entry walks the
        // default addresses again and Add drops the repeats.
        done_.insert(key);
        return true;
    }

private:
    bool InPath(const std::string& key) const {
        return std::find(path_.begin(), path_.end(), key) != path_.end();
    }

    // The loop from the first time key was met to now, and key again.
    bool LoopBackTo(const std::string& key, const std::string& last) {
        // key must be on the path. Names before its first place led to the loop but are not part
        // of it: with path root, a, b and key a the text is "a -> b -> a".
        std::string loop;
        for (auto it = std::find(path_.begin(), path_.end(), key); it != path_.end(); ++it)
            loop += *it + " -> ";
        if (!last.empty()) loop += last + " -> ";
        out_.Outcome = TAliasOutcome::Loop;
        out_.Error = "aliases " + table_.File + ": a loop: " + loop + key;
        return false;
    }

    void Add(const std::string& address) {
        // The domain is case-blind; the local part belongs to its server, so it stays exact.
        const std::size_t at = address.rfind('@');
        const std::string key =
            at == std::string::npos ? address : address.substr(0, at) + Lower(address.substr(at));
        if (seen_.insert(key).second) out_.Addresses.push_back(address);
    }

    const TAliasTable& table_;
    const std::function<bool(std::string_view)>& isLocalDomain_;
    TAliasExpansion& out_;
    std::vector<std::string> path_;
    std::set<std::string> done_;
    std::set<std::string> seen_;
};

}  // namespace

bool ParseAliases(std::string_view text, const std::string& file, TAliasTable& table,
                  std::string& error) {
    table = TAliasTable{};
    table.File = file;
    std::map<std::string, std::int64_t> lines;
    TRawEntry entry;
    bool open = false;
    std::int64_t number = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++number;
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Only a '#' in the first column starts a comment. Such a line does not close the entry,
        // so a continuation may follow it.
        if (line.starts_with('#')) continue;
        if (line.starts_with(' ') || line.starts_with('\t')) {
            if (Trim(line).empty()) continue;
            if (!open) {
                error = file + ":" + std::to_string(number) +
                        ": a continuation line with no entry before it";
                return false;
            }
            entry.Value += ' ';
            entry.Value += Trim(line);
            continue;
        }
        // An entry is complete only when a line that cannot continue it arrives, so the previous
        // one is stored here, before this line is looked at.
        if (open && !AddEntry(entry, file, table, lines, error)) return false;
        // Without this, an entry followed by an empty line would be added a second time and
        // rejected as a duplicate.
        open = false;
        if (line.empty()) continue;
        const std::size_t colon = line.find(':');
        const std::string_view name =
            Trim(colon == std::string_view::npos ? line : line.substr(0, colon));
        if (colon == std::string_view::npos || name.empty() ||
            name.find_first_of(" \t@") != std::string_view::npos) {
            error = file + ":" + std::to_string(number) +
                    ": expected \"name: address, ...\" or a # comment";
            return false;
        }
        entry = TRawEntry{std::string(name), number, std::string(Trim(line.substr(colon + 1)))};
        open = true;
    }
    // The last entry has no line after it to close it. On failure the table keeps the entries
    // stored before.
    return !open || AddEntry(entry, file, table, lines, error);
}

std::string LocalNameOf(const std::string& address,
                        const std::function<bool(std::string_view domain)>& isLocalDomain) {
    // The last '@' is the separator, since a quoted local part may hold one itself.
    const std::size_t at = address.rfind('@');
    if (at == std::string::npos) return address;
    return isLocalDomain(std::string_view(address).substr(at + 1)) ? address.substr(0, at)
                                                                   : std::string();
}

TAliasExpansion ExpandAliases(const std::vector<std::string>& recipients,
                              const TAliasTable& table,
                              const std::function<bool(std::string_view domain)>& isLocalDomain) {
    TAliasExpansion out;
    TExpander expander(table, isLocalDomain, out);
    for (const std::string& recipient : recipients)
        if (!expander.Expand(recipient)) {
            // One bad recipient voids the whole expansion, so a caller never gets a partial list.
            out.Addresses.clear();
            break;
        }
    return out;
}

}  // namespace ravenpost
