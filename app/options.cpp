/*
 * Turns the command line into a TOptions and builds the help text from the same option table.
 * ParseCommandLine looks up each option in kOptionTable and calls the row's Apply, which checks
 * the value and writes the field; HelpText walks the same rows, so a new row is parsed and
 * documented at once. Errors travel as strings, where empty means success and other text ends the
 * parse as a usage error. Rules that join two options are checked once the options have been read,
 * because either may come first. Parsing begins from options handed in by the caller, so a field
 * may hold a value before the first argument is read.
 */
#include "app/options.h"

#include <algorithm>
#include <cstddef>

#include "util/host_port.h"
#include "util/text.h"

namespace ravenpost {

namespace {

// FROM, TO, SUBJECT, HOST and TEXT, in the order in which ParseCommandLine copies positional[0] to
// positional[4]; the two must change together.
constexpr std::size_t kPositionalCount = 5;
// A time-out longer than a day is a mistake, and more would not fit the ms field.
constexpr std::int64_t kMaxTimeoutMs = 24LL * 60 * 60 * 1000;

// Success is the empty string. It is returned as std::string because a lambda with several returns
// must deduce one type, which is also why bare error literals beside it are wrapped in
// std::string(...).
std::string Ok() { return {}; }

// Changes only a to z, whatever the locale; other bytes, such as those of UTF-8 letters, stay as
// they are.
std::string UpperAscii(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// The field keeps its former value on failure, since ParseSeconds writes it only when the whole
// text is accepted.
std::string Seconds(std::int32_t& field, const std::string& value, const char* option) {
    if (!ParseSeconds(value, field))
        return std::string(option) + " needs a number of seconds above 0, not " + Quoted(value);
    return Ok();
}

// IpChoiceGiven tells a choice made by an option from a mere preset: a preset without the flag is
// replaced in silence, "-4 -4" is accepted, and "-4 -6" is an error.
std::string IpFamily(TOptions& options, TIpChoice choice) {
    if (options.IpChoiceGiven && options.IpChoice != choice)
        return std::string("give -4 (--ipv4) or -6 (--ipv6), not both");
    options.IpChoice = choice;
    options.IpChoiceGiven = true;
    return Ok();
}

// An empty field stands for an option that was not given, as the later tests of KeyFile and
// BodyFile show, so "--key=" has to be refused rather than stored. When such an option is
// repeated, the last value wins.
std::string NotEmpty(std::string& field, const std::string& value, const char* option) {
    if (value.empty()) return std::string(option) + " needs a value that is not empty";
    field = value;
    return Ok();
}

// "FILE", "FILE;type=TYPE", "FILE;name=NAME" or both; a ";" not followed by type= or name=
// belongs to the file's name.
std::string Attachment(TOptions& options, const std::string& value) {
    TMailAttachment attachment;
    std::size_t start = 0;
    // Takes one piece between semicolons per round. "a;b.txt;type=text/plain" gives "a", "b.txt"
    // and "type=text/plain": Path grows from "a" to "a;b.txt", then MediaType becomes
    // "text/plain".
    for (;;) {
        const std::size_t semicolon = value.find(';', start);
        // Without a further semicolon npos is passed as the count, which takes the rest. After a
        // trailing ";" start equals the size, which substr allows, and the piece is empty.
        const std::string piece = value.substr(start, semicolon == std::string::npos ? semicolon
                                                                                  : semicolon - start);
        // The first piece is the file even when it looks like a setting, so "type=x" alone names a
        // file; hence the test of start.
        if (start > 0 && piece.starts_with("type=")) {
            attachment.MediaType = piece.substr(5);
            if (attachment.MediaType.empty()) return "--attach: type= needs a media type";
        } else if (start > 0 && piece.starts_with("name=")) {
            // A repeated name= replaces the earlier one, and type= behaves the same way; the two
            // may come in either order.
            attachment.FileName = piece.substr(5);
            if (attachment.FileName.empty()) return "--attach: name= needs a file name";
        } else if (!attachment.MediaType.empty() || !attachment.FileName.empty()) {
            // The first type= or name= closes the path. Later text cannot be joined to it, so
            // "a;type=x;b" is an error instead of a file called "a;b".
            return "--attach: after the file only type= and name= may follow, not " +
                   Quoted(piece);
        } else {
            // Puts back the semicolon that the split removed, so "a;" keeps its last character as
            // part of the name.
            attachment.Path += (start > 0 ? ";" : "") + piece;
        }
        if (semicolon == std::string::npos) break;
        start = semicolon + 1;
    }
    // Reached with an empty path by "" and by ";type=text/plain", whose first piece is empty.
    if (attachment.Path.empty()) return std::string("--attach needs a file");
    options.Attachments.push_back(std::move(attachment));
    return Ok();
}

}  // namespace

// The messages start with a verb because the caller puts the name of its setting in front, as the
// --source-address row does.
std::string CheckSourceAddress(const std::string& text) {
    if (IsIpv4Literal(text) || IsIpv6Literal(text)) return Ok();
    // An address in brackets, as HOST takes it, gets its own message, so that the user learns that
    // only the brackets are wrong.
    if (text.starts_with('[') && text.ends_with(']') &&
        IsIpv6Literal(text.substr(1, text.size() - 2)))
        return "takes an IPv6 address without brackets, not " + Quoted(text);
    // Looking a name up here would pick one of its addresses behind the user's back.
    return "needs an IPv4 or IPv6 address such as 192.0.2.1 or 2001:db8::1, not " + Quoted(text) +
           " (a name is not looked up)";
}

// Expects a source that is empty or has passed CheckSourceAddress: whatever is not an IPv6 literal
// counts as IPv4 here. An empty source or the choice Any leaves nothing to compare.
std::string CheckSourceFamily(TIpChoice family, const std::string& source) {
    if (source.empty() || family == TIpChoice::Any) return Ok();
    const bool v6 = IsIpv6Literal(source);
    if (family == TIpChoice::V4 && v6)
        return "the source address " + source + " is IPv6, but IPv4 alone was asked for";
    if (family == TIpChoice::V6 && !v6)
        return "the source address " + source + " is IPv4, but IPv6 alone was asked for";
    return Ok();
}

// Converts seconds to milliseconds in whole numbers, so no rounding occurs: "2.5" gives 2000 + 500
// = 2500. On failure ms is left alone.
bool ParseSeconds(const std::string& text, std::int32_t& ms) {
    // Digits, optionally a point and up to three more digits: no sign, exponent or blank.
    const std::size_t point = text.find('.');
    // With no point the count is npos, and whole receives the entire text.
    const std::string whole = text.substr(0, point);
    const std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
    auto digits = [](const std::string& s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // Refuses "" and ".", while ".5" goes on and gives 500.
    if (whole.empty() && fraction.empty()) return false;
    // A second point ends up in the fraction and fails the digit test, so "1.2.3" is refused. A
    // fourth decimal would be less than a millisecond.
    if (!digits(whole) || !digits(fraction) || fraction.size() > 3) return false;
    // "5." is refused, although ".5" is accepted.
    if (point != std::string::npos && fraction.empty()) return false;
    // Keeps the sum below small: at most 999999 * 1000, far inside 64 bits. Leading zeros count
    // too, so "0000001" is refused.
    if (whole.size() > 6) return false;  // beyond a day anyway
    std::int64_t value = 0;
    for (char c : whole) value = value * 10 + (c - '0');
    value *= 1000;
    // The first decimal is worth 100 ms, the next 10, the last 1: "0.25" adds 200 and 50.
    std::int64_t scale = 100;
    for (char c : fraction) {
        value += (c - '0') * scale;
        scale /= 10;
    }
    // Zero is refused in any spelling, such as "0.000". Exactly 86400 seconds is still accepted,
    // and 86400.001 is not. The limit of 86400000 also makes the cast to 32 bits lossless.
    if (value <= 0 || value > kMaxTimeoutMs) return false;
    ms = static_cast<std::int32_t>(value);
    return true;
}

// A row holds the short letter ('\0' for none), the long name, the form of the value, the help and
// the setter. The value form steers the parser: nullptr takes no value, a text starting with "["
// takes one only after "=", and other text demands one. The order of the rows is their order in
// the help. The vector is filled during static initialisation, so code that runs before main
// cannot rely on it.
const std::vector<TOptionRow> kOptionTable = {
    {'h', "help", nullptr, "show this help and exit",
     [](TOptions& o, const std::string&) { o.Help = true; return Ok(); }},
    {'V', "version", nullptr, "show the version and exit",
     [](TOptions& o, const std::string&) { o.Version = true; return Ok(); }},
    {'v', "verbose", nullptr,
     "show the SMTP conversation on standard error (--> sent, <-- received; secrets masked)",
     [](TOptions& o, const std::string&) { o.Verbose = true; return Ok(); }},
    {'\0', "tls", nullptr, "TLS from the first byte (smtps); the port defaults to 465",
     [](TOptions& o, const std::string&) { o.Tls = TTlsChoice::Implicit; return Ok(); }},
    {'\0', "starttls", nullptr, "require STARTTLS (the default when logging in)",
     [](TOptions& o, const std::string&) { o.Tls = TTlsChoice::StartTls; return Ok(); }},
    {'\0', "no-tls", nullptr, "never use TLS",
     [](TOptions& o, const std::string&) { o.Tls = TTlsChoice::None; return Ok(); }},
    {'\0', "cafile", "FILE", "also trust the certificate authorities in FILE (PEM)",
     [](TOptions& o, const std::string& v) { return NotEmpty(o.CAFile, v, "--cafile"); }},
    {'\0', "capath", "DIR", "also trust the authorities in DIR (PEM, by hash: openssl rehash)",
     [](TOptions& o, const std::string& v) { return NotEmpty(o.CAPath, v, "--capath"); }},
    {'\0', "cert", "FILE", "present the client certificate in FILE (PEM)",
     [](TOptions& o, const std::string& v) { return NotEmpty(o.CertFile, v, "--cert"); }},
    {'\0', "key", "FILE", "the private key of --cert (PEM)",
     [](TOptions& o, const std::string& v) { return NotEmpty(o.KeyFile, v, "--key"); }},
    {'k', "insecure", nullptr, "do not check the server's certificate (said in the trace)",
     [](TOptions& o, const std::string&) { o.Insecure = true; return Ok(); }},
    {'u', "user", "NAME", "log in as NAME (for the password see below)",
     [](TOptions& o, const std::string& v) { return NotEmpty(o.User, v, "--user"); }},
    {'\0', "password-file", "FILE", "read the password from the first line of FILE",
     [](TOptions& o, const std::string& v) {
         // Only the path is stored; the file is not opened during parsing.
         return NotEmpty(o.PasswordFile, v, "--password-file");
     }},
    {'\0', "oauth2-token-file", "FILE",
     "log in with the OAuth 2.0 access token in FILE instead of a password",
     [](TOptions& o, const std::string& v) {
         return NotEmpty(o.OAuth2TokenFile, v, "--oauth2-token-file");
     }},
    {'\0', "auth", "MECH",
     "log in only with MECH: PLAIN, LOGIN, CRAM-MD5, XOAUTH2 or OAUTHBEARER",
     [](TOptions& o, const std::string& v) {
         // Upper or lower case makes no difference, and the stored form is upper case: "cram-md5"
         // becomes "CRAM-MD5". The error quotes what the user typed.
         const std::string mech = UpperAscii(v);
         // The names appear again in the help and in the error below; a new mechanism must be
         // added in all three places.
         for (const char* known : {"PLAIN", "LOGIN", "CRAM-MD5", "XOAUTH2", "OAUTHBEARER"})
             if (mech == known) {
                 o.AuthMechanism = mech;
                 return Ok();
             }
         return "--auth knows PLAIN, LOGIN, CRAM-MD5, XOAUTH2 and OAUTHBEARER, not " +
                Quoted(v);
     }},
    {'\0', "allow-plain-auth", nullptr,
     "allow the login without TLS when the server offers no STARTTLS",
     [](TOptions& o, const std::string&) { o.AllowPlainAuth = true; return Ok(); }},
    {'\0', "helo", "NAME", "greet the server as NAME (default: this machine's name)",
     [](TOptions& o, const std::string& v) {
         // EHLO would send nothing with it, and the server would be blamed for the refusal.
         if (std::any_of(v.begin(), v.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; }))
             return std::string("--helo cannot hold a line break or other control character");
         // The test above reads unsigned char, so bytes from 0x80 up are not mistaken for negative
         // numbers and hence control characters.
         return NotEmpty(o.HeloName, v, "--helo");
     }},
    {'\0', "proxy", "URL",
     "connect through a SOCKS5 proxy, socks5://[USER@]HOST[:PORT]; socks5h:// lets "
     "the proxy resolve HOST",
     [](TOptions& o, const std::string& v) { return NotEmpty(o.Proxy, v, "--proxy"); }},
    {'\0', "timeout", "SECONDS",
     "wait at most SECONDS for each reply, and for each write that makes no progress "
     "(default 300)",
     [](TOptions& o, const std::string& v) { return Seconds(o.TimeoutMs, v, "--timeout"); }},
    {'\0', "connect-timeout", "SECONDS",
     "wait at most SECONDS for the connection, over all the addresses tried, and its "
     "handshakes (default 30)",
     [](TOptions& o, const std::string& v) {
         return Seconds(o.ConnectTimeoutMs, v, "--connect-timeout");
     }},
    {'4', "ipv4", nullptr, "connect over IPv4 only (the name's IPv4 addresses)",
     [](TOptions& o, const std::string&) { return IpFamily(o, TIpChoice::V4); }},
    {'6', "ipv6", nullptr, "connect over IPv6 only (the name's IPv6 addresses)",
     [](TOptions& o, const std::string&) { return IpFamily(o, TIpChoice::V6); }},
    {'\0', "source-address", "ADDR",
     "connect from the local address ADDR, an IPv4 or IPv6 address (not a name)",
     [](TOptions& o, const std::string& v) {
         // Only the form of the address is checked here. Whether it agrees with -4 or -6 must
         // wait, since those may follow later on the line.
         if (std::string error = CheckSourceAddress(v); !error.empty())
             return "--source-address " + error;
         o.SourceAddress = v;
         return Ok();
     }},
    {'\0', "cc", "ADDR", "also send to ADDR, named in a cc: header (may be repeated)",
     [](TOptions& o, const std::string& v) {
         if (v.empty()) return std::string("--cc needs an address");
         // Adds to the addresses already in the starting options, unlike the DKIM rows, which
         // replace what was there.
         o.Cc.push_back(v);
         return Ok();
     }},
    {'\0', "bcc", "ADDR", "also send to ADDR, named in no header (may be repeated)",
     [](TOptions& o, const std::string& v) {
         if (v.empty()) return std::string("--bcc needs an address");
         o.Bcc.push_back(v);
         return Ok();
     }},
    {'\0', "body-file", "FILE", "read the message text from FILE (then leave TEXT out)",
     [](TOptions& o, const std::string& v) { return NotEmpty(o.BodyFile, v, "--body-file"); }},
    {'\0', "attach", "FILE",
     "attach FILE (may be repeated); FILE;type=TYPE;name=NAME sets the media type and the "
     "name shown",
     [](TOptions& o, const std::string& v) { return Attachment(o, v); }},
    {'\0', "header", "LINE", "add the header LINE, \"Name: value\" (may be repeated), e.g. Reply-To",
     [](TOptions& o, const std::string& v) {
         if (v.find(':') == std::string::npos)
             return "--header needs \"Name: value\", not " + Quoted(v);
         o.Headers.push_back(v);
         return Ok();
     }},
    {'\0', "config", "FILE",
     "read accounts from FILE; its [default] account applies unless --account names another",
     [](TOptions& o, const std::string& v) { return NotEmpty(o.ConfigFile, v, "--config"); }},
    {'a', "account", "NAME",
     "take the options of account NAME from the configuration file (HOST still names the "
     "server; options given here win)",
     [](TOptions& o, const std::string& v) { return NotEmpty(o.Account, v, "--account"); }},
    {'\0', "no-pipelining", nullptr,
     "wait for each reply before the next command, even where the server offers PIPELINING",
     [](TOptions& o, const std::string&) { o.NoPipelining = true; return Ok(); }},
    {'\0', "no-chunking", nullptr,
     "send the message after DATA, even where the server offers CHUNKING (BDAT)",
     [](TOptions& o, const std::string&) { o.NoChunking = true; return Ok(); }},
    {'\0', "dkim-key", "FILE",
     "sign the message with DKIM using the private key in FILE (PEM: RSA of at least 1024 "
     "bits, or Ed25519); repeat it with --dkim-selector for a second signature",
     [](TOptions& o, const std::string& v) {
         if (v.empty()) return std::string("--dkim-key needs a file");
         // The first --dkim-key drops the keys of the starting options and later ones add to it:
         // with {a} preset, "--dkim-key b --dkim-key c" leaves {b, c}. The flag is what tells the
         // first from the rest.
         if (!o.DkimKeysGiven) o.Dkim.Keys.clear();
         o.DkimKeysGiven = true;
         o.Dkim.Keys.push_back(v);
         return Ok();
     }},
    {'\0', "dkim-selector", "NAME",
     "the selector of the --dkim-key given in the same place (its public key is published "
     "at NAME._domainkey.DOMAIN)",
     [](TOptions& o, const std::string& v) {
         if (v.empty()) return std::string("--dkim-selector needs a name");
         // The selectors have a flag of their own, so giving only keys leaves preset selectors in
         // place, and the other way round. Keys and selectors belong together by position, so the
         // order of the options counts.
         if (!o.DkimSelectorsGiven) o.Dkim.Selectors.clear();
         o.DkimSelectorsGiven = true;
         o.Dkim.Selectors.push_back(v);
         return Ok();
     }},
    {'\0', "dkim-domain", "DOMAIN",
     "the domain that signs (default: the domain of the FROM address)",
     [](TOptions& o, const std::string& v) { return NotEmpty(o.Dkim.Domain, v, "--dkim-domain"); }},
    {'\0', "dkim-expire", "TIME",
     "let the signatures expire after TIME: seconds, or with s, m, h or d (\"7d\")",
     [](TOptions& o, const std::string& v) {
         if (!ParseDkimExpiry(v, o.Dkim.ExpireSeconds))
             return "--dkim-expire needs a time such as 3600, 12h or 7d, not " + Quoted(v);
         return Ok();
     }},
    {'\0', "dsn-notify", "LIST",
     "ask the servers on the way for delivery status notifications: never, or a comma list "
     "of success, failure and delay (where the server offers DSN)",
     [](TOptions& o, const std::string& v) {
         // An empty result means that the list was not understood. The field is overwritten before
         // the test, so after an error it is empty rather than at its old value.
         o.Dsn.Notify = DsnNotifyValue(v);
         if (o.Dsn.Notify.empty())
             return std::string("--dsn-notify needs ") + kDsnNotifyForms + ", not " + Quoted(v);
         return Ok();
     }},
    {'\0', "dsn-return", "full|hdrs",
     "a failure notification carries the whole message (full) or its header only (hdrs)",
     [](TOptions& o, const std::string& v) {
         o.Dsn.Return = DsnReturnValue(v);
         if (o.Dsn.Return.empty())
             return std::string("--dsn-return needs ") + kDsnReturnForms + ", not " + Quoted(v);
         return Ok();
     }},
    {'\0', "dsn-envid", "ID",
     "an identifier of the message that notifications quote back (printable ASCII)",
     [](TOptions& o, const std::string& v) {
         if (!IsDsnEnvelopeId(v)) return std::string("--dsn-envid needs ") + kDsnEnvelopeIdForms;
         o.Dsn.EnvelopeId = v;
         return Ok();
     }},
    {'\0', "queue", "[=always]",
     "keep the message in the outbox when it cannot be sent now; with =always, put it "
     "there first and send it from there",
     [](TOptions& o, const std::string& v) {
         // The value is empty for a bare --queue. In "--queue always" the word is not taken as the
         // value but becomes the first positional argument; only "--queue=always" selects that
         // mode.
         if (!v.empty() && v != "always") return std::string("--queue takes no value but =always");
         o.Queue = v.empty() ? TQueueMode::OnFailure : TQueueMode::Always;
         return Ok();
     }},
    {'\0', "flush", nullptr, "send what is due in the outbox, and exit",
     [](TOptions& o, const std::string&) {
         // The outbox options share this one field, so the last of them on the line decides the
         // command.
         o.Outbox = TOutboxCommand::Flush;
         return Ok();
     }},
    {'\0', "outbox", nullptr, "list what waits in the outbox and what failed, and exit",
     [](TOptions& o, const std::string&) {
         o.Outbox = TOutboxCommand::List;
         return Ok();
     }},
    {'\0', "outbox-remove", "ID", "delete one message from the outbox, and exit",
     [](TOptions& o, const std::string& v) {
         o.Outbox = TOutboxCommand::Remove;
         o.OutboxId = v;
         return Ok();
     }},
    {'\0', "outbox-retry", "ID|all",
     "make a waiting or failed message due now (the next --flush sends it), and exit",
     [](TOptions& o, const std::string& v) {
         o.Outbox = TOutboxCommand::Retry;
         // Shares OutboxId with --outbox-remove; the word "all" is stored like an ID and not
         // interpreted here.
         o.OutboxId = v;
         return Ok();
     }},
    {'\0', "log", "FILE", "add a line for each message and outcome to FILE",
     [](TOptions& o, const std::string& v) {
         o.LogFile = v;
         return Ok();
     }},
};

namespace {

// Only the full name matches, not an abbreviation. The returned pointer stays valid because the
// table is const; nullptr means unknown.
const TOptionRow* FindLong(const std::string& name) {
    for (const TOptionRow& row : kOptionTable)
        if (name == row.Long) return &row;
    return nullptr;
}

const TOptionRow* FindShort(char name) {
    for (const TOptionRow& row : kOptionTable)
        if (row.Short != '\0' && row.Short == name) return &row;
    return nullptr;
}

}  // namespace

// Reads options up to the first positional argument, then the positional ones, then checks what
// belongs together. The options are applied from left to right on a copy of start, so they
// override it. After a usage error the result still holds those applied so far; callers must look
// at Outcome first.
TParseResult ParseCommandLine(int argc, const char* const* argv, const TOptions& start) {
    TParseResult result;
    result.Options = start;
    TOptions& options = result.Options;
    std::vector<std::string> positional;
    // Returns a copy of the result, so that "return fail(...)" ends the parse in one statement.
    auto fail = [&result](std::string error) {
        result.Outcome = TParseOutcome::UsageError;
        result.Error = std::move(error);
        return result;
    };

    // argv[0] is the program's name.
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        // Lets a first positional argument begin with "-"; the "--" itself is skipped.
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg.size() < 2 || arg[0] != '-') break;  // the first positional argument

