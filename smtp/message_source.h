// A message as the bytes that follow DATA (before dot-stuffing) or go in BDAT chunks,
// produced on demand so that a large message never has to sit in memory whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ravenpost {

class TMessageSource {
public:
    virtual ~TMessageSource() = default;

    // The exact number of bytes that all Read calls together give: every line ends in CR LF,
    // and no line is dot-stuffed. Known before the first Read (it goes in SIZE=).
    virtual std::int64_t Size() = 0;
    // Appends the next bytes, at most max of them, to out and returns how many it appended;
    // 0 at the end of the message or after a failure (see Error).
    virtual std::size_t Read(std::string& out, std::size_t max) = 0;
    // Empty while all is well; otherwise why the message could not be read to its end (a
    // file that went away or shrank), in words for a person. A sender that sees it set ends
    // the transaction without letting the server accept what was cut short.
    virtual std::string Error() const { return {}; }
    // Starts the source over from its first byte, for a caller that reads the message twice
    // (to sign it, then to send it). False when this source cannot.
    virtual bool Rewind() { return false; }
};

}  // namespace ravenpost
