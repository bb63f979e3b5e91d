// Mailboxes in a message that this program writes: the checks before sending, whether an
// address needs SMTPUTF8 (RFC 6531), and the form a mailbox takes in an address header.
// Parsing itself is ParseMailbox of message/address_list.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "message/address_list.h"
#include "util/header_line.h"

namespace ravenpost {

// The longest address SMTP carries: a path of 256 octets less its angle brackets.
inline constexpr std::size_t kMaxAddressLength = 254;

// Parses one mailbox as a person writes it ("ann@example.org", "Ann <ann@example.org>",
// "\"Example, Ann\" <ann@example.org>", a local user such as "root"). Empty when it parses;
// otherwise one line that says what is wrong: a line break, bytes that are not UTF-8, the
// parser's reason, or an address longer than kMaxAddressLength.
std::string CheckMailbox(std::string_view text, TMailbox& mailbox);

// The same for an address list ("a@x.org, Bob <b@y.org>", a group "team: a@x.org;"): the
// mailboxes it names, groups' members included.
std::string CheckAddressList(std::string_view text, std::vector<TMailbox>& mailboxes);

// Whether a header field holds addresses (Reply-To, Sender, the Resent- fields and the like):
// a line given for one is checked and written mailbox by mailbox, as To is.
bool IsAddressHeader(std::string_view name);

// Whether the address holds bytes outside ASCII and so needs SMTPUTF8 to travel.
bool NeedsSmtpUtf8(const TMailbox& mailbox);

// The domain of an address (after its last "@"); empty when there is none.
std::string AddressDomain(std::string_view address);

// Appends a mailbox to an address header: as written (without surrounding blanks) when that
// is plain ASCII, or UTF-8 where utf8 allows it, and fits a line; otherwise the display name
// as encoded words followed by "<address>".
void AppendMailbox(THeaderLine& line, const TMailbox& mailbox, std::string_view written,
                   bool utf8);

// Appends an address list the same way: as written when that may stay, else mailbox by
// mailbox (display names outside ASCII as encoded words, others quoted), separated by commas.
void AppendAddressList(THeaderLine& line, const std::vector<TMailbox>& mailboxes,
                       std::string_view written, bool utf8);

}  // namespace ravenpost