        if (arg[1] == '-') {
            // The first "=" splits name from value, so later ones stay in the value: "--header=X:
            // a=b" gives "header" and "X: a=b".
            const std::size_t equals = arg.find('=');
            const std::string name = arg.substr(2, equals == std::string::npos ? equals : equals - 2);
            const TOptionRow* row = FindLong(name);
            if (row == nullptr) return fail("unknown option --" + name);
            std::string value;
            if (row->Value == nullptr) {
                if (equals != std::string::npos) return fail("--" + name + " takes no value");
            } else if (row->Value[0] == '[') {
                // An optional value must be attached with "=", for otherwise it could not be told
                // from FROM.
                if (equals != std::string::npos) value = arg.substr(equals + 1);
            } else if (equals != std::string::npos) {
                value = arg.substr(equals + 1);
            } else if (i + 1 < argc) {
                // The next argument is the value even if it starts with "-", and advancing i keeps
                // it from being read again as an option.
                value = argv[++i];
            } else {
                return fail("--" + name + " needs a value (" + row->Value + ")");
            }
            if (std::string error = row->Apply(options, value); !error.empty())
                return fail(error);
            continue;
        }

        // Short options, which may be bundled; one that takes a value takes the rest of the
        // argument, or else the next one.
        for (std::size_t k = 1; k < arg.size(); ++k) {
            const TOptionRow* row = FindShort(arg[k]);
            if (row == nullptr) return fail(std::string("unknown option -") + arg[k]);
            std::string value;
            // No row with an optional value has a short letter. This branch knows no "[" form and
            // would demand a value from such a row.
            if (row->Value != nullptr) {
                if (k + 1 < arg.size()) {
                    // "-kvuNAME" sets k and v, then gives "NAME" to u. An "=" is not a separator
                    // here: "-u=me" passes "=me".
                    value = arg.substr(k + 1);
                } else if (i + 1 < argc) {
                    value = argv[++i];
                } else {
                    return fail(std::string("-") + arg[k] + " needs a value (" + row->Value +
                                ")");
                }
                // Ends the bundle, since the rest of the argument has been used as the value.
                k = arg.size();
            }
            if (std::string error = row->Apply(options, value); !error.empty())
                return fail(error);
        }
    }
    for (; i < argc && positional.size() < kPositionalCount; ++i) positional.push_back(argv[i]);

