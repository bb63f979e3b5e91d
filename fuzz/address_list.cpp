// Address headers as a message or a person writes them: ParseAddressList, ParseMailbox and
// CheckMailbox on any unfolded text. Checked: every address read parses again as a mailbox
// of itself; a failure says why; a mailbox that passes CheckMailbox has an address that can
// go into MAIL FROM or RCPT TO.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support/fake_wire.h"
#include "message/address_list.h"
#include "message/mail_address.h"

using namespace ravenpost;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text =
        UnfoldHeaderValue(std::string_view(reinterpret_cast<const char*>(data), size));

    TMailbox checked;
    if (CheckMailbox(text, checked).empty())
        fuzz::Check(checked.Address.find_first_of(std::string_view("\r\n\0", 3)) ==
                        std::string::npos,
                    "a checked address fits a command line");

    // The parsers take unfolded values, which hold no line break.
    if (text.find_first_of("\r\n") != std::string::npos) return 0;
    std::vector<TMailbox> mailboxes;
    std::string error;
    if (!ParseAddressList(text, mailboxes, error)) {
        fuzz::Check(!error.empty(), "a refused list says why");
        return 0;
    }
    for (const TMailbox& mailbox : mailboxes) {
        if (mailbox.Address.empty()) continue;
        TMailbox again;
        std::string why;
        fuzz::Check(ParseMailbox(mailbox.Address, again, why), "an address read parses again");
        fuzz::Check(again.Address == mailbox.Address, "an address read parses as itself");
    }
    TMailbox one;
    if (!ParseMailbox(text, one, error)) fuzz::Check(!error.empty(), "a refused mailbox says why");
    return 0;
}
