/*
 * Walks the argument list once with a single index and fills a TSendmailOptions from it. Long
 * options are matched whole, short ones letter by letter, and the first argument that is no option
 * ends the walk; what is left becomes the recipients. The helper that fetches a short option's
 * value moves the same index when it uses up the next argument. The first problem stops the parse
 * with a line in error, so after a false return the options may be partly filled and should not be
 * used.
 */
#include "app/sendmail_options.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "app/dkim_setup.h"
#include "smtp/dsn.h"
#include "util/text.h"

namespace ravenpost {

namespace {

// sendmail's modes (-bX) other than "deliver", with what they would do.
std::string ModeName(char mode) {
    // An empty result means the letter is no known mode, and the caller then leaves out the part
    // in parentheses.
    switch (mode) {
        case 'p': return "print the queue";
        case 's': return "speak SMTP on standard input";
        case 'd': return "run as a daemon";
        case 'D': return "run as a daemon";
        case 'i': return "rebuild the aliases";
        case 't': return "test addresses";
        case 'v': return "verify addresses";
        case 'P': return "print the queue";
        case 'h': return "print the host status";
        case 'H': return "purge the host status";
        default: return "";
    }
}

}  // namespace

bool ParseSendmailArgs(const std::vector<std::string>& args, TSendmailOptions& options,
                       std::string& error) {
    // Both outputs are reset first, so nothing from an earlier parse into the same objects
    // remains.
    options = TSendmailOptions{};
    error.clear();
    std::size_t i = 0;
    // The value of an option that takes one: the rest of the argument, else the next one.
    auto value = [&](const std::string& arg, std::size_t at, std::string& out) {
        // Here at is the index just past the option letter, so arg[at - 1] is the letter itself.
        // For "-fbob" at is 2 and the value is "bob"; for "-f" at equals the size and the next
        // argument is used.
        if (at < arg.size()) {
            out = arg.substr(at);
            return true;
        }
        if (i + 1 >= args.size()) {
            error = "option -" + std::string(1, arg[at - 1]) + " needs a value";
            return false;
        }
        // Moving the shared index keeps the outer loop from reading the value as an option. The
        // next argument is taken whatever it looks like: "-f -t" makes "-t" the sender. An empty
        // argument counts as a value too.
        out = args[++i];
        return true;
    };

    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // The index steps past "--" before the loop ends, or "--" itself would become the first
        // recipient.
        if (arg == "--") {
            ++i;
            break;
        }
        // An empty argument or a lone "-" also ends the options and is kept as a recipient.
        // Nothing after this point is parsed, so "bob -v" gives two recipients.
        if (arg.size() < 2 || arg[0] != '-') break;
        if (arg.starts_with("--")) {
            const std::size_t equals = arg.find('=');
            // Without '=' the position is npos and substr returns the whole argument. Only the
            // first '=' splits, so "--log=a=b" has the value "a=b".
            const std::string name = arg.substr(0, equals);
            static const char* const kLongOptions[] = {"--config", "--account", "--dkim-key",
                                                       "--dkim-selector", "--dkim-domain",
                                                       "--dkim-expire", "--log"};
            // The name is checked before a value is sought, so an unknown option is reported as
            // unknown even when it is the last argument.
            if (std::find(std::begin(kLongOptions), std::end(kLongOptions), name) ==
                std::end(kLongOptions)) {
                error = "unknown option " + name;
                return false;
            }
            std::string given;
            if (equals != std::string::npos) {
                given = arg.substr(equals + 1);
            } else if (i + 1 < args.size()) {
                given = args[++i];
            } else {
                error = "option " + name + " needs a value";
                return false;
            }
            // Unlike the short options, the long ones refuse an empty value, whether from "--log="
            // or from an empty next argument.
            if (given.empty()) {
                error = "option " + name + " needs a value";
                return false;
            }
            if (name == "--config") {
                options.ConfigFile = given;
            } else if (name == "--account") {
                options.Account = given;
            } else if (name == "--dkim-key") {
                // Keys and selectors collect in the order given, since they are paired by
                // position; for the other long options the last one given wins.
                options.Dkim.Keys.push_back(given);
            } else if (name == "--dkim-selector") {
                options.Dkim.Selectors.push_back(given);
            } else if (name == "--log") {
                options.LogFile = given;
            } else if (name == "--dkim-domain") {
                options.Dkim.Domain = given;
            } else {
                // Only --dkim-expire can reach this branch, because of the list above. A name
                // added to that list without its own branch would be parsed as a time.
                std::int64_t seconds = 0;
                if (!ParseDkimExpiry(given, seconds)) {
                    error = "option --dkim-expire needs a time such as 3600, 12h or 7d";
                    return false;
                }
                options.Dkim.ExpireSeconds = seconds;
            }
            continue;
        }

        // In "-tifbob" the letters t and i set their flags, then f takes "bob" and ends the group.
        for (std::size_t at = 1; at < arg.size(); ++at) {
            const char letter = arg[at];
            std::string v;
            // A case for a plain flag must set this to false, or the letters grouped behind it are
            // dropped.
            bool tookValue = true;
            switch (letter) {
                case 't': options.RecipientsFromHeaders = true; tookValue = false; break;
                case 'i': options.DotIsText = true; tookValue = false; break;
                case 'v': options.Verbose = true; tookValue = false; break;
                case 'U': case 'n': case 'm': case 'G': tookValue = false; break;
                case 'f':
                case 'r':
                    if (!value(arg, at + 1, v)) return false;
                    options.Sender = v;
                    break;
                case 'F':
                    if (!value(arg, at + 1, v)) return false;
                    options.FullName = v;
                    break;
                case 'a':
                    if (!value(arg, at + 1, v)) return false;
                    options.Account = v;
                    break;
                case 'o':
                    if (!value(arg, at + 1, v)) return false;
                    // Other -o values are read and dropped without an error.
                    if (v == "i") options.DotIsText = true;
                    break;
                case 'b':
                    if (!value(arg, at + 1, v)) return false;
                    // -bm leaves the mode as it stands, so it does not undo an earlier -bp or -q.
                    if (v == "p") {
                        options.Mode = TSendmailMode::ListOutbox;
                    } else if (v != "m") {
                        // Only the first letter picks the description. An empty v is fine here, as
                        // v[0] is then the terminating NUL, which has no name.
                        const std::string mode = ModeName(v[0]);
                        error = "mode -b" + v + (mode.empty() ? "" : " (" + mode + ")") +
                                " is not offered: this sendmail only sends the message on "
                                "standard input";
                        return false;
                    }
                    break;
                case 'q':
                    // -q runs the outbox once; -q30m would stay running as a daemon.
                    if (at + 1 < arg.size()) {
                        error = "option " + arg.substr(at - 1) + " (run the queue at intervals) "
                                "is not offered: run sendmail -q from a timer or cron";
                        return false;
                    }
                    // -q and -bp set the same field, so the later one wins.
                    options.Mode = TSendmailMode::Flush;
                    tookValue = false;
                    break;
                case 'N':
                    if (!value(arg, at + 1, v)) return false;
                    // An empty result marks a bad value. The field is set before the check, so it
                    // holds an empty string when the parse fails here.
                    options.DsnNotify = DsnNotifyValue(v);
                    if (options.DsnNotify->empty()) {
                        error = "option -N needs " + std::string(kDsnNotifyForms) + ", not " +
                                Quoted(v);
                        return false;
                    }
                    break;
                case 'R':
                    if (!value(arg, at + 1, v)) return false;
                    options.DsnReturn = DsnReturnValue(v);
                    if (options.DsnReturn->empty()) {
                        error = "option -R needs " + std::string(kDsnReturnForms) + ", not " +
                                Quoted(v);
                        return false;
                    }
                    break;
                case 'V':
                    if (!value(arg, at + 1, v)) return false;
                    // The identifier is checked before it is stored, and stored as typed.
                    if (!IsDsnEnvelopeId(v)) {
                        error = "option -V needs " + std::string(kDsnEnvelopeIdForms);
                        return false;
                    }
                    options.DsnEnvelopeId = v;
                    break;
                // These have no effect, but their value must still be consumed: otherwise "-B
                // 8BITMIME" would leave "8BITMIME" as the first recipient.
                case 'B': case 'X': case 'L': case 'h': case 'O':
                    if (!value(arg, at + 1, v)) return false;
                    break;
                default:
                    error = "unknown option -" + std::string(1, letter);
                    return false;
            }
            if (tookValue) break;  // the rest of the argument was the value
        }
    }
    // The index never passes args.size(), so the range is valid and may be empty. Having no
    // recipients is no error here.
    options.Recipients.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return true;
}

}  // namespace ravenpost