    // Help comes before the checks that follow, so it needs no positional arguments and works
    // beside conflicting options. An unknown option or a bad value has already failed above.
    if (options.Help) {
        result.Outcome = TParseOutcome::Help;
        return result;
    }
    if (options.Version) {
        result.Outcome = TParseOutcome::Version;
        return result;
    }
    // Tested after the loop because --cert may follow --key or come from the starting options.
    if (!options.KeyFile.empty() && options.CertFile.empty())
        return fail("--key needs --cert");
    if (std::string error = CheckSourceFamily(options.IpChoice, options.SourceAddress);
        !error.empty())
        return fail(error);
    // Outbox commands return before the positional arguments are counted, since they need none.
    if (options.Outbox != TOutboxCommand::None) {
        result.Outcome = TParseOutcome::Outbox;
        return result;
    }

    // With --body-file the text has its place already; a TEXT beside it would be lost.
    const std::size_t needed = options.BodyFile.empty() ? kPositionalCount : kPositionalCount - 1;
    if (positional.size() < needed) {
        result.Outcome = TParseOutcome::TooFew;
        return result;
    }
    // Up to five arguments were collected even with --body-file, which is how a surplus TEXT shows
    // up here.
    if (!options.BodyFile.empty() && positional.size() > needed)
        return fail("give the text either as TEXT or with --body-file, not both");
    // With --body-file there are four entries; this adds an empty fifth, so that positional[4]
    // exists and Text becomes empty.
    positional.resize(kPositionalCount);
    options.From = positional[0];
    options.To = positional[1];
    options.Subject = positional[2];
    options.Host = positional[3];
    options.Text = positional[4];
    // Outcome keeps the default of TParseResult, which stands for a message to send.
    return result;
}

