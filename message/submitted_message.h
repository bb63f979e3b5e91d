// A complete message as a program hands it to a sendmail command on standard input: a header
// block, an empty line, the body. Lines may end in LF, CR LF or a lone CR; what is sent ends
// every line in CR LF and is otherwise the input byte for byte, minus what the caller removes
// (Bcc) and plus what it adds (From, Date, Message-ID when missing).
//
// The header block is the run of header fields ("Name: value" and their folded continuation
// lines) at the start. It ends at the first empty line, which stays as the separator, or at
// the first line that is no header field: that line begins the body, and an empty line is put
// in front of it so that the fields added cannot run into it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ravenpost {

// How far the header block of a message's start reaches, read as TSubmittedMessage::Read
// reads it, for a reader that must not hold a header block of any size.
struct THeaderExtent {
    std::size_t Size = 0;  // the bytes of its lines with their line ends
    bool Ended = false;    // a line that ends it was seen (a last line not yet ended counts in)
};
THeaderExtent HeaderExtent(std::string_view start, bool dotEnds);

class TSubmittedMessage {
public:
    // Splits input into the header block and the body. With dotEnds, a line that holds a
    // single "." ends the message there and the rest of the input is ignored (the sendmail
    // habit without -i); without it such a line is text.
    static TSubmittedMessage Read(std::string_view input, bool dotEnds);

    // Whether a field of that name (ASCII case ignored) is in the header block.
    bool HasField(std::string_view name) const;
    // The values of every field of that name, unfolded, without the name and the colon.
    std::vector<std::string> FieldValues(std::string_view name) const;
    // Removes every field of that name with its continuation lines.
    void RemoveFields(std::string_view name);
    // Puts text into every field of that name at the offsets where(value) gives, in order,
    // offsets into the value as FieldValues has it. Folds and every other byte stay as read.
    void InsertIntoFields(std::string_view name,
                          const std::function<std::vector<std::size_t>(const std::string&)>& where,
                          const std::string& text);
    // Appends one field ("Name: value", no final line end; folds as CR LF and a blank) to the
    // header block.
    void AddField(const std::string& line);

    // The line (from 1, as read) of the first NUL byte; 0 when there is none.
    std::int64_t NulLine() const { return nulLine_; }
    // Whether any byte, header or body, is above 127.
    bool EightBit() const;
    // Whether a byte of the header block is above 127: fields in UTF-8 (RFC 6532).
    bool HeaderEightBit() const;
    // The message as it follows DATA: CR LF line ends, not dot-stuffed.
    std::string Compose() const;

private:
    std::vector<std::string> header_;  // field lines without line ends, folds as lines
    bool separator_ = false;           // an empty line follows the header block
    std::string body_;                 // every line ends in CR LF
    std::int64_t nulLine_ = 0;
};

// Whether the line begins a header field: a name of printable ASCII other than ':' and ' ',
// then a colon, with blanks (space, tab) before it in the obsolete form ("Bcc : x@y"). Fields
// are found by name in either form.
bool IsHeaderFieldLine(std::string_view line);

// A new Message-ID value, "<random.time@domain>", for a message that lacks one.
std::string NewMessageId(const std::string& domain);

}  // namespace ravenpost
