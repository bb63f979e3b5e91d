// The lines of a server's reply as the session keeps them, the extensions an EHLO reply offers,
// and a whole reply joined into one line for a person.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "platform/string_list.h"

namespace ravenpost {

// The lines of one reply, each without its CR LF. Copies share the lines until one of them is
// changed, so a reply kept in several places (the last reply, the capabilities, a refusal kept
// for the report) is held in memory once.
class TReplyLines {
public:
    using value_type = std::string;
    using size_type = std::size_t;
    using const_iterator = TStringList::const_iterator;
    using iterator = const_iterator;

    TReplyLines() = default;
    TReplyLines(TStringList lines);  // NOLINT: a list of lines reads as a reply
    TReplyLines(std::initializer_list<std::string> lines);

    size_type size() const { return lines_ ? lines_->size() : 0; }
    bool empty() const { return size() == 0; }
    // The line at index; index must be below size().
    const std::string& operator[](size_type index) const { return (*lines_)[index]; }
    // The first and the last line; the reply must not be empty.
    const std::string& front() const { return lines_->front(); }
    const std::string& back() const { return lines_->back(); }
    const_iterator begin() const { return List().begin(); }
    const_iterator end() const { return List().end(); }
    // The lines as a plain list.
    const TStringList& List() const;
    operator const TStringList&() const { return List(); }  // NOLINT: reads as a list

    void clear();
    void push_back(std::string line);

    friend bool operator==(const TReplyLines& a, const TReplyLines& b) {
        return a.List() == b.List();
    }
    friend bool operator==(const TReplyLines& a, const TStringList& b) { return a.List() == b; }

private:
    friend class TCapabilities;
    // The lines to change, copied first when another TReplyLines shares them.
    TStringList& Own();

    std::shared_ptr<TStringList> lines_;  // null while empty
};

// The extensions a server offers: one entry for each line of its EHLO reply after the first,
// the text after "250-" or "250 " (empty for a line shorter than that). Entries point into the
// reply's lines, which they share with every other copy of that reply.
class TCapabilities {
public:
    // Walks the entries; each is a view that lives as long as the TCapabilities it came from.
    class const_iterator {
    public:
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        const_iterator() = default;
        std::string_view operator*() const { return (*owner_)[index_]; }
        const_iterator& operator++() {
            ++index_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++index_;
            return before;
        }
        bool operator==(const const_iterator& other) const { return index_ == other.index_; }

    private:
        friend class TCapabilities;
        const_iterator(const TCapabilities* owner, std::size_t index)
            : owner_(owner), index_(index) {}
        const TCapabilities* owner_ = nullptr;
        std::size_t index_ = 0;
    };
    using iterator = const_iterator;
    using value_type = std::string_view;
    using size_type = std::size_t;

    TCapabilities() = default;
    // Entries of the caller's choosing, each taken as it is.
    TCapabilities(TStringList entries);  // NOLINT: a list of entries reads as capabilities
    TCapabilities(std::initializer_list<std::string> entries);
    // The entries of an EHLO reply, sharing its lines.
    static TCapabilities OfEhloReply(const TReplyLines& reply);

    size_type size() const { return lines_.size() - first_; }
    bool empty() const { return size() == 0; }
    // The entry at index; index must be below size().
    std::string_view operator[](size_type index) const;
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }
    void clear() { *this = TCapabilities(); }

    friend bool operator==(const TCapabilities& a, const TStringList& b);
    friend bool operator==(const TCapabilities& a, const TCapabilities& b);

private:
    TReplyLines lines_;
    std::size_t first_ = 0;  // lines before the first entry (the server's name)
    std::size_t skip_ = 0;   // bytes before an entry's text in each line (the code, '-' or ' ')
};

// The longest text JoinedReply gives, in bytes with its ellipsis: what one reply line may hold.
inline constexpr std::size_t kMaxJoinedReply = 65536;

// A whole reply as one line for a person: the first line's code and enhanced status once, then
// the text of every line, separated by a blank ("550 5.1.1 The account does not exist. Please
// try double-checking ..."). A later line keeps a code or an enhanced status that differs from
// the first line's, so that a reply whose lines disagree still shows each; a line without a
// code stays whole. Empty lines add nothing. Longer than kMaxJoinedReply, the text is cut at a
// character boundary and ends in "...". The bytes are the server's: the caller makes them
// printable where it shows them.
std::string JoinedReply(const TReplyLines& lines);

}  // namespace ravenpost
