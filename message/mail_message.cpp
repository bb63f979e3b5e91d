/*
 * Checks a message before it is sent and reports the first problem found as one line of text, or
 * an empty string when there is none. CheckMessage takes the parts in turn: sender, recipients,
 * subject, delivery status options, extra header lines, then the files to be included. The small
 * helpers judge one string each and keep no state. Mailboxes parsed on the way serve only the
 * check and the recipient count, then are dropped, so the message itself stays unchanged.
 */
#include "message/mail_message.h"

#include <algorithm>
#include <array>

#include "message/mail_address.h"
#include "platform/input_file.h"
#include "util/header_line.h"
#include "util/text.h"
#include "util/utf8.h"

namespace ravenpost {

namespace {

// Lines the message writes itself; a second one would contradict it.
constexpr std::array<std::string_view, 9> kOwnHeaders = {
    "from", "to", "cc", "bcc", "date", "subject", "mime-version", "content-type",
    "content-transfer-encoding",
};

// token "/" token of RFC 2045.
bool IsMediaType(std::string_view type) {
    const std::size_t slash = type.find('/');
    // Both halves must hold something: "/plain" and "text/" fail here, as does "text" with no
    // slash.
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size()) return false;
    for (std::size_t i = 0; i < type.size(); ++i) {
        const auto c = static_cast<unsigned char>(type[i]);
        if (i == slash) continue;
        // The set includes the slash, so a second one fails, as in "a/b/c". Parameters are refused
        // too: "text/plain; charset=x" stops at the semicolon.
        if (c <= 32 || c >= 127 ||
            std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) !=
                std::string_view::npos)
            return false;
    }
    return true;
}

// The longest run of the value between blanks.
std::size_t LongestWord(std::string_view value) {
    std::size_t longest = 0, run = 0;
    for (const char c : value) {
        // Only a space ends a run; a tab counts as part of it. For "ab cde f" the run goes 1, 2,
        // 0, 1, 2, 3, 0, 1 and the result is 3.
        run = c == ' ' ? 0 : run + 1;
        longest = std::max(longest, run);
    }
    return longest;
}

// A value as it may appear inside the one line of an error: control bytes become "?".
std::string Shown(std::string_view value) {
    std::string out(value);
    // The cast matters where char is signed: without it the bytes of UTF-8 text would be negative,
    // pass the test below 32 and turn into "?".
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
    return out;
}

// Adds to count without resetting it, so one total can run over several lists. It counts
// mailboxes, not entries: one text naming two addresses adds 2.
std::string CheckAddresses(const char* role, const std::vector<std::string>& list,
                           std::size_t& count) {
    for (const std::string& text : list) {
        std::vector<TMailbox> mailboxes;
        const std::string why = CheckAddressList(text, mailboxes);
        if (!why.empty()) return std::string(role) + " '" + Shown(text) + "': " + why;
        count += mailboxes.size();
    }
    return {};
}

}  // namespace

std::string CheckMessage(const TMailMessage& message) {
    TMailbox from;
    if (const std::string why = CheckMailbox(message.From, from); !why.empty())
        return "sender '" + Shown(message.From) + "': " + why;
    std::size_t recipients = 0;
    // The three lists share one total, so a message with only Bcc recipients passes.
    for (const auto* list : {&message.To, &message.Cc, &message.Bcc})
        if (const std::string why = CheckAddresses("recipient", *list, recipients); !why.empty())
            return why;
    if (recipients == 0) return "no recipient is given";
    if (!FitsOneHeaderLine(message.Subject)) return "the subject holds a line break";
    const TDsnRequest& dsn = message.Dsn;
    // An empty option means it was not asked for and is passed over; an empty result for a
    // non-empty option marks a form that is not accepted.
    if (!dsn.Notify.empty() && DsnNotifyValue(dsn.Notify).empty())
        return std::string("the delivery status NOTIFY must be ") + kDsnNotifyForms;
    if (!dsn.Return.empty() && DsnReturnValue(dsn.Return).empty())
        return std::string("the delivery status RET must be ") + kDsnReturnForms;
    if (!dsn.EnvelopeId.empty() && !IsDsnEnvelopeId(dsn.EnvelopeId))
        return std::string("the delivery status ENVID must be ") + kDsnEnvelopeIdForms;
    for (const std::string& extra : message.ExtraHeaders) {
        const std::size_t colon = extra.find(':');
        const std::string name = colon == std::string::npos ? "" : extra.substr(0, colon);
        if (!FitsOneHeaderLine(extra))
            return "the header line '" + Shown(name) + "' holds a line break";
        if (colon == std::string::npos) return "the header '" + Shown(extra) + "' is not 'Name: value'";
        if (!IsHeaderName(name))
            return "the header '" + Shown(extra) + "' does not start with a header name";
        // A name is never folded: with its colon and a blank it must fit one line.
        if (name.size() + 2 > THeaderLine::kMaxLine)
            return "the header name '" + name.substr(0, 20) + "...' is too long for a line (" +
                   std::to_string(THeaderLine::kMaxLine - 2) + " octets at most)";
        // Names are compared in lower case, so "SUBJECT: x" is caught as well.
        for (const std::string_view own : kOwnHeaders)
            if (LowerAscii(name) == own)
                return "the header '" + name + "' is written by the message itself";
        const std::string value = TextAfter(extra, ":");
        // Address fields go through the same parser as the recipients, which also bounds the
        // length of each address, so they skip the run check below.
        if (IsAddressHeader(name)) {
            // The room for a run depends on the name: "X-Id" takes 4 octets plus 2 for colon and
            // blank, leaving kMaxLine - 6.
            std::vector<TMailbox> mailboxes;
            if (const std::string why = CheckAddressList(value, mailboxes); !why.empty())
                return name + " '" + Shown(value) + "': " + why;
        } else if (IsAscii(value) && name.size() + 2 + LongestWord(value) > THeaderLine::kMaxLine) {
            // Plain ASCII goes as written, folded at its blanks only.
            return "the header '" + name + "' has a run without blanks too long for a line (" +
                   std::to_string(THeaderLine::kMaxLine) + " octets at most)";
        }
    }
    if (!message.TextFile.empty()) {
        // Opening only shows that the file can be opened now; nothing is read, so a later opening
        // must still handle failure.
        TInputFile file;
        if (!file.Open(message.TextFile))
            return "text file " + Shown(message.TextFile) + ": " + file.Error();
    }
    for (const TMailAttachment& a : message.Attachments) {
        if (a.Path.empty()) return "an attachment has no file name";
        if (!FitsOneHeaderLine(a.FileName))
            return "the name shown for attachment " + Shown(a.Path) + " holds a line break";
        // An empty media type is allowed and passes unchecked.
        if (!a.MediaType.empty() && !IsMediaType(a.MediaType))
            return "the media type '" + Shown(a.MediaType) + "' of attachment " + Shown(a.Path) +
                   " is not of the form type/subtype";
        TInputFile file;
        if (!file.Open(a.Path)) return "attachment " + Shown(a.Path) + ": " + file.Error();
    }
    return {};
}

}  // namespace ravenpost