namespace {

// The width of the option column, and the most a help line may hold.
constexpr std::size_t kOptionColumn = 30;
// One less than the usual 80 columns, so that a full line does not wrap by itself in a terminal.
constexpr std::size_t kLineWidth = 79;

// Appends text wrapped at blanks into lines that start at column indent.
void AppendWrapped(std::string& out, const std::string& text, std::size_t column,
                   std::size_t indent) {
    // The column where the text begins may differ from indent, because the caller may have written
    // something on the line. Empty text appends nothing, not even a line end.
    std::size_t at = 0;
    while (at < text.size()) {
        // Both column and indent must be below kLineWidth: at 79 the room is 0 and the loop would
        // not advance, and above it the unsigned subtraction wraps round.
        const std::size_t room = kLineWidth - column;
        std::size_t end = text.size();
        if (end - at > room) {
            // The search includes the place just past the room, since the blank found there is not
            // printed: from column 30, a blank at offset 49 still leaves a full line of 49
            // characters.
            end = text.rfind(' ', at + room);
            if (end == std::string::npos || end <= at) end = at + room;  // one long word
        }
        out.append(text, at, end - at);
        out += '\n';
        at = end;
        while (at < text.size() && text[at] == ' ') ++at;
        // Indents only when text follows, so that the output does not end in stray blanks.
        if (at < text.size()) out.append(indent, ' ');
        column = indent;
    }
}

}  // namespace

