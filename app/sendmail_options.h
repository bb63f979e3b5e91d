// The command line of the sendmail interface, as the programs that hand mail to
// /usr/sbin/sendmail write it: sendmail [options] [--] [recipient ...]
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/dkim_setup.h"

namespace ravenpost {

enum class TSendmailMode {
    Send,        // the message on standard input
    Flush,       // -q: send what waits in the outbox
    ListOutbox,  // -bp: list what waits
};

struct TSendmailOptions {
    TSendmailMode Mode = TSendmailMode::Send;
    bool RecipientsFromHeaders = false;        // -t
    std::optional<std::string> Sender;         // -f ADDR, -fADDR, -r ADDR ("" or "<>": none)
    std::optional<std::string> FullName;       // -F NAME, -FNAME
    bool DotIsText = false;                    // -i, -oi
    bool Verbose = false;                      // -v: the SMTP conversation on standard error
    std::string Account;                       // -a NAME, --account NAME
    std::string ConfigFile;                    // --config FILE
    std::string LogFile;                       // --log FILE
    std::vector<std::string> Recipients;       // the arguments after the options
    // --dkim-key FILE and --dkim-selector NAME (each may be repeated, paired in order),
    // --dkim-domain DOMAIN, --dkim-expire TIME: where given, they take the account's place.
    TDkimRequest Dkim;
    // -N never|success,failure,delay, -R full|hdrs, -V ENVID: where given, they take the
    // account's place (NOTIFY and RET as sent: "SUCCESS,DELAY", "HDRS").
    std::optional<std::string> DsnNotify;
    std::optional<std::string> DsnReturn;
    std::optional<std::string> DsnEnvelopeId;
};

// Reads args (without the program's name or the leading --sendmail). False with error, a line
// for a person, for an unknown option, a missing or bad value, or a mode other than sending,
// running the outbox (-q) or listing it (-bp). Options callers pass that mean nothing here are accepted and ignored:
// -B TYPE, -U, -n, -m, -G, -oX (other than -oi), -X FILE, -L TAG, -h HOPS, -O OPTION, -bm.
// Flags may be grouped ("-ti"). The options end at "--" or at the first argument that is no
// option.
bool ParseSendmailArgs(const std::vector<std::string>& args, TSendmailOptions& options,
                       std::string& error);

}  // namespace ravenpost
