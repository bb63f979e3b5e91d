// Message sources over text held in memory: a list of lines, or one byte string.
//
// Both give the message with every line ended by CR LF, whatever line ends the text had, and
// split it in time linear in its size. Size() is exact from construction on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "smtp/message_source.h"
#include "platform/string_list.h"

namespace ravenpost {

// Splits a text at its line breaks, from left to right: CR LF, a lone CR and a lone LF each end
// a line. Every byte is searched at most once for CR and once for LF, so a text whose lines end
// in LF alone splits as fast as one with CR LF.
class TLineSplitter {
public:
    explicit TLineSplitter(std::string_view text = {}) : text_(text) {}

    // The next line, without its break; false once the text is used up. The text after the last
    // break is a line of its own (empty when the text ends with a break), so "" gives one empty
    // line and "a\n" gives "a" and "".
    bool Next(std::string_view& line);
    // Whether the line Next gave last was ended by a break.
    bool LastHadBreak() const { return lastHadBreak_; }

private:
    std::size_t NextOf(char byte, std::size_t& cached) const;

    std::string_view text_;
    std::size_t pos_ = 0;
    bool done_ = false;
    bool lastHadBreak_ = false;
    // Where the next CR and LF at or after pos_ were found (npos: none left); kUnknown before
    // the first search and after pos_ has passed them.
    static constexpr std::size_t kUnknown = std::string_view::npos - 1;
    mutable std::size_t nextCr_ = kUnknown;
    mutable std::size_t nextLf_ = kUnknown;
};

// A list of lines as the plain exchange sends it: every CR, LF or CR LF inside a list line
// breaks it into lines of their own, so no bare line end (and no early end of data) can reach
// the server; each resulting line ends in CR LF. The list is referenced, not copied: it must
// outlive the source and stay unchanged while it is read.
class TLinesSource : public TMessageSource {
public:
    explicit TLinesSource(const TStrings& lines);
    TLinesSource(const TLinesSource&) = delete;
    TLinesSource& operator=(const TLinesSource&) = delete;

    std::int64_t Size() override { return size_; }
    std::size_t Read(std::string& out, std::size_t max) override;
    bool Rewind() override;

private:
    bool NextLine();

    const TStrings& lines_;
    std::int64_t size_ = 0;
    std::size_t index_ = 0;     // the next list line to split
    bool splitting_ = false;    // whether splitter_ walks lines_[index_ - 1]
    TLineSplitter splitter_;
    std::string_view line_;     // what is left of the current line's bytes
    std::size_t lineEndLeft_ = 0;  // how much of its CR LF is still to give
};

// One byte string holding a whole message (or body): LF, CR and CR LF line ends all become
// CR LF, and a last line without a line end gets one. An empty text is an empty message.
class TTextSource : public TMessageSource {
public:
    explicit TTextSource(std::string text);
    // Not copied or moved: the reading position points into the text.
    TTextSource(const TTextSource&) = delete;
    TTextSource& operator=(const TTextSource&) = delete;

    std::int64_t Size() override { return size_; }
    std::size_t Read(std::string& out, std::size_t max) override;
    bool Rewind() override;

private:
    std::string text_;
    std::int64_t size_ = 0;
    TLineSplitter splitter_;
    std::string_view line_;
    std::size_t lineEndLeft_ = 0;
};

}  // namespace ravenpost