std::string HelpText() {
    // This part is broken into lines by hand. Its argument order must match the one that
    // ParseCommandLine reads.
    std::string out =
        "Usage: ravenpost [OPTION]... FROM TO SUBJECT HOST[:PORT] TEXT\n"
        "Sends one message over SMTP and ends.\n"
        "\n"
        "  FROM      the sender's address\n"
        "  TO        the recipients' addresses, separated by commas\n"
        "  SUBJECT   the subject\n"
        "  HOST      the SMTP server; PORT is a number or a service name (default 25,\n"
        "            or 465 with --tls); an IPv6 address goes in brackets\n"
        "            ([2001:db8::1]:587), or bare without PORT (2001:db8::1)\n"
        "  TEXT      the message text; - reads it from standard input\n"
        "\n"
        "Options (before FROM; -- ends them):\n";
    for (const TOptionRow& row : kOptionTable) {
        // Six blanks are as wide as "  -x, ", so long names line up with or without a short
        // letter.
        std::string left = row.Short != '\0' ? std::string("  -") + row.Short + ", " : "      ";
        left += std::string("--") + row.Long;
        // An optional value is shown attached, "--queue[=always]", and others after a blank,
        // "--user NAME", just as they must be typed.
        if (row.Value != nullptr) left += (row.Value[0] == '[' ? "" : " ") + std::string(row.Value);
        out += left;
        std::size_t column = left.size();
        // At least two blanks must separate option and help. "  -h, --help" is 12 wide and gets 18
        // blanks; "      --oauth2-token-file FILE" is 30 wide, so its help starts on the next
        // line. This also keeps the subtraction below from going under zero.
        if (column + 2 > kOptionColumn) {
            out += '\n';
            column = 0;
        }
        out.append(kOptionColumn - column, ' ');
        AppendWrapped(out, row.Help, kOptionColumn, kOptionColumn);
    }
    // Each paragraph is one unbroken string, because AppendWrapped does not count anew after a
    // line end inside the text.
    const char* const paragraphs[] = {
        "Without a TLS option, TLS is used when logging in: then STARTTLS is required and "
        "the server's certificate is checked, and a server without STARTTLS gets no "
        "password.",
        "Secrets never go on the command line. The password comes from --password-file, "
        "else from RAVENPOST_PASSWORD, else from a prompt when standard input is a "
        "terminal. An OAuth 2.0 token comes from --oauth2-token-file or "
        "RAVENPOST_OAUTH2_TOKEN, the proxy's password from RAVENPOST_PROXY_PASSWORD (or a "
        "prompt). A secret file that others may read gets a warning.",
        "Accounts: with --config FILE or --account NAME, the options of an account in the "
        "configuration file (FILE, else ~/.config/ravenpost/config, else "
        "/etc/ravenpost.conf; on Windows %APPDATA%\\ravenpost\\config) apply, and options "
        "given here win; HOST still names the server, and the account's port applies when "
        "HOST has none. The account's "
        "password-command or password gives the password too.",
        "Every address of the server's name is tried, IPv6 and IPv4 raced (RFC 8305), a new "
        "attempt every 200 ms; --connect-timeout bounds the whole race; when all fail, the "
        "error line names each address with its reason, also when the name has only one.",
        "Exit codes: 0 sent; 1 refused for good (a 5xx reply, a refused login or "
        "certificate); 2 a usage error; 75 worth trying again later (a 4xx reply, no "
        "connection, a time-out, a lost connection, a reply whose lines carry different "
        "codes); 78 the configuration file is wrong. One line on standard error says what "
        "failed, with the server's whole reply.",
        "As sendmail: started under the name sendmail (a link), or with --sendmail first, "
        "ravenpost reads a whole message from standard input and sends it through an "
        "account of the configuration file: sendmail [-t] [-i] [-f ADDR] [-F NAME] "
        "[-a NAME] [--config FILE] [-N LIST] [-R full|hdrs] [-V ID] [-v] [--] [RECIPIENT]... (exit codes as sendmail's).",
    };
    for (const char* paragraph : paragraphs) {
        out += '\n';
        AppendWrapped(out, paragraph, 0, 0);
    }
    // Appended as it stands: wrapping would move the breaks inside commands, which have to sit
    // after a backslash.
    out +=
        "\n"
        "Examples:\n"
        "  Port 587 with STARTTLS and a login (the password from a file):\n"
        "    ravenpost -u me@example.org --password-file ~/.smtp-password \\\n"
        "      me@example.org you@example.net \"Hello\" smtp.example.org:587 \"Hi there\"\n"
        "  Port 465 with TLS, the text from standard input:\n"
        "    df -h | ravenpost --tls -u me@example.org --password-file ~/.smtp-pw \\\n"
        "      me@example.org ops@example.net \"Disk report\" smtp.example.org -\n"
        "  A local relay without a login, two recipients and a copy:\n"
        "    ravenpost --cc boss@example.net me@example.org \\\n"
        "      a@example.net,b@example.net \"Report\" localhost - < report.txt\n";
    return out;
}

}  // namespace ravenpost
